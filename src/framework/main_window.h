// The main window as every module sees it: bringing it forward, a later launch reaching it, and
// its size on the primary monitor.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/window.h"

namespace zelqo {

// Unminimize, show and focus the window "main", ignoring each result; nothing without it.
void show_main_window(App& app);

// Main thread. The argument list starts with the program path; the working folder is unused.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);

struct MainWindowSize {
  double width, height;
  double min_width, min_height;
};

// The main window's size on the primary monitor (work area over scale factor, less 24 px on
// each axis); without a monitor the configured size stands.
MainWindowSize main_window_size(const WindowConfig& config, const std::optional<Monitor>& primary);

}  // namespace zelqo

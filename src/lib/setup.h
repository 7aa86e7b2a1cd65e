// The setup hook: runs once on the main thread when the event loop is ready.
#pragma once

#include <optional>
#include <string>

#include "framework/app.h"
#include "framework/result.h"
#include "lib/context.h"

namespace zelqo_desktop_lib {

struct MainWindowSize {
  double width, height;
  double min_width, min_height;
};

// The main window's size on the primary monitor (work area over scale factor, less 24 px on
// each axis); without a monitor the configured size stands.
MainWindowSize main_window_size(const zelqo::WindowConfig& config, const std::optional<zelqo::Monitor>& primary);

zelqo::Status<> setup_app(zelqo::App& app, const AppContext& ctx);

// Hands a recording id to the upload worker (nothing while no worker runs).
void queue_upload(zelqo::App& app, const std::string& session_id);

}  // namespace zelqo_desktop_lib

// The generated application context: identity, the main window's entry, and what the window
// hosts need before the first window opens.
#pragma once

#include <string>
#include <vector>

#include "framework/window.h"

namespace zelqo_desktop_lib {

struct AppContext {
  std::string product_name = "Zelqo";
  std::string version = "0.2.16";
  std::string identifier = "ai.hollarn.desktop";
  std::vector<zelqo::WindowConfig> windows;  // the main window's entry
};

// Builds the context from constants.
AppContext build_app_context();

// The main window's configuration entry, or nullptr.
const zelqo::WindowConfig* find_window_config(const AppContext& ctx, std::string_view label);

}  // namespace zelqo_desktop_lib

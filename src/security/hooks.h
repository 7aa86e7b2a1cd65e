// The three hooks every web view of the program gets: navigation, new window and download.
#pragma once

#include "framework/app.h"
#include "framework/window.h"

namespace zelqo_desktop_lib::security {

zelqo::WindowHooks window_hooks(zelqo::App& app);

}  // namespace zelqo_desktop_lib::security

// A click on a toast this process showed: the main window comes forward and navigates to the
// route of the toast's launch text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"

namespace zelqo_desktop_lib::notify {

// The route of a launch text: "notes-ready.<uuid>" gives "/meetings/" and the id as written with
// its ASCII letters lower-cased; "taking-notes.<uuid>" and "still-recording.<uuid>" give
// "/record"; anything else (no ".", another kind, an id that is not a UUID) none.
std::optional<std::string> toast_route(std::string_view launch);

// TOAST_APP_HANDLE: stores the application (and how to bring its main window forward) for
// activation, once per process; true when it was stored by this call.
bool set_toast_app_handle(zelqo::App& app, std::function<void(zelqo::App&)> show_main_window);

// Routes a click on a toast with this launch text. Nothing before the handle is stored.
void on_toast_activated(const std::string& launch);

}  // namespace zelqo_desktop_lib::notify

// Close and exit: the main window's close runs the exit routine, then the program exits with 0.
#pragma once

#include "framework/app.h"
#include "framework/window.h"

namespace zelqo_desktop_lib {

void on_main_window_event(zelqo::App& app, const zelqo::WindowEvent& event);
void show_main_window(zelqo::App& app);
// Stops and stores the running recording, if any; bounded to 3 seconds.
void stop_recording_on_exit(zelqo::App& app);

}  // namespace zelqo_desktop_lib

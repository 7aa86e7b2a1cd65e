// Close and exit: the main window's close runs the exit routine, then the program exits with 0;
// the run loop's exit event runs the exit routine too.
#pragma once

#include "framework/app.h"
#include "framework/window.h"

namespace zelqo_desktop_lib {

// The exit routine: the recorder stores a running recording "stopped".
void run_exit_routine(zelqo::App& app);
// The main window's events: only the close request acts.
void on_main_window_event(zelqo::App& app, const zelqo::WindowEvent& event);
// Run-loop events as the hosts report them; only the exit event acts (the exit request is never
// refused).
enum class RunEvent { ExitRequested, Exit };
void on_run_event(zelqo::App& app, RunEvent event);

}  // namespace zelqo_desktop_lib

/*
 * Sends close and exit events to the recorder's stop-on-exit step; a close request stops the
 * recording before the app exits with code 0.
 */
#include "app/exit.h"

#include "recorder/exit_stop.h"

namespace zelqo_desktop_lib {

void run_exit_routine(zelqo::App& app) { recorder::stop_recording_on_exit(app); }

void on_main_window_event(zelqo::App& app, const zelqo::WindowEvent& event) {
  if (event.kind != zelqo::WindowEventKind::CloseRequested) return;
  run_exit_routine(app);
  app.exit(0);
}

void on_run_event(zelqo::App& app, RunEvent event) {
  if (event == RunEvent::Exit) run_exit_routine(app);
}

}  // namespace zelqo_desktop_lib

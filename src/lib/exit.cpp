/*
 * Brings the main window forward when it exists, and answers its close request by running the exit
 * routine before app.exit(0); other window events do nothing.
 */
#include "lib/exit.h"

namespace zelqo_desktop_lib {

void show_main_window(zelqo::App& app) {
  if (auto* w = app.window("main")) {
    (void)w->unminimize();
    (void)w->show();
    (void)w->set_focus();
  }
}

void stop_recording_on_exit(zelqo::App&) {}

void on_main_window_event(zelqo::App& app, const zelqo::WindowEvent& event) {
  if (event.kind != zelqo::WindowEventKind::CloseRequested) return;
  stop_recording_on_exit(app);
  app.exit(0);
}

}  // namespace zelqo_desktop_lib

#include "app/setup.h"

#include "app/exit.h"
#include "deeplink/app_links.h"
#include "framework/fatal.h"
#include "framework_core/log.h"
#include "framework/main_window.h"
#include "framework/paths.h"
#include "meeting_detector/detector.h"
#include "meeting_state/settings.h"
#include "note/session_store.h"
#include "notify/activation.h"
#include "notify/toast.h"
#include "platform/app_paths.h"
#include "platform/url_scheme.h"
#include "recorder/recorder.h"
#include "recorder/recovery.h"
#include "security/hooks.h"
#include "updater/updater.h"
#include "upload/worker.h"

namespace zelqo_desktop_lib {

zelqo::Status<> setup_app(zelqo::App& app, const AppContext& ctx) {
  // Upload queue and worker, registered before recovery queues anything.
  // Each upload round first finalises again what found the disk full.
  upload::UploadWorkerOptions uploads;
  uploads.before_attempt = [&app] { recorder::retry_finalisations_waiting_for_space(app); };
  if (auto r = upload::start_upload_worker(app, std::move(uploads)); !r.ok())
    zelqo::log::error("zelqo_desktop_lib::upload", "could not start the upload worker: " + r.error());

  // Recovery: every recording left on disk, oldest first.
  recorder::recover_sessions(note::SessionStore(),
                             {[&app](const std::string& id) { recorder::spawn_finalize(app, id); },
                              [&app](const std::string& id) { upload::queue_upload(app, id); }});

  // Main window.
  const zelqo::WindowConfig* entry = find_window_config(ctx, "main");
  if (!entry) zelqo::fatal("the configuration must define the main window (label \"main\")");
  zelqo::WindowConfig config = *entry;
  auto size = zelqo::main_window_size(config, app.host().primary_monitor());
  config.width = size.width;
  config.height = size.height;
  config.min_width = size.min_width;
  config.min_height = size.min_height;

  zelqo::WindowHooks hooks = security::window_hooks(app);
  hooks.on_event = [&app](const zelqo::WindowEvent& e) { on_main_window_event(app, e); };
  ZELQO_TRY_VOID(app.host().build_window(app, config, std::move(hooks)));

  // The periodic update check.
  updater::start_update_checks(app);

  // Meeting detection's settings, the toasts, then the detector that reads the settings.
  auto& meetings = app.state<meeting_detector::MeetingState>();
  meeting_detector::load_meeting_settings(meetings, zelqo::paths::app_data_dir());
  // Toasts: clicks route through the application from now on.
  const bool toast_handle_stored = notify::set_toast_app_handle(app, zelqo::show_main_window);
  meeting_detector::start_meeting_detector(app, meeting_detector::default_detector_deps(app));

  // The toast identity and the scheme's registration write the desktop entry and ask the desktop
  // for its handlers (tens of milliseconds of disk and MIME look-ups): they run beside the first
  // answers, in that order. A toast shown meanwhile waits for the identity itself.
  app.runtime().spawn_blocking([toast_handle_stored] {
    if (toast_handle_stored) notify::ensure_app_identity();
    if (auto r = platform::register_url_scheme(platform::running_executable()); !r.ok())
      zelqo::log::warn("zelqo_desktop_lib", "could not register the hollarn scheme: " + r.error());
  });

  // Deep links: the listener for later links, then the launch links.
  deeplink::start_deep_links(app);
  return zelqo::ok_unit();
}

}  // namespace zelqo_desktop_lib

#include "lib/setup.h"

#include <algorithm>
#include <cmath>

#include "framework/fatal.h"
#include "deeplink/scheme_registration.h"
#include "framework/log.h"
#include "lib/account.h"
#include "lib/exit.h"
#include "lib/recovery.h"
#include "framework/paths.h"
#include "meeting_detector/detector.h"
#include "meeting_detector/settings.h"
#include "note/session_store.h"
#include "notify/activation.h"
#include "notify/toast.h"
#include "recorder/recorder.h"
#include "updater/updater.h"
#include "upload/worker.h"
#include "security/hooks.h"

namespace zelqo_desktop_lib {

MainWindowSize main_window_size(const zelqo::WindowConfig& config, const std::optional<zelqo::Monitor>& primary) {
  MainWindowSize s{config.width, config.height, config.min_width.value_or(0), config.min_height.value_or(0)};
  if (!primary) {
    // Without a monitor the configured size and minimum stand unchanged.
    return s;
  }
  double scale = primary->scale_factor > 0 ? primary->scale_factor : 1.0;
  double work_w = primary->work_area.width / scale - 24;
  double work_h = primary->work_area.height / scale - 24;
  auto fit = [](double configured, double work) {
    double v = std::isnan(work) ? configured : std::min(configured, work);
    return std::max(1.0, v);
  };
  s.width = fit(config.width, work_w);
  s.height = fit(config.height, work_h);
  s.min_width = std::min(config.min_width.value_or(0), s.width);
  s.min_height = std::min(config.min_height.value_or(0), s.height);
  return s;
}

void queue_upload(zelqo::App& app, const std::string& session_id) { upload::queue_upload(app, session_id); }

zelqo::Status<> setup_app(zelqo::App& app, const AppContext& ctx) {
  // Upload queue and worker, registered before recovery queues anything.
  if (auto r = upload::start_upload_worker(app); !r.ok())
    zelqo::log::error("zelqo_desktop_lib::upload", "could not start the upload worker: " + r.error());

  // Recovery: every recording left on disk, oldest first.
  recover_sessions(note::SessionStore(), {[&app](const std::string& id) { recorder::spawn_finalize(app, id); },
                                          [&app](const std::string& id) { queue_upload(app, id); }});

  // Main window.
  const zelqo::WindowConfig* entry = find_window_config(ctx, "main");
  if (!entry) zelqo::fatal("the configuration must define the main window (label \"main\")");
  zelqo::WindowConfig config = *entry;
  auto size = main_window_size(config, app.host().primary_monitor());
  config.width = size.width;
  config.height = size.height;
  config.min_width = size.min_width;
  config.min_height = size.min_height;

  zelqo::WindowHooks hooks = security::window_hooks(app);
  hooks.on_event = [&app](const zelqo::WindowEvent& e) { on_main_window_event(app, e); };
  auto built = app.host().build_window(app, config, std::move(hooks));
  if (!built.ok()) return zelqo::err(built.error());

  // The periodic update check.
  updater::start_update_checks(app);

  // Meeting detection's settings, the toasts, then the detector that reads the settings.
  auto& meetings = app.state<meeting_detector::MeetingState>();
  meeting_detector::load_meeting_settings(meetings, zelqo::paths::app_data_dir());
  // Toasts: clicks route through the application from now on.
  if (notify::set_toast_app_handle(app, show_main_window)) notify::ensure_app_identity();
  meeting_detector::start_meeting_detector(app, meeting_detector::default_detector_deps(app));

  // Deep links: the scheme's registration, the listener for later links, then the launch links.
  if (auto r = deeplink::register_url_scheme(deeplink::current_executable()); !r.ok())
    zelqo::log::warn("zelqo_desktop_lib", "could not register the hollarn scheme: " + r.error());
  start_deep_links(app);
  return zelqo::ok_unit();
}

}  // namespace zelqo_desktop_lib

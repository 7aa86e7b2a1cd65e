#include "app/run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "app/app_config.h"
#include "app/exit.h"
#include "app/instance.h"
#include "app/setup.h"
#include "app/states.h"
#include "auth/commands.h"
#include "dock/dock.h"
#include "files/save_file.h"
#include "framework/app.h"
#include "framework/fatal.h"
#include "framework_core/log.h"
#include "framework/main_window.h"
#include "framework/paths.h"
#include "framework/single_instance.h"
#include "meeting_detector/detector.h"
#include "meeting_detector/prompts.h"
#include "net/http_client.h"
#include "note/commands.h"
#include "notify/commands.h"
#include "notify/toast.h"
#include "platform/app_paths.h"
#include "platform/durable_files.h"
#include "platform/notifications.h"
#include "platform/secrets.h"
#include "platform/signals.h"
#include "recorder/commands.h"
#include "recorder/recorder_state.h"
#include "platform/threads.h"
#include "updater/updater.h"
#include "upload/worker.h"

namespace zelqo_desktop_lib {

AppContext build_context_on_big_stack(const std::function<AppContext()>& build) {
  struct Job {
    const std::function<AppContext()>* build;
    std::optional<AppContext> ctx;
    std::string failure;
  } job{&build, std::nullopt, {}};
  auto body = [&job] {
    // A throw must not leave this thread (that would end the process with an abort).
    try {
      job.ctx = (*job.build)();
    } catch (const std::exception& e) {
      job.failure = e.what();
    } catch (...) {
      job.failure = "unknown error";
    }
  };
  if (!platform::run_on_thread_with_stack("context-build", 8u * 1024 * 1024, body))
    zelqo::fatal("unable to create thread with 8MiB stack");
  if (!job.ctx) {
    const std::string message = "the generated context panicked during creation" +
                                (job.failure.empty() ? std::string() : ": " + job.failure) + "\n";
    std::fputs(message.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*job.ctx);
}

namespace {

// The application once it exists, for the signal watcher (which starts before it).
std::atomic<zelqo::App*> g_running_app{nullptr};

// A termination request ends the program as closing the main window does: the exit routine
// stores a running recording "stopped", then the loop ends with 0. Before the application
// exists nothing records, so the process just ends.
void on_termination_request(int) {
  zelqo::App* app = g_running_app.load();
  if (!app) std::_Exit(0);
  app->post_main([app] {
    run_exit_routine(*app);
    app->exit(0);
  });
}

// The recorder's neighbours: toasts, the dock, and the upload queue for finished recordings.
void wire_recorder(zelqo::App& app) {
  recorder::RecorderHooks h;
  h.show_toast = notify::show_toast;
  h.show_dock = [](zelqo::App& a) { dock::show_dock(a); };
  h.hide_dock_after = [](zelqo::App& a, double seconds) {
    dock::hide_dock_after(a, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
  };
  h.queue_upload = [](zelqo::App& a, const std::string& id) { upload::queue_upload(a, id); };
  app.state<recorder::RecorderState>().set_hooks(std::move(h));
}

// The folders the program writes into. One that another account owns (or a link of its) could
// be read or changed by that account: the program does not start, before it creates anything.
void refuse_folders_of_others() {
  const std::string id = zelqo::paths::kAppIdentifier;
  const std::pair<const char*, std::filesystem::path> folders[] = {
      {"data folder", zelqo::paths::app_data_dir()},
      {"state folder", platform::app_state_folder(id)},
      {"log folder", zelqo::paths::log_dir()},
      {"cache folder", platform::app_cache_folder(id)},
  };
  for (const auto& [what, path] : folders) {
    if (auto own = platform::check_own_folder(path); !own) {
      std::fprintf(stderr, "Zelqo cannot start: %s: %s\n", what, own.error().c_str());
      std::fflush(stderr);
      std::exit(1);
    }
  }
}

}  // namespace

void bind_commands(zelqo::App& app) {
  auto& bodies = app.commands();
  bodies.bind({{"app_config", [](zelqo::App&, const zelqo::CommandArgs&) -> zelqo::CommandResult {
                  return zelqo::json(app_config());
                }}});
  bodies.bind(dock::commands());
  bodies.bind(auth::commands());
  bodies.bind(note::commands());
  bodies.bind(recorder::commands());
  bodies.bind(files::commands());
  bodies.bind(notify::commands());
  bodies.bind(meeting_detector::commands());
  bodies.bind(updater::commands());
}

int run(const HostFactory& make_host, std::vector<std::string> argv, const AssembledHook& assembled) {
  refuse_folders_of_others();
  // Then the signals: a request while the program starts ends it with 0, not by the signal.
  auto watching = platform::watch_termination(on_termination_request);
  // Single instance, before anything else: a later launch hands its arguments to the running
  // instance and ends with 0, one that finds the data folder taken ends with an error.
  InstanceClaim claim = claim_instance_or_end(argv);

  // The log facility.
  zelqo::log::init({zelqo::paths::log_dir()});
  // The person's recordings and settings: closed to others, also a folder an older version made.
  if (auto made = platform::make_private_folder(zelqo::paths::app_data_dir()); !made)
    zelqo::log::warn("zelqo::framework", "data folder: " + made.error());
  for (const auto& warning : claim.warnings) zelqo::log::warn("zelqo::framework", warning);
  if (!watching.ok()) zelqo::log::warn("zelqo::framework", watching.error());

  // The service HTTP client.
  auto client = net::service_client();
  if (!client.ok()) zelqo::fatal("failed to build the HTTP client");

  AppContext ctx = build_context_on_big_stack([] { return build_app_context(); });
  auto host = make_host(ctx);
  if (!host) zelqo::fatal("error while building Zelqo");
  zelqo::App app(std::move(host));
  app.set_launch_args(argv);
  g_running_app.store(&app);

  register_managed_states(app, std::move(client.value()));
  bind_commands(app);
  wire_recorder(app);
  if (assembled) assembled(app);

  // Later launches reach on_second_instance on the main thread; the loop's exit event runs the
  // exit routine.
  app.host().set_second_launch_handler(
      [&app](const std::vector<std::string>& args) { zelqo::on_second_instance(app, args, std::string()); });
  app.host().set_exit_handler([&app] { on_run_event(app, RunEvent::Exit); });
  if (claim.channel)
    claim.channel->serve([&app](zelqo::single_instance::Launch launch) {
      app.post_main([&app, launch = std::move(launch)] { zelqo::on_second_instance(app, launch.args, launch.cwd); });
    });

  int code = app.host().run(app, [&app, &ctx] {
    auto r = setup_app(app, ctx);
    if (!r.ok()) zelqo::fatal("Failed to setup app: error encountered during setup hook: " + r.error());
  });
  // Meeting detection starts nothing more; its thread is joined with the application's others.
  meeting_detector::stop_meeting_detector(app);
  // The worker waits on its queue: closing it lets its task end.
  upload::stop_upload_worker(app);
  // The listener posts to the application: it ends first.
  claim.channel.reset();
  // Everything that must outlive the process is on disk by now (the exit routine stored the
  // recording; window state is saved when the loop ends). Each owner stops and joins its
  // threads within the bound; work cut short (a finalisation, an upload) resumes from its
  // record at the next start.
  std::vector<std::string> left = app.threads().stop_and_join(kEndBound);
  {
    zelqo::OwnedThreads ending;
    if (!ending.spawn("the async runtime", [&app](std::stop_token) { app.runtime().shutdown(); }))
      left.push_back("the async runtime");
    // Meanwhile the platform's own threads: stopping the credential store also cancels a call
    // that a blocking job of the runtime may still wait for.
    const auto until = std::chrono::steady_clock::now() + kEndBound;
    auto rest = [&until] {
      return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        until - std::chrono::steady_clock::now()));
    };
    for (auto& name : platform::default_secret_store().stop_threads(rest())) left.push_back(std::move(name));
    for (auto& name : platform::default_notifications().stop_threads(rest())) left.push_back(std::move(name));
    for (auto& name : ending.stop_and_join(rest())) left.push_back(std::move(name));
    if (!left.empty()) {
      // Not torn down under a thread that still runs: the process ends here.
      std::string names;
      for (const auto& n : left) names += (names.empty() ? "" : ", ") + n;
      zelqo::log::warn("zelqo::framework", "ending with threads still running past their bound: " + names);
      zelqo::log::shutdown();
      // Only the output streams: the headless host's reader may be blocked on standard input,
      // whose lock a flush of every stream would wait for.
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(code);
    }
  }
  // No request reaches the application any more.
  if (watching.ok()) watching.value().stop();
  g_running_app.store(nullptr);
  zelqo::log::shutdown();
  return code;
}

}  // namespace zelqo_desktop_lib

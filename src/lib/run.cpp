/*
 * Starts the program in a fixed order: the log, the service HTTP client, the context built on a
 * large-stack thread, the host from the caller's factory, then the App with its managed states,
 * command bodies and dispatcher, and finally the host's run loop with the setup hook. A failed
 * client, host, thread creation or setup ends the program through zelqo::fatal.
 */
#include "lib/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "framework/app.h"
#include "framework/fatal.h"
#include "framework/log.h"
#include "framework/paths.h"
#include "lib/app_config.h"
#include "lib/commands.h"
#include "lib/setup.h"
#include "lib/state_types.h"
#include "net/http_client.h"

namespace zelqo_desktop_lib {

namespace {

// Builds the context on a thread with an 8 MiB stack, as the large constant routine needs.
AppContext build_context_on_big_stack() {
  struct Job {
    // Left empty unless the thread's body stores a context, which is how a failed build is seen
    // after the join.
    std::optional<AppContext> ctx;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    pthread_setname_np(pthread_self(), "context-build");
    static_cast<Job*>(p)->ctx = build_app_context();
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &job) != 0) zelqo::fatal("unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.ctx) {
    std::fputs("the generated context panicked during creation\n", stderr);
    // std::_Exit ends the process at once with code 101, running no destructors or exit handlers.
    std::_Exit(101);
  }
  return std::move(*job.ctx);
}

}  // namespace

void register_command_bodies() {
  set_command_body("app_config", [](zelqo::App&, const CommandArgs&) -> CommandResult { return json(app_config()); });
}

int run(const HostFactory& make_host, std::vector<std::string> argv) {
  // The log facility.
  zelqo::log::init({zelqo::paths::log_dir()});

  // The service HTTP client.
  auto client = net::service_client();
  if (!client.ok()) zelqo::fatal("failed to build the HTTP client");

  AppContext ctx = build_context_on_big_stack();
  auto host = make_host(ctx);
  if (!host) zelqo::fatal("error while building Zelqo");
  zelqo::App app(std::move(host));
  app.set_launch_args(argv);

  register_managed_states(app);
  register_command_bodies();
  // Installed after the states and bodies, so the first call already finds both.
  app.set_invoke_handler(invoke_handler);

  int code = app.host().run(app, [&app, &ctx] {
    auto r = setup_app(app, ctx);
    if (!r.ok()) zelqo::fatal("Failed to setup app: error encountered during setup hook: " + r.error());
  });
  return code;
}

}  // namespace zelqo_desktop_lib

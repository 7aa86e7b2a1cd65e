#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

namespace zelqo_desktop_lib::platform {

zelqo::Status<> watch_termination(std::function<void(int signal)> on_request) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&set, s);
  if (int e = pthread_sigmask(SIG_BLOCK, &set, nullptr); e != 0)
    return zelqo::err(std::string("could not block the termination signals: ") + std::strerror(e));
  try {
    std::thread([set, on_request = std::move(on_request)] {
      pthread_setname_np(pthread_self(), "signals");
      bool requested = false;
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (requested) std::_Exit(128 + sig);
        requested = true;
        // On a thread of its own, so that the watcher is back in time for a second signal
        // however long the request takes.
        if (on_request) {
          try {
            std::thread(on_request, sig).detach();
          } catch (const std::system_error&) {
            std::_Exit(128 + sig);
          }
        }
      }
    }).detach();
  } catch (const std::system_error& e) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return zelqo::err(std::string("could not start the signal watcher: ") + e.what());
  }
  return zelqo::ok_unit();
}

}  // namespace zelqo_desktop_lib::platform

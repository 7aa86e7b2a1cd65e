#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace zelqo_desktop_lib::platform {

struct TerminationWatch::Impl {
  sigset_t set;
  std::function<void(int)> on_request;
  std::atomic<bool> ending{false};
  std::thread watcher;
  std::mutex mu;
  std::thread request;  // under mu
  std::shared_ptr<std::atomic<bool>> request_done = std::make_shared<std::atomic<bool>>(false);

  void watch() {
    pthread_setname_np(pthread_self(), "signals");
    bool requested = false;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (ending.load()) return;
      if (requested) std::_Exit(128 + sig);
      requested = true;
      // On a thread of its own, so that the watcher is back in time for a second signal
      // however long the request takes.
      if (on_request) {
        try {
          std::lock_guard lock(mu);
          request = std::thread([fn = on_request, sig, done = request_done] {
            fn(sig);
            done->store(true);
          });
        } catch (const std::system_error&) {
          std::_Exit(128 + sig);
        }
      }
    }
  }

  void stop() {
    if (!watcher.joinable()) return;
    ending.store(true);
    // One of its own signals wakes the watcher, which sees the end and returns.
    pthread_kill(watcher.native_handle(), SIGTERM);
    watcher.join();
    std::lock_guard lock(mu);
    if (!request.joinable()) return;
    if (request_done->load()) request.join();
    else request.detach();
  }
};

TerminationWatch::TerminationWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TerminationWatch::TerminationWatch(TerminationWatch&&) noexcept = default;
TerminationWatch& TerminationWatch::operator=(TerminationWatch&& other) noexcept {
  if (this != &other) {
    stop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
TerminationWatch::~TerminationWatch() { stop(); }

void TerminationWatch::stop() {
  if (impl_) impl_->stop();
}

zelqo::Result<TerminationWatch, std::string> watch_termination(std::function<void(int signal)> on_request) {
  auto impl = std::make_unique<TerminationWatch::Impl>();
  sigemptyset(&impl->set);
  for (int s : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&impl->set, s);
  impl->on_request = std::move(on_request);
  if (int e = pthread_sigmask(SIG_BLOCK, &impl->set, nullptr); e != 0)
    return zelqo::err(std::string("could not block the termination signals: ") + std::strerror(e));
  try {
    impl->watcher = std::thread([w = impl.get()] { w->watch(); });
  } catch (const std::system_error& e) {
    pthread_sigmask(SIG_UNBLOCK, &impl->set, nullptr);
    return zelqo::err(std::string("could not start the signal watcher: ") + e.what());
  }
  return TerminationWatch(std::move(impl));
}

}  // namespace zelqo_desktop_lib::platform

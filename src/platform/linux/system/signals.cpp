#include "platform/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace zelqo_desktop_lib::platform {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

// What the handler may touch: it runs on whichever thread the kernel picks (libraries start
// threads of their own, some before main, with these signals open), so it only writes the
// signal's number to the watcher's pipe, or ends the process on a second one.
std::atomic<int> g_pipe_write{-1};
std::atomic<int> g_first_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void on_signal(int sig) {
  int none = 0;
  if (!g_first_signal.compare_exchange_strong(none, sig)) _exit(128 + sig);
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  if (const int fd = g_pipe_write.load(); fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

struct TerminationWatch::Impl {
  int pipe_read = -1, pipe_write = -1;
  struct sigaction previous[std::size(kSignals)] = {};
  std::size_t installed = 0;  // of kSignals, in order
  std::function<void(int)> on_request;
  std::thread watcher;
  std::mutex mu;
  std::thread request;  // under mu
  std::shared_ptr<std::atomic<bool>> request_done = std::make_shared<std::atomic<bool>>(false);

  ~Impl() {
    if (pipe_read >= 0) ::close(pipe_read);
    if (pipe_write >= 0) ::close(pipe_write);
  }

  void watch() {
    pthread_setname_np(pthread_self(), "signals");
    for (;;) {
      unsigned char byte = 0;
      const ssize_t n = ::read(pipe_read, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      // 0 is stop()'s: the watch ends.
      if (n != 1 || byte == 0) return;
      const int sig = byte;
      // On a thread of its own, so that the watcher stays free however long the request takes.
      if (on_request) {
        try {
          std::lock_guard lock(mu);
          request = std::thread([fn = on_request, sig, done = request_done] {
            fn(sig);
            done->store(true);
          });
        } catch (const std::system_error&) {
          _exit(128 + sig);
        }
      }
    }
  }

  // 0, or the error number of the signal that could not be taken (the others are given back).
  int install() {
    g_first_signal.store(0);
    g_pipe_write.store(pipe_write);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) sigaddset(&sa.sa_mask, s);
    // Interrupted calls elsewhere go on by themselves where the system allows.
    sa.sa_flags = SA_RESTART;
    for (int s : kSignals) {
      if (::sigaction(s, &sa, &previous[installed]) != 0) {
        const int e = errno;
        restore();
        return e;
      }
      ++installed;
    }
    return 0;
  }

  // The signals' earlier dispositions come back.
  void restore() {
    for (; installed > 0; --installed) ::sigaction(kSignals[installed - 1], &previous[installed - 1], nullptr);
    g_pipe_write.store(-1);
  }

  void stop() {
    restore();
    if (!watcher.joinable()) return;
    const unsigned char wake = 0;
    while (::write(pipe_write, &wake, 1) < 0 && errno == EINTR) {
    }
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
  impl->on_request = std::move(on_request);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return zelqo::err(std::string("could not make the signal watcher's pipe: ") + std::strerror(errno));
  impl->pipe_read = fds[0];
  impl->pipe_write = fds[1];
  // The handler never waits on a full pipe.
  (void)::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  try {
    impl->watcher = std::thread([w = impl.get()] { w->watch(); });
  } catch (const std::system_error& e) {
    return zelqo::err(std::string("could not start the signal watcher: ") + e.what());
  }
  if (int e = impl->install(); e != 0) {
    impl->stop();
    return zelqo::err(std::string("could not take the termination signals: ") + std::strerror(e));
  }
  return TerminationWatch(std::move(impl));
}

}  // namespace zelqo_desktop_lib::platform

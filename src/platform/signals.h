// The system's requests to end the program: SIGTERM (what the desktop session's end, a shutdown
// and systemd send), SIGHUP (the session or terminal went away) and SIGINT.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace zelqo_desktop_lib::platform {

// The running watcher. stop() (or the end of the handle) ends and joins the watcher; the
// request's own thread is joined when it has returned, and left to the process's end when not.
// One watch at a time per process.
class TerminationWatch {
 public:
  struct Impl;
  TerminationWatch() = default;
  explicit TerminationWatch(std::unique_ptr<Impl> impl);
  TerminationWatch(TerminationWatch&&) noexcept;
  TerminationWatch& operator=(TerminationWatch&&) noexcept;
  ~TerminationWatch();
  void stop();

 private:
  std::unique_ptr<Impl> impl_;
};

// From here on the first request runs on_request (with the signal's number) on a thread of its
// own; a second one, while the program is still ending, ends the process at once with
// 128 + the signal's number. Whichever thread the system hands a request to, it is taken; no
// thread's signal mask changes, so programs started from any thread get the default one.
// stop() gives the signals their earlier dispositions back.
zelqo::Result<TerminationWatch, std::string> watch_termination(std::function<void(int signal)> on_request);

}  // namespace zelqo_desktop_lib::platform

// The system's requests to end the program: SIGTERM (what the desktop session's end, a shutdown
// and systemd send), SIGHUP (the session or terminal went away) and SIGINT.
#pragma once

#include <functional>

#include "framework/result.h"

namespace zelqo_desktop_lib::platform {

// From here on the first request runs on_request (with the signal's number) on a thread of its
// own; a second one, while the program is still ending, ends the process at once with
// 128 + the signal's number. Call it before any other thread starts: the signals are blocked
// in every thread created after it, so only the watcher receives them.
zelqo::Status<> watch_termination(std::function<void(int signal)> on_request);

}  // namespace zelqo_desktop_lib::platform

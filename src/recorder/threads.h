// The recorder's own short-lived threads (tick, live notice, event pump): detached, but
// counted, so that a test or the program's end can wait for them to finish.
#pragma once

#include <chrono>
#include <functional>

namespace zelqo_desktop_lib::recorder {

// Starts fn on an unnamed thread with the default stack. False when the system refused the
// thread (fn then does not run).
bool spawn_recorder_thread(std::function<void()> fn);

// Waits until none of those threads runs; false when the time ran out.
bool wait_recorder_threads(std::chrono::milliseconds timeout);

}  // namespace zelqo_desktop_lib::recorder

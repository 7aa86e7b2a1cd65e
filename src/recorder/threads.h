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

// Before the application handle goes away: asks the event pump to end at its next round, and
// waits for every recorder thread (a tick thread ends on its recording's stop flag). New
// threads run normally again afterwards.
bool end_recorder_threads(std::chrono::milliseconds timeout);
// Whether end_recorder_threads is under way.
bool recorder_threads_ending();

}  // namespace zelqo_desktop_lib::recorder

/*
 * Tracks the recorder's detached threads with a counter under a mutex, so that a waiter can block
 * until every one of them has finished. end_recorder_threads raises a shared flag for the length
 * of that wait, and the threads read it through recorder_threads_ending.
 */
#include "recorder/threads.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <string>
#include <thread>

#include "framework/log.h"

namespace zelqo_desktop_lib::recorder {

namespace {
std::mutex mu;
std::condition_variable cv;
// Threads started and not yet finished; changed only under mu, and every decrement notifies cv.
int running = 0;
std::atomic<bool> ending{false};
}  // namespace

bool spawn_recorder_thread(std::function<void()> fn) {
  {
    std::lock_guard lock(mu);
    // Counted before the thread exists, so a waiter cannot see zero while fn is about to run.
    ++running;
  }
  try {
    std::thread([fn = std::move(fn)] {
      // Nothing thrown below may end the process from a detached thread.
      try {
        fn();
      } catch (const std::exception& e) {
        zelqo::log::error("zelqo_desktop_lib::recorder", std::string("a recorder thread failed: ") + e.what());
      }
      std::lock_guard lock(mu);
      --running;
      cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(mu);
    --running;
    cv.notify_all();
    return false;
  }
  return true;
}

bool wait_recorder_threads(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, timeout, [] { return running == 0; });
}

}  // namespace zelqo_desktop_lib::recorder

namespace zelqo_desktop_lib::recorder {

bool end_recorder_threads(std::chrono::milliseconds timeout) {
  ending.store(true);
  bool done = wait_recorder_threads(timeout);
  // Cleared after the wait, so later threads are not asked to end.
  ending.store(false);
  return done;
}

bool recorder_threads_ending() { return ending.load(); }

}  // namespace zelqo_desktop_lib::recorder

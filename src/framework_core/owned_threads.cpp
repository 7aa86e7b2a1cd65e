/*
 * Keeps a list of named worker threads. Each thread runs its body, marks its Entry done under a
 * shared mutex and wakes a condition variable. spawn and stop_and_join move finished threads out
 * under that lock and join them after releasing it. Every thread holds the mutex and its own Entry
 * by shared_ptr, so a thread detached by the destructor still has them when it ends.
 */
#include "framework_core/owned_threads.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "framework_core/log.h"

namespace zelqo {

namespace {
constexpr const char* kTarget = "zelqo::framework";
}

OwnedThreads::~OwnedThreads() {
  const auto left = stop_and_join(kDefaultBound);
  std::lock_guard lock(shared_->mu);
  for (auto& e : entries_) {
    // After the bounded stop only unfinished entries remain; detaching them keeps the destruction
    // of a joinable std::thread from calling std::terminate.
    if (!e->thread.joinable()) continue;
    log::warn(kTarget, "a thread did not end in time and is left running: " + e->what);
    e->thread.detach();
  }
}

void OwnedThreads::reap_locked(std::vector<std::thread>& out) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if ((*it)->done) {
      out.push_back(std::move((*it)->thread));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

bool OwnedThreads::spawn(std::string what, std::function<void(std::stop_token)> fn) {
  std::vector<std::thread> ended;
  auto entry = std::make_shared<Entry>();
  entry->what = std::move(what);
  {
    std::lock_guard lock(shared_->mu);
    // Checked under the same lock that stop_and_join takes to set it, so no thread is added after
    // the stop has waited.
    if (stopping_) return false;
    reap_locked(ended);
    try {
      entry->thread = std::thread([shared = shared_, entry, fn = std::move(fn), token = stop_.get_token()] {
        // Nothing thrown below may end the process from a thread nobody waits on.
        try {
          fn(token);
        } catch (const std::exception& e) {
          log::error(kTarget, entry->what + " failed: " + e.what());
        } catch (...) {
          log::error(kTarget, entry->what + " failed");
        }
        std::lock_guard lock(shared->mu);
        entry->done = true;
        shared->cv.notify_all();
      });
    } catch (const std::system_error&) {
      // The std::thread constructor throws this when the system refuses a thread; the entry is
      // then never listed.
      return false;
    }
    entries_.push_back(entry);
  }
  for (auto& t : ended) t.join();
  return true;
}

std::vector<std::string> OwnedThreads::stop_and_join(std::chrono::milliseconds bound) {
  stop_.request_stop();
  std::vector<std::thread> ended;
  std::vector<std::string> left;
  {
    std::unique_lock lock(shared_->mu);
    stopping_ = true;
    // Returns early once every entry is done, otherwise after bound; for example, with three
    // threads and one still busy at 2000 ms, only that one's name is returned.
    shared_->cv.wait_for(lock, bound, [&] {
      return std::all_of(entries_.begin(), entries_.end(), [](const auto& e) { return e->done; });
    });
    reap_locked(ended);
    for (const auto& e : entries_) left.push_back(e->what);
  }
  for (auto& t : ended) t.join();
  return left;
}

std::size_t OwnedThreads::running() const {
  std::lock_guard lock(shared_->mu);
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return !e->done; }));
}

}  // namespace zelqo

// Threads with an owner. Each is started with a stop token; at its end the owner asks every one
// of them to stop and joins them within a bound. A thread still running past the bound is not
// waited for: the owner names it, and the process ends without tearing down under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>


namespace zelqo {

class OwnedThreads {
 public:
  OwnedThreads() = default;
  // Stops and joins with kDefaultBound; a thread past it is left running (and logged).
  ~OwnedThreads();
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;

  static constexpr std::chrono::milliseconds kDefaultBound{2000};

  // Starts fn on a new thread with the default stack. False when the system refused the thread
  // or the owner is already stopping (fn then does not run). `what` names it in the log.
  bool spawn(std::string what, std::function<void(std::stop_token)> fn);

  // Asks every thread to stop, waits at most `bound` for them all, and joins the ones that
  // ended. Gives the names of those still running; they are kept and waited for no more.
  // Later spawns are refused.
  std::vector<std::string> stop_and_join(std::chrono::milliseconds bound);

  // How many threads run now.
  std::size_t running() const;

 private:
  struct Shared {
    mutable std::mutex mu;
    std::condition_variable cv;
  };
  struct Entry {
    std::string what;
    std::thread thread;
    bool done = false;
  };
  // Joins the entries that ended; under shared_->mu.
  void reap_locked(std::vector<std::thread>& out);

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::list<std::shared_ptr<Entry>> entries_;  // under shared_->mu
  std::stop_source stop_;
  bool stopping_ = false;  // under shared_->mu
};

}  // namespace zelqo

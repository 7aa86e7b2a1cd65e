/*
 * Timers run on their own io_context thread, kept alive by a work guard, and hand each expired
 * callback to the task pool. shutdown releases the guard, stops and joins that thread, then joins
 * both pools.
 */
#include "framework/runtime.h"

namespace zelqo {

Runtime::Runtime(std::size_t workers, std::size_t blocking)
    : tasks_(workers), blocking_(blocking), timer_guard_(boost::asio::make_work_guard(timers_)) {
  timer_thread_ = std::thread([this] { timers_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) { boost::asio::post(tasks_, std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> job) { boost::asio::post(blocking_, std::move(job)); }

void Runtime::after(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
  auto timer = std::make_shared<boost::asio::steady_timer>(timers_, delay);
  timer->async_wait([this, timer, fn = std::move(fn)](const boost::system::error_code& ec) mutable {
    // fn runs only when the wait completes without error; an aborted wait drops it.
    if (!ec) spawn(std::move(fn));
  });
}

void Runtime::shutdown() {
  {
    std::lock_guard lock(mu_);
    // Later calls, such as the destructor's after an explicit shutdown, return here.
    if (stopped_) return;
    stopped_ = true;
  }
  timer_guard_.reset();
  timers_.stop();
  if (timer_thread_.joinable()) timer_thread_.join();
  tasks_.join();
  blocking_.join();
}

void Notify::notify_one() {
  {
    std::lock_guard lock(mu_);
    permit_ = true;
  }
  cv_.notify_one();
}

bool Notify::wait_for(std::chrono::steady_clock::duration d) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, d, [&] { return permit_; })) return false;
  // The permit is consumed, so the next wait blocks until another notify_one.
  permit_ = false;
  return true;
}

void Notify::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return permit_; });
  permit_ = false;
}

}  // namespace zelqo

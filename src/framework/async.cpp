/*
 * Implements timed waits and a first-come mutex for coroutines. AsyncMutex keeps a held flag and a
 * queue of resume callbacks under one std::mutex. unlock hands the lock straight to the oldest
 * waiter without clearing the flag, so try_lock cannot get in ahead of a queued caller.
 */
#include "framework/async.h"

#include <future>

namespace zelqo {

Task<void> sleep_for(Clock& clock, std::chrono::duration<double> d, Runtime* rt) {
  // Only the object that system_clock() returns waits on an asio timer. Any other Clock is told to
  // sleep instead, on the blocking pool when rt is set.
  if (&clock == &system_clock()) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return;
  }
  co_await offload(rt, [&clock, d] { clock.sleep_for(d); });
}

Task<AsyncMutex::Lock> AsyncMutex::lock() {
  if (auto now = try_lock(); now.owns()) co_return now;
  // The flag is checked again under mu_ because the holder may have unlocked after try_lock
  // failed. The handler is posted rather than called here, so the coroutine resumes on its own
  // executor.
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        using Handler = decltype(handler);
        std::unique_lock guard(mu_);
        if (!held_) {
          // Freed between the first look and now.
          held_ = true;
          guard.unlock();
          auto home = boost::asio::get_associated_executor(handler);
          boost::asio::post(home, std::move(handler));
          return;
        }
        // The handler is move-only, and the shared_ptr makes the stored callback copyable, as
        // std::function requires.
        auto waiter = std::make_shared<Handler>(std::move(handler));
        waiters_.emplace_back([waiter] {
          auto home = boost::asio::get_associated_executor(*waiter);
          boost::asio::post(home, std::move(*waiter));
        });
      },
      boost::asio::use_awaitable);
  co_return Lock(this);
}

AsyncMutex::Lock AsyncMutex::lock_blocking() {
  std::unique_lock guard(mu_);
  if (!held_) {
    held_ = true;
    return Lock(this);
  }
  auto handed = std::make_shared<std::promise<void>>();
  auto done = handed->get_future();
  waiters_.emplace_back([handed] { handed->set_value(); });
  guard.unlock();
  done.wait();
  return Lock(this);
}

AsyncMutex::Lock AsyncMutex::try_lock() {
  std::lock_guard guard(mu_);
  if (held_) return {};
  held_ = true;
  return Lock(this);
}

void AsyncMutex::unlock() {
  std::function<void()> next;
  {
    std::lock_guard guard(mu_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // Still held: ownership passes to the first waiter.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // Runs after mu_ is released, so the resumed waiter never starts while the queue's mutex is
  // held.
  next();
}

}  // namespace zelqo

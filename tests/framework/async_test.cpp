// The coroutine primitives on the runtime: the async mutex, blocking jobs handed to the pool,
// block_on for plain threads.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "framework/async.h"

using namespace std::chrono_literals;
using zelqo::AsyncMutex;
using zelqo::Task;

namespace {

bool on(boost::asio::thread_pool::executor_type ex) { return ex.running_in_this_thread(); }

// Waiters on a held lock hold no worker: with one worker and many waiters, other work on that
// worker still runs, and every waiter gets the lock in turn, never two at once.
TEST(AsyncMutex, WaitersHoldNoThreadAndOwnItOneAtATime) {
  zelqo::Runtime rt(1, 2);
  AsyncMutex mu;
  auto held = mu.try_lock();
  ASSERT_TRUE(held.owns());
  EXPECT_FALSE(mu.try_lock().owns());

  constexpr int kWaiters = 50;
  std::atomic<int> inside{0}, most{0}, done{0};
  std::promise<void> all_done;
  for (int i = 0; i < kWaiters; ++i) {
    boost::asio::co_spawn(
        rt.task_executor(),
        [&]() -> Task<void> {
          auto lock = co_await mu.lock();
          const int now = ++inside;
          most = std::max(most.load(), now);
          // Suspends while holding the lock: the next waiter must still wait.
          boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 1ms);
          co_await t.async_wait(boost::asio::use_awaitable);
          --inside;
          lock.release();
          if (++done == kWaiters) all_done.set_value();
        },
        boost::asio::detached);
  }
  std::promise<void> ran;
  rt.spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(2s), std::future_status::ready);
  EXPECT_EQ(done.load(), 0);

  held.release();
  ASSERT_EQ(all_done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(most.load(), 1);
  EXPECT_TRUE(mu.try_lock().owns());
}

// A plain thread and coroutines share the lock; it is handed over in the order of arrival.
TEST(AsyncMutex, PlainThreadsAndCoroutinesQueueTogether) {
  zelqo::Runtime rt(2, 2);
  AsyncMutex mu;
  auto held = mu.try_lock();
  std::mutex order_mu;
  std::vector<int> order;
  auto note = [&](int who) {
    std::lock_guard l(order_mu);
    order.push_back(who);
  };
  boost::asio::co_spawn(
      rt.task_executor(),
      [&]() -> Task<void> {
        auto lock = co_await mu.lock();
        note(1);
      },
      boost::asio::detached);
  std::this_thread::sleep_for(100ms);  // the coroutine queues first
  std::thread plain([&] {
    auto lock = mu.lock_blocking();
    note(2);
  });
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard l(order_mu);
    EXPECT_TRUE(order.empty());
  }
  held.release();
  plain.join();
  std::lock_guard l(order_mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// A blocking job runs on the blocking pool; the coroutine resumes on its own worker with the
// value, or with the job's exception.
TEST(Offload, RunsOnTheBlockingPoolAndResumesOnTheWorker) {
  zelqo::Runtime rt(1, 1);
  std::promise<std::vector<bool>> seen;
  boost::asio::co_spawn(
      rt.task_executor(),
      [&]() -> Task<void> {
        std::vector<bool> where;
        int v = co_await zelqo::offload(&rt, [&] {
          where.push_back(on(rt.blocking_executor()));
          return 41;
        });
        where.push_back(on(rt.task_executor()));
        where.push_back(v == 41);
        try {
          co_await zelqo::offload(&rt, []() -> int { throw std::runtime_error("job failed"); });
          where.push_back(false);
        } catch (const std::runtime_error& e) {
          where.push_back(std::string(e.what()) == "job failed" && on(rt.task_executor()));
        }
        seen.set_value(where);
      },
      boost::asio::detached);
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), (std::vector<bool>{true, true, true, true}));
}

// block_on runs a coroutine that waits for a lock a runtime task holds, on the calling thread.
TEST(BlockOn, WaitsForALockHeldByATask) {
  zelqo::Runtime rt(1, 1);
  AsyncMutex mu;
  std::promise<void> locked;
  boost::asio::co_spawn(
      rt.task_executor(),
      [&]() -> Task<void> {
        auto lock = co_await mu.lock();
        locked.set_value();
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 200ms);
        co_await t.async_wait(boost::asio::use_awaitable);
      },
      boost::asio::detached);
  locked.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  int got = zelqo::block_on([&]() -> Task<int> {
    auto lock = co_await mu.lock();
    co_return co_await zelqo::offload(nullptr, [] { return 7; });
  }());
  EXPECT_EQ(got, 7);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_THROW(zelqo::block_on([]() -> Task<void> {
                 throw std::logic_error("no");
                 co_return;
               }()),
               std::logic_error);
}

}  // namespace

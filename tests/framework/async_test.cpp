// The coroutine primitives on the runtime: the async mutex, blocking jobs handed to the pool,
// block_on for plain threads.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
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

// A wait for a callback holds no worker: with one worker, many coroutines wait on callbacks that
// a plain thread keeps, another task still runs meanwhile, and each resumes on the worker with
// its own value, whether its callback ran on that thread or inside the start itself. A callback
// dropped unrun ends its coroutine without resuming it.
TEST(OnCompletion, WaitersHoldNoThreadAndResumeWithTheirValue) {
  zelqo::Runtime rt(1, 1);
  std::mutex mu;
  std::vector<std::function<void(int)>> kept;
  constexpr int kWaiters = 40;
  std::atomic<int> resumed{0}, right{0};
  std::promise<void> all_resumed;
  auto waiter = [&](int i) -> Task<void> {
    const int v = co_await zelqo::on_completion<int>([&, i](std::function<void(int)> done) {
      if (i % 4 == 0) return done(i * 10);  // completes at once
      std::lock_guard lock(mu);
      kept.push_back([i, done = std::move(done)](int) { done(i * 10); });
    });
    if (v == i * 10 && on(rt.task_executor())) ++right;
    if (++resumed == kWaiters) all_resumed.set_value();
  };
  for (int i = 0; i < kWaiters; ++i) boost::asio::co_spawn(rt.task_executor(), waiter(i), boost::asio::detached);

  std::promise<void> other;
  rt.spawn([&] { other.set_value(); });
  ASSERT_EQ(other.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_TRUE([&] {
    for (int t = 0; t < 500; ++t) {
      {
        std::lock_guard lock(mu);
        // Those completed at once have resumed; the others wait.
        if (kept.size() == kWaiters - kWaiters / 4 && resumed.load() == kWaiters / 4) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }());
  EXPECT_EQ(resumed.load(), kWaiters / 4);

  std::thread completer([&] {
    std::lock_guard lock(mu);
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) (*it)(0);
  });
  completer.join();
  auto f = all_resumed.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(right.load(), kWaiters);

  std::atomic<bool> after_drop{false};
  std::promise<void> started;
  std::function<void(int)> dropped;
  boost::asio::co_spawn(
      rt.task_executor(),
      [&]() -> Task<void> {
        (void)co_await zelqo::on_completion<int>([&](std::function<void(int)> done) {
          dropped = std::move(done);
          started.set_value();
        });
        after_drop = true;
      },
      boost::asio::detached);
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  dropped = nullptr;
  rt.shutdown();  // nothing is left to wait for
  EXPECT_FALSE(after_drop.load());
}

}  // namespace

// Threads with an owner: the owner's stop ends the threads that watch it, joins them within the
// bound, names the one that does not end, and refuses new threads afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "framework_core/owned_threads.h"

using namespace std::chrono_literals;

namespace {

TEST(OwnedThreads, StopEndsTheWatchersAndNamesTheOneThatHangs) {
  zelqo::OwnedThreads owner;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(owner.spawn("watcher", [&ended](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [] { return false; });
      ++ended;
    }));
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  // This thread ignores its token and blocks until the promise is set, standing in for a call that
  // does not end.
  ASSERT_TRUE(owner.spawn("a hung call", [released](std::stop_token) { released.wait(); }));
  EXPECT_EQ(owner.running(), 4u);

  const auto t0 = std::chrono::steady_clock::now();
  // stop_and_join waits up to the bound and returns the names of threads still running; at least
  // 300ms taken shows it waited the full bound for the hung thread.
  const auto left = owner.stop_and_join(300ms);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(left, std::vector<std::string>{"a hung call"});
  EXPECT_EQ(ended.load(), 3) << "the watchers ended on the stop and were joined";
  EXPECT_GE(took, 300ms) << "the hung one was waited for up to the bound";
  EXPECT_LT(took, 5s);
  // The hung thread is not joined and still counts as running.
  EXPECT_EQ(owner.running(), 1u);

  bool ran = false;
  EXPECT_FALSE(owner.spawn("late", [&ran](std::stop_token) { ran = true; })) << "no thread after the stop";
  release->set_value();
  // Once released, the hung thread ends and a second stop_and_join joins it, returning an empty
  // list.
  EXPECT_TRUE(owner.stop_and_join(5s).empty()) << "once it returns, it is joined";
  EXPECT_FALSE(ran);
}

TEST(OwnedThreads, EndedThreadsAreJoinedAsNewOnesStart) {
  zelqo::OwnedThreads owner;
  std::atomic<int> done{0};
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(owner.spawn("short", [&done](std::stop_token) { ++done; }));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (owner.running() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(owner.running(), 0u);
  EXPECT_EQ(done.load(), 200);
  EXPECT_TRUE(owner.stop_and_join(1s).empty());
}

TEST(OwnedThreads, AThrowIsLoggedNotFatal) {
  zelqo::OwnedThreads owner;
  ASSERT_TRUE(owner.spawn("thrower", [](std::stop_token) { throw std::runtime_error("boom"); }));
  // An exception thrown inside a thread does not end the process, and the thread is still joined.
  EXPECT_TRUE(owner.stop_and_join(5s).empty());
}

}  // namespace

// The async runtime: a task pool, a separate pool for blocking jobs, timers, channels and a
// one-pending-permit notifier. Coroutines on it: framework/async.h.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace zelqo {

class Runtime {
 public:
  Runtime(std::size_t workers = 4, std::size_t blocking = 16);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A task on the runtime's workers.
  void spawn(std::function<void()> task);
  // A blocking job (disk, codec, platform calls that may hang) on the blocking pool.
  void spawn_blocking(std::function<void()> job);
  // Runs fn on a worker after the delay.
  void after(std::chrono::steady_clock::duration delay, std::function<void()> fn);

  // Where coroutines run (co_spawn here), and where their blocking jobs go (framework/async.h).
  boost::asio::thread_pool::executor_type task_executor() { return tasks_.get_executor(); }
  boost::asio::thread_pool::executor_type blocking_executor() { return blocking_.get_executor(); }

  // Stops accepting work and joins every thread (waits for running jobs).
  void shutdown();

 private:
  boost::asio::thread_pool tasks_;
  boost::asio::thread_pool blocking_;
  boost::asio::io_context timers_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> timer_guard_;
  std::thread timer_thread_;
  bool stopped_ = false;
  std::mutex mu_;
};

// Wakes one waiter; a signal given while nobody waits is kept (one permit at most), so the
// next wait ends at once.
class Notify {
 public:
  void notify_one();
  // Waits for a permit; false when the time ran out first.
  bool wait_for(std::chrono::steady_clock::duration d);
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool permit_ = false;
};

// An unbounded multi-producer channel. recv blocks until a value arrives or the channel is
// closed and drained.
template <class T>
class Channel {
 public:
  // False when the channel is closed.
  bool send(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      q_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }
  std::optional<T> recv() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty() || closed_; });
    return pop_locked();
  }
  std::optional<T> recv_for(std::chrono::steady_clock::duration d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return !q_.empty() || closed_; });
    return pop_locked();
  }
  std::optional<T> try_recv() {
    std::lock_guard lock(mu_);
    return pop_locked();
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::optional<T> pop_locked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace zelqo

// Coroutines on the runtime: a body that waits (for a lock, a link, a timer) suspends instead of
// holding a thread, and blocking work (requests, the credential store, disk) is handed to the
// blocking pool, resuming the coroutine on its own executor when it is done.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "framework/clock.h"
#include "framework/runtime.h"

namespace zelqo {

template <class T>
using Task = boost::asio::awaitable<T>;

// Runs f on `ex` and resumes the awaiting coroutine on its own executor with f's value (or its
// exception). The coroutine holds no thread meanwhile.
template <class Executor, class F>
Task<std::invoke_result_t<F&>> run_on(Executor ex, F f) {
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  Slot result{};
  std::exception_ptr failure;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [ex, &f, &result, &failure](auto handler) mutable {
        boost::asio::post(ex, [&f, &result, &failure, handler = std::move(handler)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              f();
              result = true;
            } else {
              result.emplace(f());
            }
          } catch (...) {
            failure = std::current_exception();
          }
          auto home = boost::asio::get_associated_executor(handler);
          boost::asio::post(home, std::move(handler));
        });
      },
      boost::asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// A blocking job on the runtime's blocking pool, awaited. Without a runtime (a caller that is a
// plain thread already, see block_on) it runs inline.
template <class F>
Task<std::invoke_result_t<F&>> offload(Runtime* rt, F f) {
  if (!rt) co_return f();
  co_return co_await run_on(rt->blocking_executor(), std::move(f));
}

// Starts an operation that ends through a callback and suspends until the callback has run:
// `start` is given the callback, which runs once, on any thread (even inside start). Resumes on
// the coroutine's own executor with the callback's value; no thread is held meanwhile.
template <class T>
Task<T> on_completion(std::function<void(std::function<void(T)>)> start) {
  std::optional<T> out;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [&out, &start](auto handler) {
        using Handler = decltype(handler);
        auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
        start([&out, held](T value) {
          out.emplace(std::move(value));
          Handler h = std::move(**held);
          held->reset();
          auto home = boost::asio::get_associated_executor(h);
          boost::asio::post(home, std::move(h));
        });
      },
      boost::asio::use_awaitable);
  co_return std::move(*out);
}

// Waits d of `clock` time. The real clock waits on a timer; a test's clock is asked to sleep
// (it advances at once), off the coroutine's thread when there is a runtime.
Task<void> sleep_for(Clock& clock, std::chrono::duration<double> d, Runtime* rt);

// Runs a coroutine to its end on the calling thread, for callers that are plain threads (the
// upload worker, tests) and share the coroutines' locks with the runtime's tasks.
template <class T>
T block_on(Task<T> task) {
  boost::asio::io_context ctx;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> out{};
  std::exception_ptr failure;
  boost::asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            out = true;
          } else {
            out.emplace(co_await std::move(task));
          }
        } catch (...) {
          failure = std::current_exception();
        }
      },
      boost::asio::detached);
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// A mutex whose waiters are suspended coroutines (or, through lock_blocking, plain threads):
// one holder at a time, handed on in the order of arrival, and no thread held while waiting.
class AsyncMutex {
 public:
  class Lock {
   public:
    Lock() = default;
    explicit Lock(AsyncMutex* m) : m_(m) {}
    Lock(Lock&& other) noexcept : m_(std::exchange(other.m_, nullptr)) {}
    Lock& operator=(Lock&& other) noexcept {
      if (this != &other) {
        release();
        m_ = std::exchange(other.m_, nullptr);
      }
      return *this;
    }
    ~Lock() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Suspends until the lock is the caller's; resumes on the awaiting coroutine's executor.
  Task<Lock> lock();
  // Blocks the calling thread until the lock is its own (never call it from a runtime task).
  Lock lock_blocking();
  // The lock when it is free now, else an empty Lock.
  Lock try_lock();

 private:
  void unlock();

  std::mutex mu_;
  bool held_ = false;
  // Each entry resumes one waiter, which then holds the lock (unlock hands it on directly).
  std::deque<std::function<void()>> waiters_;
};

}  // namespace zelqo

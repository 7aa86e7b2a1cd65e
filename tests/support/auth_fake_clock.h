// A clock that tests drive: sleep_for advances it at once (and records the sleeps), and
// another thread may move it on with advance().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "framework/clock.h"

namespace zelqo::test {

class FakeClock final : public zelqo::Clock {
 public:
  explicit FakeClock(std::int64_t unix_millis = 1'700'000'000'000) : unix_ms_(unix_millis) {}

  double steady_seconds() override { return static_cast<double>(steady_us_.load()) / 1e6; }
  std::int64_t unix_millis() override { return unix_ms_.load(); }
  void sleep_for(std::chrono::duration<double> d) override {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d.count());
    }
    advance(d);
  }

  void advance(std::chrono::duration<double> d) {
    const auto us = static_cast<std::int64_t>(d.count() * 1e6);
    steady_us_ += us;
    unix_ms_ += us / 1000;
  }
  void set_unix_seconds(std::int64_t s) { unix_ms_ = s * 1000; }
  std::int64_t unix_seconds() const { return unix_ms_.load() / 1000; }
  std::vector<double> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::atomic<std::int64_t> steady_us_{0};
  std::atomic<std::int64_t> unix_ms_;
  mutable std::mutex mu_;
  std::vector<double> sleeps_;
};

}  // namespace zelqo::test

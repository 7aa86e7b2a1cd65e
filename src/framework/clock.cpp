/*
 * Supplies the production Clock: steady time from std::chrono::steady_clock, wall time from
 * system_clock, and sleeps that block the calling thread.
 */
#include "framework/clock.h"

#include <thread>

namespace zelqo {
namespace {
class SystemClock final : public Clock {
 public:
  double steady_seconds() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  std::int64_t unix_millis() override {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // Times before 1970 clamp to 0 instead of going negative.
    return ms < 0 ? 0 : ms;
  }
  void sleep_for(std::chrono::duration<double> d) override {
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
  }
};
}  // namespace

Clock& system_clock() {
  static SystemClock c;
  return c;
}

}  // namespace zelqo

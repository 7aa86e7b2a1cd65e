// Time as a dependency: code that waits or reads the time takes a Clock, so tests can drive
// minutes of behaviour in milliseconds. Production uses system_clock().
#pragma once

#include <chrono>
#include <cstdint>

namespace zelqo {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic seconds (arbitrary origin).
  virtual double steady_seconds() = 0;
  // Wall-clock milliseconds since 1970-01-01 UTC.
  virtual std::int64_t unix_millis() = 0;
  // Blocks the calling thread for d (a test clock advances instead).
  virtual void sleep_for(std::chrono::duration<double> d) = 0;
};

// The real steady and wall clocks.
Clock& system_clock();

}  // namespace zelqo

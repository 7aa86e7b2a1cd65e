// The detector's clocks in a test's hands: time moves only when the test (or a wait) says.
#pragma once

#include <chrono>
#include <cstdint>

#include "meeting_detector/detector.h"

namespace zelqo_desktop_lib::meeting_detector {

class FakeTime final : public DetectorTime {
 public:
  std::uint64_t wall = 133000000000000000ull;  // 100-ns units
  std::uint64_t mono = 5000;
  std::uint64_t waited = 0;
  std::uint64_t wall_100ns() override { return wall; }
  std::uint64_t mono_ms() override { return mono; }
  void wait(std::chrono::milliseconds d, zelqo::Notify& wake) override {
    if (wake.wait_for(std::chrono::milliseconds(0))) return;
    advance(static_cast<std::uint64_t>(d.count()));
  }
  void advance(std::uint64_t ms) {
    mono += ms;
    wall += ms * 10000;
    waited += ms;
  }
};

}  // namespace zelqo_desktop_lib::meeting_detector

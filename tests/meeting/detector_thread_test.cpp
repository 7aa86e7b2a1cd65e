// The detector's thread belongs to the application: it starts once, and the application's end
// (or the detector's own stop) ends it at once even while it waits out a long pause.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "framework/app.h"
#include "framework/headless/headless_host.h"
#include "meeting_detector/detector.h"
#include "meeting_state/meeting_state.h"
#include "recorder/recorder_state.h"

namespace zelqo_desktop_lib::meeting_detector {
namespace {

// Real clocks; every pause lasts an hour unless the wake-up comes.
class HourLongPauses final : public DetectorTime {
 public:
  std::atomic<int> pauses{0};
  std::uint64_t wall_100ns() override { return 133000000000000000ull + mono_ms() * 10000; }
  std::uint64_t mono_ms() override {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
  void wait(std::chrono::milliseconds, zelqo::Notify& wake) override {
    ++pauses;
    (void)wake.wait_for(std::chrono::hours(1));
  }
};

bool wait_until(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class MeetingDetectorThread : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::tmpfile();
    app_ = std::make_unique<zelqo::App>(std::make_unique<zelqo::HeadlessHost>(nullptr, sink_));
    app_->manage(std::make_shared<recorder::RecorderState>());
    app_->manage(std::make_shared<MeetingState>());
  }
  void TearDown() override {
    app_.reset();
    if (sink_) std::fclose(sink_);
  }
  DetectorDeps deps() {
    DetectorDeps d;
    d.time = time_;
    d.probe = [] { return std::optional<std::vector<ProbeEntry>>(std::vector<ProbeEntry>{}); };
    d.signed_in_check = [] { return std::optional<bool>(false); };
    d.show_toast = [](const std::string&, const std::string&, const std::string&) { return false; };
    return d;
  }
  // Started (a second start is no second thread) and in its first pause.
  void start() {
    start_meeting_detector(*app_, deps());
    start_meeting_detector(*app_, deps());
    ASSERT_TRUE(wait_until([&] { return time_->pauses.load() >= 1; }));
    EXPECT_EQ(app_->threads().running(), 1u);
  }

  std::shared_ptr<HourLongPauses> time_ = std::make_shared<HourLongPauses>();
  std::FILE* sink_ = nullptr;
  std::unique_ptr<zelqo::App> app_;
};

TEST_F(MeetingDetectorThread, TheApplicationsEndStopsAndJoinsIt) {
  start();
  const auto t0 = std::chrono::steady_clock::now();
  const auto left = app_->threads().stop_and_join(std::chrono::seconds(2));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_EQ(app_->threads().running(), 0u);
  // Woken out of its pause, not waited for to the bound.
  EXPECT_LT(took, std::chrono::seconds(1));
}

TEST_F(MeetingDetectorThread, ItsOwnStopEndsTheRounds) {
  start();
  const int pauses = time_->pauses.load();
  stop_meeting_detector(*app_);
  EXPECT_TRUE(wait_until([&] { return app_->threads().running() == 0; }));
  EXPECT_EQ(time_->pauses.load(), pauses);
  // Once ended, the application's end has nothing left to wait for.
  EXPECT_TRUE(app_->threads().stop_and_join(std::chrono::milliseconds(0)).empty());
}

}  // namespace
}  // namespace zelqo_desktop_lib::meeting_detector

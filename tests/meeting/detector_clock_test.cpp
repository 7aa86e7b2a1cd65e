// The detector's clock (sleep detection) and its wait rule, on an injected clock.
#include <gtest/gtest.h>

#include "meeting/fake_detector_time.h"
#include "meeting_detector/detector.h"

namespace zelqo_desktop_lib::meeting_detector {
namespace {

// FakeTime moves the wall clock ten thousand 100-ns units per millisecond along with the monotonic
// one, so one 1000 ms advance gives detector time 1000 and no sleep.
TEST(MeetingDetectorClock, SleepIsTheWallClockRunningAhead) {
  FakeTime t;
  DetectorClock c = start_detector_clock(t);
  t.advance(1000);
  auto r = advance_detector_clock(c, t);
  EXPECT_EQ(r.now, 1000u);
  EXPECT_FALSE(r.slept);

  // Each row moves both clocks 1000 ms, then only the wall clock by wall_jump_ms; gap is this
  // round's extra wall time alone, as the second row gives 11000, not 21000 after the first row's
  // 10000.
  struct Row {
    const char* name;
    std::int64_t wall_jump_ms;  // beyond the monotonic time
    bool slept;
    std::uint64_t gap;
  } rows[] = {
      {"10 s ahead is not sleep", 10000, false, 10000},
      {"set forward by 11 s", 11000, true, 11000},
      {"five minutes asleep", 300000, true, 300000},
      {"wall clock set back", -60000, false, 0},
  };
  std::uint64_t slept_total = 0;
  for (const auto& row : rows) {
    t.advance(1000);
    t.wall = static_cast<std::uint64_t>(static_cast<std::int64_t>(t.wall) + row.wall_jump_ms * 10000);
    // Detector time is slept time so far plus monotonic time since start; a slept round adds its
    // gap on top, so the second row gives 3000 + 11000 = 14000.
    const std::uint64_t before = c.slept_ms + (t.mono - c.start);
    r = advance_detector_clock(c, t);
    EXPECT_EQ(r.slept, row.slept) << row.name;
    EXPECT_EQ(r.gap, row.gap) << row.name;
    if (row.slept) slept_total += row.gap;
    EXPECT_EQ(r.now, before + (row.slept ? row.gap : 0)) << row.name;
  }
  EXPECT_EQ(c.slept_ms, slept_total);
  // The monotonic clock going backwards counts as no time.
  t.mono -= 500;
  auto again = advance_detector_clock(c, t);
  EXPECT_FALSE(again.slept);
}

// The base wait is cut to the time left until the nearest given deadline, with anything under 50
// ms or already past raised to 50; a deadline farther off than the base leaves the base as it is.
TEST(MeetingDetectorClock, WaitRule) {
  struct Row {
    std::uint64_t base, now;
    std::optional<std::uint64_t> a, b;
    std::uint64_t want;
  } rows[] = {
      {1000, 0, {}, {}, 1000},
      {1000, 0, 400u, {}, 400},
      {1000, 0, 400u, 300u, 300},
      {1000, 1000, 1040u, {}, 50},   // 40 ms left counts as 50
      {1000, 1000, 1050u, {}, 50},
      {1000, 1000, 1051u, {}, 51},
      {1000, 5000, 10u, {}, 50},     // already past
      {60000, 0, {}, 59999u, 59999},
      {4000, 0, 9000u, {}, 4000},
  };
  for (const auto& r : rows) EXPECT_EQ(detector_wait_ms(r.base, r.now, {r.a, r.b}), r.want) << r.now;
}

// In these cases a true first flag or mode Off gives LeaveAlone; under Auto a true second flag
// gives MicrophoneOff instead of StartAutomatically.
TEST(MeetingDetectorClock, OfferDecision) {
  using D = OfferDecision;
  EXPECT_EQ(decide_meeting_offer(MeetingMode::Ask, true, false), D::LeaveAlone);
  EXPECT_EQ(decide_meeting_offer(MeetingMode::Off, false, false), D::LeaveAlone);
  EXPECT_EQ(decide_meeting_offer(MeetingMode::Auto, true, true), D::LeaveAlone);
  EXPECT_EQ(decide_meeting_offer(MeetingMode::Auto, false, true), D::MicrophoneOff);
  EXPECT_EQ(decide_meeting_offer(MeetingMode::Auto, false, false), D::StartAutomatically);
  EXPECT_EQ(decide_meeting_offer(MeetingMode::Ask, false, false), D::Prompt);
}

// Capturing means the fourth field is set; among capturing entries with the third field set, teams
// beats zoom by the smaller id and chrome is passed over. An Active phase keeps its own app as
// candidate, and an entry with only the last flag gives audio without a candidate.
TEST(MeetingDetectorClock, ObservationKeepsThePhasesApplication) {
  const std::vector<ProbeEntry> entries = {
      {"chrome.exe", "Google Chrome", false, true, false},
      {"teams.exe", "Microsoft Teams", true, true, false},
      {"zoom.exe", "Zoom", true, true, false},
      {"slack.exe", "Slack", true, false, true},
  };
  auto fresh = observe(entries, MeetingPhase{});
  ASSERT_TRUE(fresh.candidate);
  EXPECT_EQ(fresh.candidate->id, "teams.exe");  // native first, then the smallest id
  EXPECT_FALSE(fresh.candidate->browser);
  EXPECT_EQ(fresh.capturing, (std::set<std::string>{"chrome.exe", "teams.exe", "zoom.exe"}));
  EXPECT_TRUE(fresh.any_audio);
  auto held = observe(entries, MeetingPhase{MeetingPhase::Active{{"chrome.exe", "Google Chrome", true}}});
  EXPECT_EQ(held.candidate->id, "chrome.exe");
  auto playing = observe({{"firefox.exe", "Firefox", false, false, true}}, MeetingPhase{});
  EXPECT_FALSE(playing.candidate);
  EXPECT_TRUE(playing.any_audio);
}

}  // namespace
}  // namespace zelqo_desktop_lib::meeting_detector

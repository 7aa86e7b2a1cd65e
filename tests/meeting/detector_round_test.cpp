// One detector round after another on the real sound server, with the detector's clock in the
// test's hands: what a process's stream makes of the phase, and what the round announces.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "framework/app.h"
#include "framework/headless/headless_host.h"
#include "meeting/fake_detector_time.h"
#include "meeting_detector/detector.h"
#include "meeting_state/meeting_state.h"
#include "platform/audio_sessions.h"
#include "recorder/recorder_state.h"
#include "support/named_tool.h"
#include "support/pulse_suite.h"
#include "support/temp_dir.h"

namespace zelqo_desktop_lib::meeting_detector {
namespace {

using nlohmann::ordered_json;
using zelqo::test::NamedTool;

// Whether the sound server lists a stream of the process (capture or render).
bool server_lists(int pid) {
  // No answer from the sound server counts as not listed.
  auto s = platform::audio::active_session_pids();
  if (!s) return false;
  for (const auto* list : {&s->capture, &s->render})
    for (auto p : *list)
      if (static_cast<int>(p) == pid) return true;
  return false;
}

// Each test builds a headless application with both states, records the three meeting events it
// listens to, and drives one MeetingDetector by calling round() itself on a FakeTime it advances
// by hand.
class DetectorRound : public zelqo::test::PulseSuite<> {
 protected:
  void SetUp() override {
    // Without the suite's sound server this stops SetUp before anything is built, which is why
    // TearDown checks app_ and sink_.
    ASSERT_TRUE(daemon_->ok()) << daemon_->error();
    use_default_devices();
    sink_ = std::tmpfile();
    app_ = std::make_unique<zelqo::App>(std::make_unique<zelqo::HeadlessHost>(nullptr, sink_));
    app_->manage(std::make_shared<recorder::RecorderState>());
    app_->manage(std::make_shared<MeetingState>());
    // Each event is kept with its name under mu_ so events_named can pick them out; the list is
    // never cleared within a test.
    for (const char* name : {"meeting://detected", "meeting://prompt", "meeting://status"})
      app_->listen(name, [this, name](const ordered_json& p) {
        std::lock_guard lock(mu_);
        events_.emplace_back(name, p);
      });
    DetectorDeps deps;
    deps.time = time_;
    // Counted before the real probe, so a test can tell whether a round looked at the sound server
    // at all.
    deps.probe = [this] {
      ++probes_;
      return probe_meeting_audio();
    };
    // Read on every check, so a test can sign out between rounds.
    deps.signed_in_check = [this] { return std::optional<bool>(signed_in_.load()); };
    detector_ = std::make_unique<MeetingDetector>(*app_, deps);
  }
  void TearDown() override {
    // The detector was built on *app_, so it is dropped before the application shuts down and
    // goes.
    detector_.reset();
    // A SetUp that stopped early (no sound server) built no application.
    if (app_) app_->runtime().shutdown();
    app_.reset();
    // Closed only after the application that was given it is gone.
    if (sink_) std::fclose(sink_);
  }
  MeetingPhase phase() {
    auto& ms = app_->state<MeetingState>();
    std::lock_guard lock(ms.mu);
    return ms.inner.phase;
  }
  std::vector<ordered_json> events_named(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<ordered_json> out;
    for (const auto& [n, p] : events_)
      if (n == name) out.push_back(p);
    return out;
  }

  zelqo::test::TempDir tmp_;
  std::shared_ptr<FakeTime> time_ = std::make_shared<FakeTime>();
  std::FILE* sink_ = nullptr;
  std::unique_ptr<zelqo::App> app_;
  std::unique_ptr<MeetingDetector> detector_;
  std::mutex mu_;
  std::vector<std::pair<std::string, ordered_json>> events_;
  std::atomic<int> probes_{0};
  std::atomic<bool> signed_in_{true};
};

TEST_F(DetectorRound, AStreamOfACallApplicationIsACallAfterThreeSeconds) {
  NamedTool zoom(tmp_, "parecord", "zoom", zelqo::test::record_args(), /*detached=*/true);
  ASSERT_GT(zoom.pid(), 0);
  // The first round must find the stream, so the test waits until the server lists the process.
  ASSERT_TRUE(zelqo::test::wait_until([&] { return server_lists(zoom.pid()); }, std::chrono::seconds(10)));

  // First sight: a candidate holding the application; the next look is a second away.
  EXPECT_EQ(detector_->round(), 1000u);
  MeetingPhase now = phase();
  auto* candidate = std::get_if<MeetingPhase::Candidate>(&now.v);
  ASSERT_NE(candidate, nullptr) << phase().name();
  ASSERT_TRUE(candidate->app);
  EXPECT_EQ(candidate->app->id, "zoom.exe");
  EXPECT_EQ(candidate->app->name, "Zoom");
  EXPECT_FALSE(candidate->app->browser);
  EXPECT_TRUE(events_named("meeting://detected").empty());

  // Three seconds of held capture is what turns the candidate into an Active call, as in the phase
  // table.
  time_->advance(3000);
  (void)detector_->round();
  now = phase();
  auto* active = std::get_if<MeetingPhase::Active>(&now.v);
  ASSERT_NE(active, nullptr) << phase().name();
  EXPECT_EQ(active->app.id, "zoom.exe");
  auto detected = events_named("meeting://detected");
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(detected[0]["appId"], "zoom.exe");
  // With settings left as built the mode is ask, so the detection comes with a prompt carrying the
  // same meetingId.
  EXPECT_EQ(detected[0]["mode"], "ask");
  auto prompts = events_named("meeting://prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["meetingId"], detected[0]["meetingId"]);
  EXPECT_EQ(prompts[0]["firstRun"], true);
  auto statuses = events_named("meeting://status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["phase"], "active");

  // The call ends: the round sees it go and starts the grace time.
  zoom.end();
  // The round must not run before the server has dropped the stream, or it would still see the
  // call.
  ASSERT_TRUE(zelqo::test::wait_until([&] { return !server_lists(zoom.pid()); }, std::chrono::seconds(10)));
  // One more round without capture moves Active to Ending, where the grace time is counted.
  time_->advance(1000);
  (void)detector_->round();
  EXPECT_TRUE(std::holds_alternative<MeetingPhase::Ending>(phase().v)) << phase().name();
}

// Each case starts from a reset phase, runs two rounds three seconds apart and expects no
// detection or prompt: playback alone gives a Candidate without an app, while a recorder under an
// unknown name, or a non-detached tool named zoom, leaves the phase idle.
TEST_F(DetectorRound, WhatIsNoCall) {
  struct Case {
    const char* name;
    const char* tool;
    const char* as;
    std::vector<std::string> args;
    bool detached;
    bool candidate;  // else idle
  };
  const std::vector<Case> cases = {
      {"a browser that only plays", "paplay", "firefox", zelqo::test::playback_args(), true, true},
      {"a call application that only plays", "paplay", "zoom", zelqo::test::playback_args(), true, true},
      {"a recorder we do not know", "parecord", "arecorder", zelqo::test::record_args(), true, false},
      {"our own child recording", "parecord", "zoom", zelqo::test::record_args(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto& ms = app_->state<MeetingState>();
      std::lock_guard lock(ms.mu);
      // Reset so one case's candidate cannot carry into the next.
      ms.inner.phase = MeetingPhase{};
    }
    NamedTool tool(tmp_, c.tool, c.as, c.args, c.detached);
    ASSERT_GT(tool.pid(), 0);
    ASSERT_TRUE(zelqo::test::wait_until([&] { return server_lists(tool.pid()); }, std::chrono::seconds(10)));
    // The second round comes 3000 ms after the first, long enough for a counted capture to become
    // Active.
    for (int round = 0; round < 2; ++round) {
      (void)detector_->round();
      time_->advance(3000);
    }
    const MeetingPhase p = phase();
    if (c.candidate) {
      auto* candidate = std::get_if<MeetingPhase::Candidate>(&p.v);
      ASSERT_NE(candidate, nullptr) << p.name();
      EXPECT_FALSE(candidate->app);
    } else {
      EXPECT_TRUE(p.idle()) << p.name();
    }
    // events_ is never cleared, so this also covers every earlier case.
    EXPECT_TRUE(events_named("meeting://detected").empty());
    EXPECT_TRUE(events_named("meeting://prompt").empty());
    tool.end();
  }
}

// With detection off the round returns a 60000 ms wait and signed out a 30000 ms one; in both it
// calls no probe and leaves the phase idle even though zoom records.
TEST_F(DetectorRound, NothingToWatchIsAWaitWithoutAProbe) {
  NamedTool zoom(tmp_, "parecord", "zoom", zelqo::test::record_args(), /*detached=*/true);
  ASSERT_TRUE(zelqo::test::wait_until([&] { return server_lists(zoom.pid()); }, std::chrono::seconds(10)));
  struct Case {
    const char* name;
    MeetingMode mode;
    bool signed_in;
    std::uint64_t wait;
  } cases[] = {
      {"detection off", MeetingMode::Off, true, 60000},
      {"signed out", MeetingMode::Ask, false, 30000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto& ms = app_->state<MeetingState>();
      std::lock_guard lock(ms.mu);
      ms.inner.settings.mode = c.mode;
    }
    signed_in_ = c.signed_in;
    // A signed-in check is due at most every 30 s.
    time_->advance(30000);
    // Reset so only this round's probes count.
    probes_ = 0;
    EXPECT_EQ(detector_->round(), c.wait);
    EXPECT_EQ(probes_, 0);
    EXPECT_TRUE(phase().idle());
  }
}

}  // namespace
}  // namespace zelqo_desktop_lib::meeting_detector

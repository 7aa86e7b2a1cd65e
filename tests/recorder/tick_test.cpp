// The tick loop on a driven clock: hours of recording in milliseconds.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "recorder/tick.h"
#include "support/auth_fake_clock.h"

using namespace zelqo_desktop_lib::recorder;
using zelqo_desktop_lib::capture::RecorderPhase;
using ojson = nlohmann::ordered_json;

namespace {

// The recorder and pipeline as the loop sees them: recorded time moves with the clock while
// the phase is recording; levels, transcripts and settings are the test's.
class FakeEnv final : public TickEnv {
 public:
  // Drives the recorder's tick loop on a fake clock that the test moves by hand, so hours of
  // recorded time pass in milliseconds. FakeEnv plays the recorder: it reports phase, levels,
  // drained events and the silence limit from fields the test sets. It also records each tick
  // payload, event, toast, stop call and checkpoint the loop produces. The Tick fixture builds a
  // TickLoop over it with shared stop and keep flags; begin must succeed before any tick, and each
  // step sleeps 100 ms of fake time then runs one tick. The tests then check when the silence and
  // two-hour countdowns start, what cancels them and what happens at the deadline.
  zelqo::test::FakeClock clk;
  RecorderPhase phase_now = RecorderPhase::Recording;
  double mic = -90, sys = -90;
  std::uint32_t minutes = 5;
  bool transcript_next = false;
  StopOutcome stop_outcome = StopOutcome::Stopped;

  int ticks = 0;
  ojson last_tick;
  std::vector<std::pair<std::string, ojson>> events;  // everything but ticks
  std::vector<std::string> warnings, stopped;
  std::vector<double> checkpoints;
  int stop_calls = 0;

  zelqo::Clock& clock() override { return clk; }
  // Recorded time grows by the clock delta since the last call only while the phase is recording,
  // so paused spans are skipped; it moves only when the loop asks for it.
  double elapsed() override {
    double now = clk.steady_seconds();
    if (phase_now == RecorderPhase::Recording) rec_ += now - last_;
    last_ = now;
    return rec_;
  }
  RecorderPhase phase() override { return phase_now; }
  std::pair<double, double> levels() override { return {mic, sys}; }
  DrainedEvents drain() override {
    DrainedEvents d;
    // When set, each drain yields the same mic transcript item, which lets a test feed speech
    // without sound levels.
    if (transcript_next) d.transcripts.push_back({{"track", "mic"}, {"segment", 1}, {"text", "hi"}});
    return d;
  }
  std::uint32_t silence_stop_minutes() override { return minutes; }
  void emit(const std::string& name, const ojson& payload) override {
    // Ticks are only counted and the latest payload kept, so events holds only the non-tick
    // emissions that hints() searches.
    if (name == "recorder://tick") {
      ++ticks;
      last_tick = payload;
    } else {
      events.emplace_back(name, payload);
    }
  }
  void forward(const DrainedEvents&) override {}
  void warning_toast(const std::string& notice) override { warnings.push_back(notice); }
  StopOutcome stop_recording(std::string& error) override {
    ++stop_calls;
    // Only the failed outcome fills the error text, as a failed stop would.
    if (stop_outcome == StopOutcome::Failed) error = "The recording's files could not be saved.";
    return stop_outcome;
  }
  void stopped_toast(const std::string& notice) override { stopped.push_back(notice); }
  void checkpoint(double e) override { checkpoints.push_back(e); }

  double recorded() const { return rec_; }

 private:
  double rec_ = 0, last_ = 0;
};

class Tick : public ::testing::Test {
 protected:
  FakeEnv env;
  // The flags are shared with the loop: the test sets stop to end it and keep to answer a
  // countdown.
  Flag stop = new_flag(), keep = new_flag();
  std::optional<TickLoop> loop;

  void start(StartedBy by = StartedBy::Manual) {
    loop.emplace(env, "0b7f1a52-3c1e-4d7a-9a57-1f1e0c9d2a11", stop, keep, by);
    ASSERT_TRUE(loop->begin());
  }
  // One sleep and one tick; false once the loop ended.
  bool step() {
    // 100 ms of fake time per tick is ten ticks per recorded second while recording.
    env.clk.sleep_for(std::chrono::milliseconds(100));
    return loop->tick();
  }
  // Ticks until pred holds or the loop ends or the recorded time passes `limit`; the recorded
  // time at that moment.
  double run_until(const std::function<bool()>& pred, double limit) {
    // The limit is in recorded seconds, which do not grow while paused, so with the phase paused
    // this returns only once pred holds or the loop ends.
    while (env.recorded() < limit) {
      if (!step()) return env.recorded();
      if (pred()) return env.recorded();
    }
    return env.recorded();
  }
  // A null autoStop in the latest tick means no countdown is running.
  bool counting() const { return !env.last_tick["autoStop"].is_null(); }
  std::string reason() const { return env.last_tick["autoStop"]["reason"].get<std::string>(); }
  double left() const { return env.last_tick["autoStop"]["secondsLeft"].get<double>(); }
  int hints(const std::string& code) const {
    int n = 0;
    for (auto& [name, p] : env.events)
      if (name == "recorder://event" && p["code"] == code) ++n;
    return n;
  }
};

struct SilenceCase {
  std::uint32_t minutes;
  const char* notice;
};

class SilenceStop : public Tick, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(SilenceStop, WarnsAtTheLimitCountsDownAMinuteAndStops) {
  const auto c = GetParam();
  env.minutes = c.minutes;
  start();
  const double limit = c.minutes * 60.0;
  // Running until 10 s past the limit makes a late warning fail the NEAR check instead of running
  // forever.
  double warned = run_until([&] { return counting(); }, limit + 10);
  EXPECT_NEAR(warned, limit, 0.25);
  EXPECT_EQ(reason(), "silence");
  // The countdown starts at a full minute.
  EXPECT_DOUBLE_EQ(left(), 60.0);
  ASSERT_EQ(env.warnings.size(), 1u);
  EXPECT_EQ(env.warnings[0], c.notice);
  EXPECT_EQ(still_recording_body(env.warnings[0]),
            std::string(c.notice) + " Zelqo stops it in a minute. Open Zelqo to keep recording.");

  double prev = left();
  bool ended = false;
  // Each tick until the loop ends must keep the countdown on, never raise the seconds left and
  // never go below zero.
  while (!ended) {
    ended = !step();
    if (!ended) {
      ASSERT_TRUE(counting());
      EXPECT_LE(left(), prev);
      EXPECT_GE(left(), 0.0);
      prev = left();
    }
  }
  // The stop comes one minute after the warning, e.g. 300 + 60 = 360 recorded seconds for the
  // 5-minute case.
  EXPECT_NEAR(env.recorded(), limit + 60, 0.25);
  EXPECT_EQ(env.stop_calls, 1);
  EXPECT_EQ(hints("auto_stopped_silence"), 1);
  // The hint is the final event, and its payload puts code before type.
  EXPECT_EQ(env.events.back().second.dump(), R"({"code":"auto_stopped_silence","type":"hint"})");
  ASSERT_EQ(env.stopped.size(), 1u);
  EXPECT_EQ(recording_stopped_body(env.stopped[0]), std::string(c.notice) + " Your notes are on the way.");
}

// One case each for the plural and singular minute wording.
INSTANTIATE_TEST_SUITE_P(Limits, SilenceStop,
                         ::testing::Values(SilenceCase{5, "Zelqo hasn't heard anything for 5 minutes."},
                                           SilenceCase{1, "Zelqo hasn't heard anything for 1 minute."}));

// Recordings that must never be stopped, whatever the silence.
struct NeverCase {
  const char* name;
  StartedBy by;
  std::uint32_t minutes;
  double mic;
};

class NeverStops : public Tick, public ::testing::WithParamInterface<NeverCase> {};

TEST_P(NeverStops, NoCountdownOverThreeHours) {
  const auto c = GetParam();
  env.minutes = c.minutes;
  env.mic = c.mic;
  start(c.by);
  bool ever = false;
  // pred never ends the run; it only notes whether any tick over three recorded hours showed a
  // countdown.
  run_until([&] { ever = ever || counting(); return false; }, 3 * 3600.0);
  EXPECT_FALSE(ever);
  EXPECT_EQ(env.stop_calls, 0);
  EXPECT_TRUE(env.warnings.empty());
}

// Recordings started by a meeting and manual ones with a zero limit, each with a silent and a loud
// mic.
INSTANTIATE_TEST_SUITE_P(Cases, NeverStops,
                         ::testing::Values(NeverCase{"meeting_silent", StartedBy::Meeting, 5, -120},
                                           NeverCase{"meeting_loud", StartedBy::Meeting, 5, -10},
                                           NeverCase{"limit_zero_silent", StartedBy::Manual, 0, -120},
                                           NeverCase{"limit_zero_loud", StartedBy::Manual, 0, -10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tick, TwoHoursWithSoundThroughoutStillWarnsAndStops) {
  env.mic = -20;
  start();
  // Steady sound at -20 dB keeps the silence countdown off, so the only countdown is the two-hour
  // one at 7200 s.
  double warned = run_until([&] { return counting(); }, 7300);
  EXPECT_NEAR(warned, 7200, 0.25);
  EXPECT_EQ(reason(), "max_length");
  ASSERT_EQ(env.warnings.size(), 1u);
  EXPECT_EQ(env.warnings[0], "This recording has run for two hours.");
  // The stop follows a minute after the two-hour warning: 7200 + 60 = 7260.
  run_until([] { return false; }, 7400);
  EXPECT_NEAR(env.recorded(), 7260, 0.25);
  EXPECT_EQ(hints("auto_stopped_max_length"), 1);
  EXPECT_EQ(env.stopped, std::vector<std::string>{"This recording has run for two hours."});
}

TEST_F(Tick, SoundCancelsASilenceCountdownButNotATwoHourOne) {
  start();
  // With the default 5-minute limit the countdown starts near 300 recorded seconds.
  run_until([&] { return counting(); }, 400);
  ASSERT_TRUE(counting());
  env.mic = -50;  // exactly -50 dBFS counts as sound
  step();
  EXPECT_FALSE(counting());
  // Silence again: the whole limit has to pass again.
  env.mic = -90;
  double from = env.recorded();
  double again = run_until([&] { return counting(); }, from + 400);
  // Silence is measured from zero again after the sound, so the next countdown comes a full 300 s
  // later.
  EXPECT_NEAR(again - from, 300, 0.25);

  // Two hours: sound does not cancel.
  env.mic = -10;
  step();
  run_until([&] { return counting() && reason() == "max_length"; }, 7300);
  ASSERT_EQ(reason(), "max_length");
  // Twenty ticks, about two seconds of loud sound, leave the two-hour countdown running.
  for (int i = 0; i < 20; ++i) step();
  EXPECT_TRUE(counting());
  EXPECT_EQ(reason(), "max_length");
}

TEST_F(Tick, TranscriptItemsCountAsSound) {
  env.transcript_next = true;
  start();
  bool ever = false;
  // 900 s is three times the 5-minute limit; a transcript item on every tick keeps the countdown
  // off though the mic stays at -90.
  run_until([&] { ever = ever || counting(); return false; }, 900);
  EXPECT_FALSE(ever);
}

TEST_F(Tick, KeepRecordingRestartsSilenceMeasurement) {
  start();
  run_until([&] { return counting(); }, 400);
  const double warned = env.recorded();
  // Setting keep during a countdown is the user's answer to keep recording.
  keep->store(true);
  step();
  EXPECT_FALSE(counting());
  EXPECT_FALSE(keep->load());  // consumed by exactly one tick
  double again = run_until([&] { return counting(); }, warned + 400);
  // The extra tolerance covers the one tick between the warning and the tick that reads keep.
  EXPECT_NEAR(again - warned, 300, 0.35);
  EXPECT_EQ(env.stop_calls, 0);
}

TEST_F(Tick, KeepRecordingMovesTheTwoHourDeadline) {
  env.mic = -10;
  start();
  run_until([&] { return counting(); }, 7300);
  // Ticks only run here while the mic is loud, so the recorded time tracks the fake clock.
  for (int i = 0; i < 100; ++i) step();  // 10 s into the countdown
  const double kept_at = env.recorded();
  keep->store(true);
  step();
  EXPECT_FALSE(counting());
  double again = run_until([&] { return counting(); }, kept_at + 7300);
  // Keep moves the two-hour deadline to two hours after the moment it was read, not after the
  // start.
  EXPECT_NEAR(again, kept_at + 7200, 0.35);
  EXPECT_EQ(env.stop_calls, 0);
}

TEST_F(Tick, KeepWithoutACountdownHasNoLaterEffect) {
  start();
  // 100 ticks are ten recorded seconds, well before any countdown.
  for (int i = 0; i < 100; ++i) step();
  keep->store(true);
  step();
  EXPECT_FALSE(keep->load());
  double warned = run_until([&] { return counting(); }, 400);
  // A keep with no countdown running does not move the silence start, so the warning still comes
  // at 300 s.
  EXPECT_NEAR(warned, 300, 0.25);
}

TEST_F(Tick, PauseDropsTheCountdownAndPausedTimeDoesNotCount) {
  start();
  run_until([&] { return counting(); }, 400);
  // Switching to paused mid-countdown must drop the countdown on the very next tick.
  env.phase_now = RecorderPhase::Paused;
  step();
  EXPECT_FALSE(counting());
  EXPECT_EQ(env.last_tick["state"], "paused");
  // Paused ticks report -160 for both levels whatever the environment's levels are.
  EXPECT_EQ(env.last_tick["micDb"], -160.0);
  EXPECT_EQ(env.last_tick["systemDb"], -160.0);
  const double paused_at = env.recorded();
  for (int i = 0; i < 6000; ++i) step();  // ten paused minutes
  EXPECT_DOUBLE_EQ(env.recorded(), paused_at);
  EXPECT_FALSE(counting());
  EXPECT_EQ(env.stop_calls, 0);
  env.phase_now = RecorderPhase::Recording;
  double again = run_until([&] { return counting(); }, paused_at + 400);
  // After resuming, silence is measured from zero, so the countdown comes 300 recorded seconds
  // after the pause point.
  EXPECT_NEAR(again - paused_at, 300, 0.35);
}

TEST_F(Tick, LimitTurnedToZeroDropsTheCountdownAtTheNextCheckpoint) {
  start();
  run_until([&] { return counting(); }, 400);
  env.minutes = 0;
  double at = env.recorded();
  // The limit is read at checkpoints every 5 recorded seconds, so turning it to zero ends the
  // countdown within about 5.2 s.
  run_until([&] { return !counting(); }, at + 30);
  EXPECT_FALSE(counting());
  EXPECT_LE(env.recorded() - at, 5.2);
  run_until([] { return false; }, at + 600);
  EXPECT_EQ(env.stop_calls, 0);
  // Back above 0: watched again from the next checkpoint.
  env.minutes = 1;
  double from = env.recorded();
  double warned = run_until([&] { return counting(); }, from + 120);
  // A one-minute limit counts from the next checkpoint, so the warning comes within 60 + 5 s plus
  // slack.
  EXPECT_LE(warned - from, 65.5);
}

struct DeadlineCase {
  const char* name;
  TickEnv::StopOutcome outcome;
  int hints;
  std::size_t toasts;
};

class AtDeadline : public Tick, public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(AtDeadline, TheThreadEndsWhateverTheStopGives) {
  const auto c = GetParam();
  env.stop_outcome = c.outcome;
  env.minutes = 1;
  start();
  // A one-minute limit warns at 60 s and reaches the deadline at 120 s; running on to 600 shows
  // that the loop ended there.
  run_until([] { return false; }, 600);
  EXPECT_NEAR(env.recorded(), 120, 0.25);  // ended at the deadline
  EXPECT_EQ(env.stop_calls, 1);
  EXPECT_EQ(hints("auto_stopped_silence"), c.hints);
  EXPECT_EQ(env.stopped.size(), c.toasts);
}

// Only the stopped outcome emits the hint and the stopped toast; the other two end the loop
// without either.
INSTANTIATE_TEST_SUITE_P(Outcomes, AtDeadline,
                         ::testing::Values(DeadlineCase{"stopped", TickEnv::StopOutcome::Stopped, 1, 1},
                                           DeadlineCase{"not_ours", TickEnv::StopOutcome::NotOurs, 0, 0},
                                           DeadlineCase{"failed", TickEnv::StopOutcome::Failed, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tick, StopFlagEndsTheLoopWithinOneTick) {
  start();
  EXPECT_TRUE(step());
  stop->store(true);
  // The stop flag is read inside tick, so the next tick already returns false.
  EXPECT_FALSE(step());

  // A loop begun on a stop flag that is already set ends in begin and never ticks.
  TickLoop late(env, "x", stop, keep, StartedBy::Manual);
  EXPECT_FALSE(late.begin());  // already stopped: ends at once
}

struct QuietCase {
  const char* name;
  std::vector<std::pair<double, double>> levels;  // (until recorded second, mic dBFS)
  int hints;
};

class QuietMic : public Tick, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(QuietMic, OneHintAtMostForAMicQuietInTheFirstMinute) {
  const auto c = GetParam();
  // A zero limit turns off the silence stop, so the run reaches 300 s and only mic_quiet hints are
  // counted.
  env.minutes = 0;
  start();
  // Each pair holds the mic at its level until that recorded second is reached.
  for (auto [until, db] : c.levels) {
    env.mic = db;
    run_until([] { return false; }, until);
  }
  EXPECT_EQ(hints("mic_quiet"), c.hints);
}

// One loud moment at 20 to 20.2 s is enough to suppress the hint, and -50 counts as sound; sound
// that starts only after 61 s still leaves one hint.
INSTANTIATE_TEST_SUITE_P(
    Levels, QuietMic,
    ::testing::Values(QuietCase{"quiet_throughout", {{300, -70}}, 1},
                      QuietCase{"loud_once_in_the_first_minute", {{20, -70}, {20.2, -40}, {300, -70}}, 0},
                      QuietCase{"at_minus_50", {{300, -50}}, 0},
                      QuietCase{"loud_only_later", {{61, -70}, {300, -10}}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tick, ChecksOnTheDurationEveryFiveSeconds) {
  env.minutes = 0;
  start();
  // Checkpoints at 5, 10, ... 60 s give 11 or 12 entries, depending on where the last tick falls
  // against 60 s.
  run_until([] { return false; }, 60.05);
  ASSERT_GE(env.checkpoints.size(), 11u);
  ASSERT_LE(env.checkpoints.size(), 12u);
  for (std::size_t i = 0; i < env.checkpoints.size(); ++i)
    EXPECT_NEAR(env.checkpoints[i], 5.0 * (i + 1), 0.15) << i;
}

TEST_F(Tick, PayloadKeysInOrder) {
  env.mic = -12.5;
  env.sys = -30;
  start();
  step();
  std::vector<std::string> keys;
  // The payload is an ordered JSON object, so its items come out in insertion order.
  for (auto& [k, v] : env.last_tick.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "elapsedSeconds", "micDb", "systemDb", "autoStop"}));
  EXPECT_EQ(env.last_tick["state"], "recording");
  EXPECT_EQ(env.last_tick["micDb"], -12.5);
  EXPECT_EQ(env.last_tick["systemDb"], -30.0);
  EXPECT_TRUE(env.last_tick["autoStop"].is_null());
}

TEST(AutoStopNotice, Texts) {
  struct Row {
    bool enabled;
    double limit;
    AutoStopReason reason;
    const char* text;
  };
  // 90 s is 1.5 minutes and rounds up to 2. A disabled limit shows 0 minutes whatever the limit
  // passed, and the two-hour text ignores both.
  const Row rows[] = {
      {true, 300, AutoStopReason::Silence, "Zelqo hasn't heard anything for 5 minutes."},
      {true, 60, AutoStopReason::Silence, "Zelqo hasn't heard anything for 1 minute."},
      {true, 90, AutoStopReason::Silence, "Zelqo hasn't heard anything for 2 minutes."},  // half away from zero
      {false, 300, AutoStopReason::Silence, "Zelqo hasn't heard anything for 0 minutes."},
      {true, 300, AutoStopReason::MaxLength, "This recording has run for two hours."},
      {false, 0, AutoStopReason::MaxLength, "This recording has run for two hours."},
  };
  for (const auto& r : rows) EXPECT_EQ(auto_stop_notice(r.enabled, r.limit, r.reason), r.text);
  // The launch id puts a fixed prefix before the session id.
  EXPECT_EQ(still_recording_launch("abc"), "still-recording.abc");
}

}  // namespace

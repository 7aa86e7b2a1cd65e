// The recorder against a real sound server: tones into the virtual microphone and the default
// output, through start, pause, resume, stop, discard and finalisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <thread>

#include "capture/events.h"
#include "recorder/events.h"
#include "platform/codec.h"
#include "recorder/app_fixture.h"
#include "support/pulse_segments.h"
#include "support/pulse_suite.h"

using namespace zelqo_desktop_lib;
using namespace zelqo_desktop_lib::recorder;
using namespace zelqo_desktop_lib::recorder::test;
using zelqo::test::pactl;
using zelqo::test::manifest_lines;
using zelqo::test::segment_frequency;
using zelqo::test::TonePlayer;

namespace {

namespace fs = std::filesystem;

// The suite supplies daemon_, the sound server these tests run against, and use_default_devices;
// the helpers below drive the recorder through the same commands the pages call, then read back
// its events, its store and its clock.
class PulseRecorder : public zelqo::test::PulseSuite<RecorderApp> {
 protected:
  // The server is checked first, so a daemon that failed to come up reports its own error text
  // instead of a string of timeouts. The devices are reset before RecorderApp::SetUp, so the
  // application always starts against the script's defaults.
  void SetUp() override {
    ASSERT_TRUE(daemon_->ok()) << daemon_->error();
    // Every test starts from the script's defaults.
    ASSERT_NO_FATAL_FAILURE(use_default_devices());
    RecorderApp::SetUp();
  }

  // Wraps recorder_start with the options under "options". A refused start is recorded as a test
  // failure carrying the error's JSON, and an empty ojson is returned so the caller's own checks
  // fail too.
  ojson start(ojson options) {
    CommandArgs a;
    a.values = {{"options", options}};
    auto r = recorder_start(*app_, a);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().dump());
    return r.ok() ? r.value() : ojson();
  }
  // Resolves a session's folder through the store; it is only called for sessions that started.
  fs::path folder(const std::string& id) { return store().session_dir(id).value(); }
  // True once a single tick reported both levels above -50 dBFS at the same moment. A tick with
  // micDb -20 and systemDb -70 does not count, even if a later tick has the reverse.
  bool heard_both() {
    for (auto& t : events_named("recorder://tick"))
      if (t["micDb"].get<double>() > -50 && t["systemDb"].get<double>() > -50) return true;
    return false;
  }
  // Payloads that are not objects or carry no "code" are skipped instead of read, so events of
  // other shapes under the same name are harmless.
  bool has_event(const std::string& name, const std::string& code) {
    for (auto& e : events_named(name))
      if (e.is_object() && e.contains("code") && e["code"] == code) return true;
    return false;
  }
};

// One tone goes into the microphone feed and another into the default output. The recording runs
// about three seconds, then the test checks the stop's answer, the frozen clock, the tick rate,
// the pitch of each track's first segment and the finalised single mixed chunk.
TEST_F(PulseRecorder, RecordsBothTracksStopsAndFinalises) {
  // The two tones differ in pitch (1000 vs 440 Hz), sample rate (44100 vs 48000) and level, so
  // each measured segment can only have come from its own track.
  TonePlayer mic_tone(daemon_->env("ZELQO_TEST_MIC_FEED_SINK"), 1000.0, 0.5, 44100, 2);
  TonePlayer out_tone(daemon_->env("ZELQO_TEST_OUTPUT_SINK"), 440.0, 0.3, 48000, 2);
  ASSERT_TRUE(mic_tone.ok() && out_tone.ok());

  // Empty options record both tracks, as the manifest check below requires, and with no title the
  // snapshot's title is null.
  ojson snap = start(ojson::object());
  ASSERT_EQ(snap["state"], "recording");
  ASSERT_EQ(snap["startedBy"], "manual");
  ASSERT_TRUE(snap["title"].is_null());
  const std::string id = snap["sessionId"];
  EXPECT_TRUE(is_recording(*app_));
  EXPECT_EQ(store().load_session(id)->status, note::SessionStatus::Recording);
  // The dock is shown once on start. A stop later hides it with 1.8 recorded in dock_hides_, while
  // a discard hides it with 0.0.
  EXPECT_EQ(dock_shown_, 1);

  // The waits run in order: both levels heard, three seconds on the clock, then the live feed
  // reporting "unavailable". By that point exactly one draft event must have been sent.
  ASSERT_TRUE(wait_for([&] { return heard_both(); }, std::chrono::seconds(10))) << "both levels above -50 dBFS";
  ASSERT_TRUE(wait_for([this] { return elapsed_seconds(rs()) >= 3.0; }, std::chrono::seconds(10)));
  ASSERT_TRUE(wait_for([&] { return has_event("recorder://live", "unavailable"); }));
  EXPECT_EQ(events_named("recorder://draft").size(), 1u);

  CommandArgs none;
  auto stopped = recorder_stop(*app_, none);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(answer_value(stopped.value())["status"], "stopped");
  const double duration = answer_value(stopped.value())["durationSeconds"];
  // The lower bound is the three seconds waited for; the upper bound leaves room for the waits'
  // slack and the stop itself.
  EXPECT_GE(duration, 3.0);
  EXPECT_LT(duration, 6.0);
  EXPECT_FALSE(is_recording(*app_));
  EXPECT_EQ(dock_hides_, std::vector<double>{1.8});

  auto idle = recorder_status(*app_, none);
  EXPECT_EQ(idle.value()["state"], "idle");
  EXPECT_TRUE(idle.value()["sessionId"].is_null());
  // The clock stopped: it reads the same a moment later. It stops after the capture threads are
  // joined, a little after the duration was read, so the two differ by that join.
  const double frozen = idle.value()["elapsedSeconds"].get<double>();
  EXPECT_GE(frozen, duration);
  EXPECT_LT(frozen, duration + 1.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The comparison is exact on purpose: any clock movement after the stop, however small, fails
  // it.
  EXPECT_EQ(recorder_status(*app_, none).value()["elapsedSeconds"].get<double>(), frozen);

  // Ticks came about ten times a second.
  const auto ticks = events_named("recorder://tick").size();
  // With a duration of 3.5 s, the bounds are 21 ticks (six a second) and 37 ticks (35 plus 2). The
  // low floor tolerates late ticks; the +2 covers ticks at the edges.
  EXPECT_GE(ticks, static_cast<std::size_t>(duration * 6));
  EXPECT_LE(ticks, static_cast<std::size_t>(duration * 10) + 2);

  // Only the first file seen for each track is measured, because a track may be split into more
  // than one segment.
  auto lines = manifest_lines(folder(id));
  std::map<std::string, std::string> first_file;
  for (auto& l : lines)
    if (!first_file.count(l["track"])) first_file[l["track"]] = l["file"];
  ASSERT_TRUE(first_file.count("mic") && first_file.count("system")) << lines.size();
  // The allowed error is 15 Hz around 1000 Hz and 8 Hz around 440 Hz.
  EXPECT_NEAR(segment_frequency(folder(id), first_file["mic"]), 1000.0, 15.0);
  EXPECT_NEAR(segment_frequency(folder(id), first_file["system"]), 440.0, 8.0);

  // Finalisation runs after the stop has answered, so up to 60 s is allowed before this session,
  // and only it, appears in the queue.
  ASSERT_TRUE(wait_for([&] { return !queued().empty(); }, std::chrono::seconds(60)));
  EXPECT_EQ(queued(), std::vector<std::string>{id});
  auto ready = store().load_session(id);
  ASSERT_TRUE(ready.ok());
  EXPECT_EQ(ready->status, note::SessionStatus::Ready);
  // The finished session has one mixed chunk, chunk_000.m4a, stored under the session's mixed
  // folder.
  EXPECT_EQ(ready->chunks, std::vector<std::string>{"chunk_000.m4a"});
  EXPECT_TRUE(fs::exists(folder(id) / "mixed" / "chunk_000.m4a"));

  // Only the first state (recording) and the last (idle) are checked; the states in between may
  // vary.
  auto states = events_named("recorder://state");
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states.front()["state"], "recording");
  EXPECT_EQ(states.back()["state"], "idle");
}

// The title is trimmed, so "  Weekly  " is stored as "Weekly". A second start while recording is
// refused with already_recording and leaves no folder of its own.
TEST_F(PulseRecorder, MicrophoneOnlyWithATitleAndNoSecondStart) {
  TonePlayer mic_tone(daemon_->env("ZELQO_TEST_MIC_FEED_SINK"), 1000.0, 0.5, 44100, 2);
  ojson snap = start({{"captureSystem", false}, {"title", "  Weekly  "}});
  ASSERT_EQ(snap["title"], "Weekly");
  const std::string id = snap["sessionId"];
  EXPECT_EQ(store().load_session(id)->title, "Weekly");

  CommandArgs again;
  again.values = {{"options", ojson::object()}};
  auto second = recorder_start(*app_, again);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().dump(), R"({"code":"already_recording","message":"A recording is already running."})");
  // Counting directories under sessions shows that the refused start created nothing on disk.
  std::size_t folders = 0;
  for (auto& e : fs::directory_iterator(dir_ / "sessions")) folders += e.is_directory();
  EXPECT_EQ(folders, 1u);

  ASSERT_TRUE(wait_for([this] { return elapsed_seconds(rs()) >= 1.5; }, std::chrono::seconds(10)));
  CommandArgs none;
  ASSERT_TRUE(recorder_stop(*app_, none).ok());
  for (auto& l : manifest_lines(folder(id))) EXPECT_EQ(l["track"], "mic");
  // With captureSystem false, no system folder is created and no speaker_mode warning is sent,
  // whatever the output device is.
  EXPECT_FALSE(fs::exists(folder(id) / "system"));
  EXPECT_FALSE(has_event("recorder://event", "speaker_mode"));
}

// Pause and resume are each sent twice, and the repeat only answers with the current state. The
// clock must stand still for the whole 1.5 s pause.
TEST_F(PulseRecorder, PausedTimeIsNotRecorded) {
  TonePlayer mic_tone(daemon_->env("ZELQO_TEST_MIC_FEED_SINK"), 1000.0, 0.5, 44100, 2);
  start(ojson::object());
  CommandArgs none;
  ASSERT_TRUE(wait_for([this] { return elapsed_seconds(rs()) >= 1.0; }, std::chrono::seconds(10)));
  auto paused = recorder_pause(*app_, none);
  ASSERT_TRUE(paused.ok());
  EXPECT_EQ(paused.value()["state"], "paused");
  EXPECT_EQ(recorder_pause(*app_, none).value()["state"], "paused");  // again: nothing changes
  const double at_pause = elapsed_seconds(rs());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // The clock may move at most 10 ms over the 1.5 s pause.
  EXPECT_NEAR(elapsed_seconds(rs()), at_pause, 0.01);
  auto t = events_named("recorder://tick").back();
  EXPECT_EQ(t["state"], "paused");
  // Ticks keep coming during the pause but report the microphone at -160 dB instead of its real
  // level.
  EXPECT_EQ(t["micDb"], -160.0);

  auto resumed = recorder_resume(*app_, none);
  ASSERT_TRUE(resumed.ok());
  EXPECT_EQ(resumed.value()["state"], "recording");
  EXPECT_EQ(recorder_resume(*app_, none).value()["state"], "recording");
  ASSERT_TRUE(wait_for([&] { return elapsed_seconds(rs()) >= at_pause + 1.0; }, std::chrono::seconds(10)));
  auto stopped = recorder_stop(*app_, none);
  ASSERT_TRUE(stopped.ok());
  // About 1 s before the pause plus 1 s after it gives at least 2 s. Staying under 3 s shows the
  // 1.5 s pause was left out.
  const double d = answer_value(stopped.value())["durationSeconds"];
  EXPECT_GE(d, 2.0);
  EXPECT_LT(d, 3.0);  // the 1.5 s pause is not in it
}

TEST_F(PulseRecorder, DiscardOfTheRunningRecording) {
  ojson snap = start({{"captureSystem", false}});
  const std::string id = snap["sessionId"];
  ASSERT_TRUE(wait_for([this] { return elapsed_seconds(rs()) >= 0.5; }, std::chrono::seconds(10)));
  CommandArgs none;
  // A null sessionId makes the discard act on the running recording.
  none.values = {{"sessionId", nullptr}};
  auto r = recorder_discard(*app_, none);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(is_recording(*app_));
  EXPECT_FALSE(engine_running(rs().engine));
  EXPECT_FALSE(fs::exists(folder(id)));
  EXPECT_EQ(events_named("recorder://state").back()["state"], "idle");
  // The dock is hidden with 0.0, unlike the stop's 1.8. After 500 ms nothing has been queued, no
  // upload failure has been sent, and the folder has not come back.
  EXPECT_EQ(dock_hides_, std::vector<double>{0.0});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(events_named("upload://failed").empty());
  EXPECT_FALSE(fs::exists(folder(id)));  // no finalisation brought anything back
}

TEST_F(PulseRecorder, EventsQueuedAfterTheStopStillReachThePages) {
  start({{"captureSystem", false}});
  ASSERT_TRUE(wait_for([this] { return elapsed_seconds(rs()) >= 0.5; }, std::chrono::seconds(10)));
  CommandArgs none;
  ASSERT_TRUE(recorder_stop(*app_, none).ok());
  capture::push_capture_event(rs().engine.values.events, "warning", "late_writer", "finishing", {{"track", "mic"}});
  ASSERT_TRUE(wait_for([&] { return has_event("recorder://event", "late_writer"); }, std::chrono::seconds(5)));
  for (auto& e : events_named("recorder://event"))
    if (e["code"] == "late_writer") EXPECT_EQ(e["track"], "mic");
}

// A second microphone feed plays 2 kHz in mono at 48000 Hz. Switching the default source makes the
// recorder open a new segment, so the manifest has exactly two lines, the first at 1 kHz and the
// second at 2 kHz.
TEST_F(PulseRecorder, ANewDefaultMicrophoneStartsANewSegment) {
  TonePlayer tone1(daemon_->env("ZELQO_TEST_MIC_FEED_SINK"), 1000.0, 0.5, 44100, 2);
  TonePlayer tone2(daemon_->env("ZELQO_TEST_MIC2_FEED_SINK"), 2000.0, 0.5, 48000, 1);
  ojson snap = start({{"captureSystem", false}});
  const std::string id = snap["sessionId"];
  ASSERT_TRUE(wait_for([&] {
    for (auto& t : events_named("recorder://tick"))
      if (t["micDb"].get<double>() > -50) return true;
    return false;
  }, std::chrono::seconds(10)));
  ASSERT_TRUE(wait_for([this] { return elapsed_seconds(rs()) >= 1.5; }, std::chrono::seconds(10)));
  // The switch only happens after the first microphone has been heard and 1.5 s recorded, so the
  // first segment holds enough tone to measure.
  ASSERT_TRUE(pactl("set-default-source " + daemon_->env("ZELQO_TEST_MIC2_SOURCE")));
  ASSERT_TRUE(wait_for([&] { return has_event("recorder://event", "input_device_changed"); }, std::chrono::seconds(10)));
  const double changed = elapsed_seconds(rs());
  // The test keeps 1.5 s after the change event, so the second segment is long enough for its 2
  // kHz pitch to be measured.
  ASSERT_TRUE(wait_for([&] { return elapsed_seconds(rs()) >= changed + 1.5; }, std::chrono::seconds(10)));
  CommandArgs none;
  ASSERT_TRUE(recorder_stop(*app_, none).ok());
  auto lines = manifest_lines(folder(id));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NEAR(segment_frequency(folder(id), lines[0]["file"]), 1000.0, 15.0);
  EXPECT_NEAR(segment_frequency(folder(id), lines[1]["file"]), 2000.0, 30.0);
}

// The platform's capture with failures put in: a source whose start is refused or fails with a
// text, and the output's form factor as a case wants it. Everything else is the real capture.
class FailingBackend : public CaptureBackend {
 public:
  // A set optional makes that source's start return that error without touching the real capture.
  // speakers is returned as the output's form factor.
  struct Faults {
    std::optional<CaptureStartError> mic, system;
    bool speakers = false;
  };
  FailingBackend(std::shared_ptr<CaptureBackend> real, Faults faults) : real_(std::move(real)), faults_(std::move(faults)) {}

  zelqo::Result<std::unique_ptr<CaptureThread>, CaptureStartError> start(
      CaptureSource source, const capture::TrackWriterHandle& writer, capture::RecordingValues& values) override {
    // Mic maps to faults_.mic and every other source maps to faults_.system.
    const auto& fault = source == CaptureSource::Mic ? faults_.mic : faults_.system;
    if (fault) return zelqo::err(*fault);
    return real_->start(source, writer, values);
  }
  bool mic_consent_denied() override { return real_->mic_consent_denied(); }
  bool default_output_is_speakers() override { return faults_.speakers; }

 private:
  std::shared_ptr<CaptureBackend> real_;
  Faults faults_;
};

// Each case installs a FailingBackend through the recorder's hooks, clears the collected events
// and starts. Error cases check the refusal; the others record 1.5 s and then compare notices and
// manifest tracks.
TEST_F(PulseRecorder, CaptureFailuresAtStart) {
  using Kind = CaptureStartError::Kind;
  const CaptureStartError refused{Kind::AccessDenied, ""};
  const char* speaker_text = "Audio is playing through the PC's speakers; the microphone will also pick up the other side.";
  // A refused or failing system start falls back to microphone only, with the reason in the
  // notice. On speakers the recording warns with speaker_mode, unless system capture was turned
  // off. A refused microphone gives microphone_denied and a failing one engine_failed.
  struct Case {
    const char* name;
    ojson options;
    FailingBackend::Faults faults;
    const char* error;                  // the start's error code; "" when it records
    std::vector<std::pair<std::string, std::string>> notices;  // code and message reaching the pages
    std::vector<std::string> tracks;    // the tracks of the manifest
  } cases[] = {
      {"system refused", ojson::object(), {std::nullopt, refused, true}, "",
       {{"system_audio_unavailable", "access denied; recording microphone only"}}, {"mic"}},
      {"system fails", ojson::object(), {std::nullopt, CaptureStartError{Kind::Failed, "no monitor source"}, false}, "",
       {{"system_audio_unavailable", "no monitor source; recording microphone only"}}, {"mic"}},
      {"on speakers", ojson::object(), {std::nullopt, std::nullopt, true}, "", {{"speaker_mode", speaker_text}},
       {"mic", "system"}},
      {"on headphones", ojson::object(), {std::nullopt, std::nullopt, false}, "", {}, {"mic", "system"}},
      {"microphone only on speakers", {{"captureSystem", false}}, {std::nullopt, std::nullopt, true}, "", {}, {"mic"}},
      {"microphone refused", ojson::object(), {refused, std::nullopt, true}, "microphone_denied", {}, {}},
      {"microphone fails", ojson::object(), {CaptureStartError{Kind::Failed, "device busy"}, std::nullopt, true},
       "engine_failed", {}, {}},
  };
  // The tones play for every case, so any track that starts has sound in it.
  TonePlayer mic_tone(daemon_->env("ZELQO_TEST_MIC_FEED_SINK"), 1000.0, 0.5, 44100, 2);
  TonePlayer out_tone(daemon_->env("ZELQO_TEST_OUTPUT_SINK"), 440.0, 0.3, 48000, 2);
  ASSERT_TRUE(mic_tone.ok() && out_tone.ok());
  auto real = platform_capture_backend();
  // Returns 0 while the sessions folder does not exist yet.
  auto folders = [&] {
    std::size_t n = 0;
    if (fs::exists(dir_ / "sessions"))
      for (auto& e : fs::directory_iterator(dir_ / "sessions")) n += e.is_directory();
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The current hooks are copied and only capture is replaced, so the other hooks stay as the
    // fixture set them.
    auto hooks = rs().hooks();
    hooks.capture = std::make_shared<FailingBackend>(real, c.faults);
    rs().set_hooks(hooks);
    {
      // Clearing under mu_ keeps each case's comparison to the notices from its own start.
      std::lock_guard lock(mu_);
      events_.clear();
    }
    const std::size_t before = folders();
    CommandArgs a;
    a.values = {{"options", c.options}};
    auto r = recorder_start(*app_, a);

    if (*c.error) {
      ASSERT_FALSE(r.ok());
      // Only two error codes appear in the cases, so anything other than microphone_denied is
      // expected as EngineFailed.
      const auto code = std::string(c.error) == "microphone_denied" ? RecorderError::MicrophoneDenied
                                                                    : RecorderError::EngineFailed;
      EXPECT_EQ(r.error().dump(), json(recorder_error_json(code)).dump());
      EXPECT_FALSE(is_recording(*app_));
      EXPECT_FALSE(engine_running(rs().engine));
      EXPECT_EQ(folders(), before);
      // The capture's own reason stays queued for whoever drains next.
      auto left = drain_capture_events(rs().engine.values.events);
      ASSERT_EQ(left.notices.size(), 1u);
      EXPECT_EQ(left.notices[0]["code"], "mic_failed");
      // Both error cases set a microphone fault, so faults.mic holds a value here. AccessDenied
      // carries an empty text, so the notice uses kMicRefusedMessage; Failed passes its own text
      // through, for example "device busy".
      EXPECT_EQ(left.notices[0]["message"], c.faults.mic->kind == Kind::AccessDenied
                                                ? std::string(kMicRefusedMessage)
                                                : c.faults.mic->message);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().dump();
    const std::string id = r.value()["sessionId"];
    ASSERT_TRUE(wait_for([this] { return elapsed_seconds(rs()) >= 1.5; }, std::chrono::seconds(10)));
    // Each expected notice is awaited before the stop, so a late notice still falls into the
    // comparison below.
    for (const auto& [code, message] : c.notices)
      EXPECT_TRUE(wait_for([&] { return has_event("recorder://event", code); }, std::chrono::seconds(5))) << code;
    ASSERT_TRUE(recorder_stop(*app_, CommandArgs{}).ok());

    // Only warnings and errors are compared, in arrival order, and a missing message reads as "".
    std::vector<std::pair<std::string, std::string>> notices;
    for (auto& e : events_named("recorder://event"))
      if (e["type"] == "warning" || e["type"] == "error") notices.emplace_back(e["code"].get<std::string>(), e.value("message", ""));
    EXPECT_EQ(notices, c.notices);
    // The tracks are compared as a set, so segment order and repeats do not matter.
    std::set<std::string> tracks;
    for (auto& l : manifest_lines(folder(id))) tracks.insert(l["track"].get<std::string>());
    EXPECT_EQ(tracks, std::set<std::string>(c.tracks.begin(), c.tracks.end()));
  }
}

// Two applications in one process each own their recorder: both record at once, and the pause,
// capture events and stop of one leave the other's recording as it was.
TEST_F(PulseRecorder, TwoApplicationsRecordIndependently) {
  TonePlayer mic_tone(daemon_->env("ZELQO_TEST_MIC_FEED_SINK"), 1000.0, 0.5, 44100, 2);
  ASSERT_TRUE(mic_tone.ok());
  // The second application's host writes to a temporary file. It gets its own RecorderState, whose
  // sessions go to other-sessions.
  std::FILE* sink = std::tmpfile();
  auto other = std::make_unique<zelqo::App>(std::make_unique<zelqo::HeadlessHost>(nullptr, sink));
  other->manage(std::make_shared<RecorderState>());
  auto& ors = other->state<RecorderState>();
  ASSERT_NE(&ors, &rs());
  RecorderHooks h;
  h.sessions_folder = dir_ / "other-sessions";
  ors.set_hooks(h);
  std::mutex seen_mu;
  std::vector<std::string> other_codes;
  // The listener may run on another thread, so other_codes is only touched under seen_mu.
  other->listen("recorder://event", [&](const ojson& p) {
    std::lock_guard lock(seen_mu);
    if (p.is_object() && p.contains("code")) other_codes.push_back(p["code"]);
  });
  auto other_saw = [&](const std::string& code) {
    std::lock_guard lock(seen_mu);
    return std::find(other_codes.begin(), other_codes.end(), code) != other_codes.end();
  };

  const std::string a = start({{"captureSystem", false}})["sessionId"];
  auto b_start = recorder_start(*other, args({{"options", {{"captureSystem", false}}}}));
  ASSERT_TRUE(b_start.ok()) << "a shared engine would refuse the second start: " << b_start.error().dump();
  const std::string b = b_start.value()["sessionId"];
  ASSERT_NE(a, b);
  ASSERT_TRUE(wait_for([&] { return elapsed_seconds(rs()) >= 1.0 && elapsed_seconds(ors) >= 1.0; },
                       std::chrono::seconds(10)));

  CommandArgs none;
  // While A is paused for a second, A's clock moves at most 10 ms and B's clock advances by more
  // than 0.5 s.
  ASSERT_EQ(recorder_pause(*app_, none).value()["state"], "paused");
  const double a_paused = elapsed_seconds(rs());
  const double b_before = elapsed_seconds(ors);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_NEAR(elapsed_seconds(rs()), a_paused, 0.01);
  EXPECT_GT(elapsed_seconds(ors), b_before + 0.5);
  EXPECT_EQ(recorder_status(*app_, none).value()["state"], "paused");
  EXPECT_EQ(recorder_status(*other, none).value()["state"], "recording");

  // An event pushed into B's queue reaches B's listener and never A's events.
  capture::push_capture_event(ors.engine.values.events, "warning", "only_other", "x");
  ASSERT_TRUE(wait_for([&] { return other_saw("only_other"); }, std::chrono::seconds(5)));
  EXPECT_FALSE(has_event("recorder://event", "only_other"));

  // Stopping B leaves A's engine running and still in the paused phase.
  ASSERT_TRUE(recorder_stop(*other, none).ok());
  EXPECT_FALSE(engine_running(ors.engine));
  EXPECT_TRUE(engine_running(rs().engine));
  EXPECT_EQ(capture::phase_name(rs().engine.values.phase), "paused");
  EXPECT_TRUE(is_recording(*app_));
  ASSERT_EQ(recorder_resume(*app_, none).value()["state"], "recording");
  ASSERT_TRUE(wait_for([&] { return elapsed_seconds(rs()) >= a_paused + 0.5; }, std::chrono::seconds(10)));
  auto a_stop = recorder_stop(*app_, none);
  ASSERT_TRUE(a_stop.ok());
  const double a_duration = answer_value(a_stop.value())["durationSeconds"];
  // At least 0.5 s was recorded after the resume. Had the one-second pause been counted, the
  // duration would be at least a_paused + 1.5, so the 1.4 bound rules that out.
  EXPECT_GE(a_duration, a_paused + 0.5);
  EXPECT_LT(a_duration, a_paused + 1.4) << "the second of pause is not in it";

  EXPECT_FALSE(store().load_session(b).ok()) << "each recorder keeps its own store";
  // B's session exists only in other-sessions, and after its stop its status is no longer
  // Recording.
  auto b_record = note::SessionStore(dir_ / "other-sessions").load_session(b);
  ASSERT_TRUE(b_record.ok());
  EXPECT_NE(b_record->status, note::SessionStatus::Recording);

  // The application is destroyed before the file its host writes to is closed.
  other.reset();
  std::fclose(sink);
}

// Last: it takes the server away.
TEST_F(PulseRecorder, ZNoServerNoRecording) {
  // A resume that cannot reopen the microphone stays paused, with the clock paused.
  start({{"captureSystem", false}});
  ASSERT_TRUE(wait_for([this] { return elapsed_seconds(rs()) >= 0.5; }, std::chrono::seconds(10)));
  CommandArgs none;
  ASSERT_EQ(recorder_pause(*app_, none).value()["state"], "paused");
  // The queue is drained after the kill, so the mic_failed awaited below comes from the failed
  // resume and not from events already queued.
  daemon_->kill_server();
  (void)drain_capture_events(rs().engine.values.events);
  const double at_pause = elapsed_seconds(rs());
  // The resume still answers ok but stays paused, and the clock does not move during the 300 ms
  // that follow.
  auto resumed = recorder_resume(*app_, none);
  ASSERT_TRUE(resumed.ok()) << resumed.error().dump();
  EXPECT_EQ(resumed.value()["state"], "paused");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_NEAR(elapsed_seconds(rs()), at_pause, 0.01);
  ASSERT_TRUE(wait_for([&] { return has_event("recorder://event", "mic_failed"); }, std::chrono::seconds(5)));
  auto stopped = recorder_stop(*app_, none);
  ASSERT_TRUE(stopped.ok());
  // The stop's duration equals the paused clock within 10 ms, since nothing was recorded after the
  // pause.
  EXPECT_NEAR(answer_value(stopped.value())["durationSeconds"].get<double>(), at_pause, 0.01);
  // Folders are counted only after finalisation is done, whether it queued the session or failed
  // to upload it.
  ASSERT_TRUE(wait_for([&] { return !queued().empty() || !events_named("upload://failed").empty(); },
                       std::chrono::seconds(60)));  // its finalisation is done with the folder
  auto folders = [&] {
    std::size_t n = 0;
    if (fs::exists(dir_ / "sessions"))
      for (auto& e : fs::directory_iterator(dir_ / "sessions")) n += e.is_directory();
    return n;
  };
  const std::size_t before = folders();

  // And with no server a start fails and leaves nothing behind.
  CommandArgs a;
  a.values = {{"options", ojson::object()}};
  // Without a server the start fails with engine_failed. It leaves no new folder and returns the
  // phase to idle, and its mic_failed error stays queued.
  auto r = recorder_start(*app_, a);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()["code"], "engine_failed");
  EXPECT_FALSE(is_recording(*app_));
  EXPECT_FALSE(engine_running(rs().engine));
  EXPECT_EQ(folders(), before);  // the folder of the failed start is gone
  EXPECT_EQ(capture::phase_name(rs().engine.values.phase), "idle");
  // The failure stays queued for whoever drains next.
  auto left = drain_capture_events(rs().engine.values.events);
  ASSERT_EQ(left.notices.size(), 1u);
  EXPECT_EQ(left.notices[0]["code"], "mic_failed");
  EXPECT_EQ(left.notices[0]["type"], "error");
}

}  // namespace

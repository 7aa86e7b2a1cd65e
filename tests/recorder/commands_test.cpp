// The recorder commands' answers and errors that need no running capture.
#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <optional>
#include <thread>

#include "capture/clock.h"
#include "capture/events.h"
#include "codec/audio_helpers.h"
#include "framework_core/log.h"
#include "meeting_state/meeting_state.h"
#include "recorder/tick.h"
#include "recorder/events.h"
#include "recorder/app_fixture.h"
#include "support/headless_client.h"

using namespace zelqo_desktop_lib;
using namespace zelqo_desktop_lib::recorder;
using namespace zelqo_desktop_lib::recorder::test;

namespace {

// Four distinct ids in the form the store accepts, used as session ids throughout this file.
const std::string kA = "0b7f1a52-3c1e-4d7a-9a57-1f1e0c9d2a11";
const std::string kB = "1c8e2b63-4d2f-4e8b-8b68-2e2f1d0e3b22";
const std::string kC = "2d9f3c74-5e3a-4f9c-9c79-3f3a2e1f4c33";
const std::string kD = "3ea04d85-6f4b-409d-8d8a-4a4b3f2a5d44";

using Body = CommandResult (*)(zelqo::App&, const CommandArgs&);

class Commands : public RecorderApp {};

// With no recording, each of the five commands fails with the same error text, whatever sessionId
// is passed.
TEST_F(Commands, NothingRunning) {
  const std::string not_recording = R"({"code":"not_recording","message":"Nothing is being recorded."})";
  const std::pair<const char*, Body> bodies[] = {
      {"recorder_pause", recorder_pause},     {"recorder_resume", recorder_resume},
      {"recorder_stop", recorder_stop},       {"recorder_keep_recording", recorder_keep_recording},
      {"recorder_discard", recorder_discard},
  };
  // Each body is paired with its name so that a failing assertion names the command.
  for (auto [name, body] : bodies) {
    auto r = body(*app_, args({{"sessionId", nullptr}}));
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().dump(), not_recording) << name;
  }
  // Status answers idle with null fields and, as a read, emits no state event.
  auto st = recorder_status(*app_, args());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st.value()["state"], "idle");
  EXPECT_TRUE(st.value()["sessionId"].is_null());
  EXPECT_TRUE(st.value()["title"].is_null());
  EXPECT_TRUE(st.value()["startedBy"].is_null());
  EXPECT_TRUE(events_named("recorder://state").empty());  // status emits nothing
  // An empty live transcript is answered as an empty JSON array.
  auto lt = recorder_live_transcript(*app_, args());
  ASSERT_TRUE(lt.ok());
  EXPECT_EQ(lt.value().dump(), "[]");
}

TEST_F(Commands, KeepRecordingSetsTheFlagOfTheRunningRecording) {
  // The recording is copied into the state, yet a sees the flag set through that copy, so keep is
  // shared between copies.
  ActiveRecording a;
  a.session_id = kA;
  rs().running = a;
  ASSERT_TRUE(recorder_keep_recording(*app_, args()).ok());
  EXPECT_TRUE(a.keep->load());
  // Cleared here so that TearDown finds nothing running.
  rs().running.reset();
}

// A stored recording is discarded: its folder is removed, one state event is emitted and the dock
// is hidden with a delay of 0.
TEST_F(Commands, DiscardOfAStoredRecording) {
  stored(kA, note::SessionStatus::Interrupted, "2026-01-01T00:00:00Z");
  auto r = recorder_discard(*app_, args({{"sessionId", kA}}));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().is_null());
  EXPECT_FALSE(std::filesystem::exists(store().session_dir(kA).value()));
  EXPECT_EQ(events_named("recorder://state").size(), 1u);
  EXPECT_EQ(dock_hides_, std::vector<double>{0.0});

  // A folder that is not there is no error; an id that is not one is.
  EXPECT_TRUE(recorder_discard(*app_, args({{"sessionId", kB}})).ok());
  // An id that is shaped like a path is refused as a storage error rather than ignored.
  auto bad = recorder_discard(*app_, args({{"sessionId", "../x"}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error()["code"], "storage");
}

// Discarding kB while kA runs must neither stop kA nor touch its record.
TEST_F(Commands, DiscardOfAnotherRecordingLeavesTheRunningOneAlone) {
  stored(kA, note::SessionStatus::Recording, "2026-01-01T00:00:00Z");
  stored(kB, note::SessionStatus::Failed, "2026-01-01T00:00:00Z");
  ActiveRecording a;
  a.session_id = kA;
  rs().running = a;
  ASSERT_TRUE(recorder_discard(*app_, args({{"sessionId", kB}})).ok());
  EXPECT_TRUE(rs().running.has_value());
  EXPECT_FALSE(a.stop->load());
  EXPECT_TRUE(store().load_session(kA).ok());
  EXPECT_FALSE(store().load_session(kB).ok());
  rs().running.reset();
}

struct ResolveCase {
  const char* name;
  note::SessionStatus status;
  // When true, the stored record lists one chunk.
  bool chunks;
  const char* action;
  const char* error;                      // "" for success
  // The status expected on disk right after the call.
  std::optional<note::SessionStatus> now;  // status stored right after; none: folder gone
  // Whether the upload hook must have received the id.
  bool queued;
};

// Runs once for each ResolveCase listed under INSTANTIATE_TEST_SUITE_P below.
class Resolve : public RecorderApp, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(Resolve, Actions) {
  const auto c = GetParam();
  std::vector<std::string> chunks;
  if (c.chunks) chunks = {"chunk_000.m4a"};
  stored(kA, c.status, "2026-01-01T00:00:00Z", chunks);
  auto r = recorder_resolve(*app_, args({{"sessionId", kA}, {"action", c.action}}));
  // A non-empty error string means the call must fail with that code.
  if (*c.error) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error()["code"], c.error);
  } else {
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value().is_null());
  }
  auto now = store().load_session(kA);
  // nullopt means the record's folder must be gone.
  if (!c.now) {
    EXPECT_FALSE(now.ok());
    return;
  }
  ASSERT_TRUE(now.ok());
  // A record that already has a chunk goes straight to ready and is queued for upload; last_error
  // keeps the value written by stored().
  if (c.queued) {
    EXPECT_EQ(now->status, *c.now);
    EXPECT_EQ(queued(), std::vector<std::string>{kA});
    EXPECT_EQ(now->last_error, "earlier");  // only the status changes
  } else if (*c.now == note::SessionStatus::Stopped) {
    // Finalisation started: a recording without segments ends "failed", announced.
    ASSERT_TRUE(wait_for([&] { return !events_named("upload://failed").empty(); }));
    EXPECT_EQ(store().load_session(kA)->status, note::SessionStatus::Failed);
    EXPECT_TRUE(queued().empty());
  } else {
    EXPECT_EQ(now->status, *c.now);
    EXPECT_TRUE(queued().empty());
  }
}

// Case by case: upload with no chunks stops the record and finalises it, which fails for lack of
// segments. Upload with a chunk is marked ready and queued. Discard removes the folder. The
// unknown action "retry" is not_found and leaves the record as it was.
INSTANTIATE_TEST_SUITE_P(
    Cases, Resolve,
    ::testing::Values(
        ResolveCase{"upload_without_chunks", note::SessionStatus::Interrupted, false, "upload", "",
                    note::SessionStatus::Stopped, false},
        ResolveCase{"upload_with_chunks", note::SessionStatus::Failed, true, "upload", "", note::SessionStatus::Ready,
                    true},
        ResolveCase{"discard", note::SessionStatus::Failed, true, "discard", "", std::nullopt, false},
        ResolveCase{"other_action", note::SessionStatus::Interrupted, false, "retry", "not_found",
                    note::SessionStatus::Interrupted, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Commands, AFinalisationWhoseReadyRecordCannotBeSavedIsReportedAsAFailure) {
  stored(kA, note::SessionStatus::Stopped, "2026-01-01T00:00:00Z");
  const auto folder = store().session_dir(kA).value();
  zelqo::test::audio::write_m4a(folder / "mic" / "000001.m4a", zelqo::test::audio::tone(48'000, 440, -20));
  zelqo::test::write_file(folder / "segments.jsonl",
                          R"({"track":"mic","index":1,"file":"mic/000001.m4a","offset_ms":0,"duration_ms":1000,)"
                          R"("sample_rate":48000,"frames":48000})"
                          "\n");
  // The record still loads, but no new one can be written beside it.
  std::filesystem::create_directories(folder / "session.json.tmp");
  // Logging goes under the temporary folder and is shut down before the file is read.
  zelqo::log::init({dir_ / "logs"});
  spawn_finalize(*app_, kA);
  // spawn_finalize returns before finalising ends, so the test waits for the failure event.
  ASSERT_TRUE(wait_for([&] { return !events_named("upload://failed").empty(); }));
  zelqo::log::shutdown();
  // The event carries a fixed message and retrying false.
  EXPECT_EQ(events_named("upload://failed")[0].dump(),
            R"({"sessionId":")" + kA + R"(","message":"The recording's files could not be saved.","retrying":false})");
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(store().load_session(kA)->status, note::SessionStatus::Stopped);  // finalised again at the next start
  const std::string log = zelqo::test::read_file(dir_ / "logs" / "Zelqo.log");
  EXPECT_NE(log.find("[ERROR] recording " + kA + " could not be finalised: its record could not be saved ("),
            std::string::npos)
      << log;
  // The success line must be absent, since the chunk was never recorded.
  EXPECT_EQ(log.find("finalised: 1 chunk"), std::string::npos) << log;
}

// Resolve refuses the running recording and leaves its record on disk. Both an unknown well-formed
// id and a malformed id are not_found.
TEST_F(Commands, ResolveRefusals) {
  ActiveRecording a;
  a.session_id = kA;
  rs().running = a;
  stored(kA, note::SessionStatus::Recording, "2026-01-01T00:00:00Z");
  auto running = recorder_resolve(*app_, args({{"sessionId", kA}, {"action", "discard"}}));
  ASSERT_FALSE(running.ok());
  EXPECT_EQ(running.error().dump(), R"({"code":"already_recording","message":"A recording is already running."})");
  EXPECT_TRUE(store().load_session(kA).ok());
  rs().running.reset();
  for (const char* id : {"9ea04d85-6f4b-409d-8d8a-4a4b3f2a5d44", "not-an-id"}) {
    auto r = recorder_resolve(*app_, args({{"sessionId", id}, {"action", "upload"}}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error()["code"], "not_found") << id;
  }
}

// Uploaded kB and running kD are left out. The rest are sorted by startedAt: kC (February) comes
// before kA (March).
TEST_F(Commands, SessionsOldestFirstWithoutUploadedOrRunning) {
  stored(kA, note::SessionStatus::Failed, "2026-03-01T00:00:00Z");
  stored(kB, note::SessionStatus::Uploaded, "2026-01-01T00:00:00Z");
  stored(kC, note::SessionStatus::Interrupted, "2026-02-01T00:00:00Z");
  stored(kD, note::SessionStatus::Recording, "2026-04-01T00:00:00Z");
  ActiveRecording a;
  a.session_id = kD;
  rs().running = a;
  auto r = recorder_sessions(*app_, args());
  rs().running.reset();
  ASSERT_TRUE(r.ok());
  // The answer is reparsed as the page would see it.
  const ojson listed = answer_value(r.value());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], kC);
  EXPECT_EQ(listed[1]["id"], kA);
  // The answer's text is the records' own texts joined into an array.
  EXPECT_EQ(zelqo::dump_json(r.value()), "[" + note::session_json(*store().load_session(kC)) + "," +
                                             note::session_json(*store().load_session(kA)) + "]");
}

// The pages get the record's own compact text: the JSON library would write 0.00001 as 1e-05.
TEST_F(Commands, StopAndSessionsAnswerTheRecordsOwnText) {
  // handle_line feeds a request line as a page sends it; the answer lands in sink_.
  auto& host = static_cast<zelqo::HeadlessHost&>(app_->host());
  auto answer_line = [this](int id) { return zelqo::test::answer_line_in(sink_, id); };

  note::Session tiny = stored(kA, note::SessionStatus::Failed, "2026-01-01T00:00:00Z");
  // The duration is changed after stored() and written again, so the file holds 0.00001.
  tiny.duration_seconds = 0.00001;
  ASSERT_TRUE(note::write_session_file(store().session_dir(kA).value(), tiny).ok());
  host.handle_line(*app_, R"({"id":1,"cmd":"recorder_sessions"})");
  auto listed = answer_line(1);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, R"({"id":1,"ok":[)" + note::session_json(tiny) + "]}");
  EXPECT_NE(listed->find(R"("durationSeconds":0.00001,)"), std::string::npos) << *listed;

  // A recording whose clock ran from 0 to 0.00001 s is stopped with that duration.
  note::Session expected = stored(kB, note::SessionStatus::Recording, "2026-01-02T00:00:00Z");
  ActiveRecording a;
  a.session_id = kB;
  rs().running = a;
  // The clock runs from 0 to 0.00001 s, so the stop must report exactly 0.00001.
  capture::recording_clock_reset(rs().engine.values.clock, 0.0);
  capture::clock_stop(rs().engine.values.clock, 0.00001);
  host.handle_line(*app_, R"({"id":2,"cmd":"recorder_stop"})");
  auto stopped = answer_line(2);
  ASSERT_TRUE(stopped);
  // The expected answer is the stored record with only status and duration changed.
  expected.status = note::SessionStatus::Stopped;
  expected.duration_seconds = 0.00001;
  EXPECT_EQ(*stopped, R"({"id":2,"ok":)" + note::session_json(expected) + "}");
  EXPECT_NE(stopped->find(R"("status":"stopped","startedAt":"2026-01-02T00:00:00Z","durationSeconds":0.00001,)"),
            std::string::npos)
      << *stopped;
}

TEST_F(Commands, ForwardingKeepsTheLiveTranscript) {
  capture::CaptureEventQueue q;
  // Two items for the same track and segment: only the later one, "b", is kept. The item with no
  // track or segment is sent but not kept.
  capture::push_capture_event(q, "transcript", "text", std::nullopt, {{"track", "mic"}, {"segment", 1}, {"text", "a"}});
  capture::push_capture_event(q, "transcript", "text", std::nullopt, {{"track", "mic"}, {"segment", 1}, {"text", "b"}});
  capture::push_capture_event(q, "transcript", "text", std::nullopt, {{"text", "keyless"}});
  capture::push_capture_event(q, "warning", "speaker_mode", "loud");
  // Events are drained from the queue, then forwarded in one call.
  forward_capture_events(*app_, drain_capture_events(q));
  auto lt = recorder_live_transcript(*app_, args());
  ASSERT_TRUE(lt.ok());
  ASSERT_EQ(lt.value().size(), 1u);
  EXPECT_EQ(lt.value()[0]["text"], "b");
  auto tr = events_named("recorder://transcript");
  ASSERT_EQ(tr.size(), 1u);
  EXPECT_EQ(tr[0].size(), 3u);  // every item is sent, kept or not
  auto ev = events_named("recorder://event");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["code"], "speaker_mode");
  EXPECT_EQ(ev[0]["message"], "loud");
}

// Through the dispatcher: the bodies are wired and the framework's refusals come first.
class Dispatched : public RecorderApp {
 protected:
  // The call is sent as it would come from the "main" window. The resolver stores the answer and
  // wakes the waiter; after 10 s without an answer the result is (false, "no answer").
  std::pair<bool, json> call(const std::string& cmd, json a) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::pair<bool, json>> answer;
    zelqo::InvokeCall c{cmd, std::move(a), std::nullopt, "main", true,
                        zelqo::Resolver(
                            [&](bool ok, const json& v) {
                              std::lock_guard lock(m);
                              answer = {ok, v};
                              cv.notify_all();
                            },
                            cmd)};
    app_->handle_invoke(std::move(c));
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return answer.has_value(); });
    return answer.value_or(std::make_pair(false, json("no answer")));
  }
};

// Missing and mistyped arguments are refused by the framework with its own text, before the
// command body runs.
TEST_F(Dispatched, AnswersAndRefusals) {
  auto st = call("recorder_status", json::object());
  EXPECT_TRUE(st.first);
  EXPECT_EQ(st.second["state"], "idle");
  auto stop = call("recorder_stop", json::object());
  EXPECT_FALSE(stop.first);
  EXPECT_EQ(stop.second["code"], "not_recording");
  auto no_action = call("recorder_resolve", {{"sessionId", kA}});
  EXPECT_FALSE(no_action.first);
  EXPECT_EQ(no_action.second, "invalid args `action` for command `recorder_resolve`: command recorder_resolve missing required key action");
  auto bad_title = call("recorder_start", {{"options", {{"title", 5}}}});
  EXPECT_FALSE(bad_title.first);
  EXPECT_EQ(bad_title.second, "invalid args `options` for command `recorder_start`: invalid type: integer `5`, expected a string");
  auto sessions = call("recorder_sessions", json::object());
  EXPECT_TRUE(sessions.first);
  EXPECT_EQ(sessions.second.dump(), "[]");
}

}  // namespace

namespace {

class AppGlue : public RecorderApp {
 protected:
  // The toast hook records launch, title and body and reports success.
  void customize(RecorderHooks& h) override {
    h.show_toast = [this](const std::string& launch, const std::string& title, const std::string& body) {
      std::lock_guard lock(mu_);
      toasts_.push_back({launch, title, body});
      cv_.notify_all();
      return true;
    };
  }
  std::vector<std::vector<std::string>> toasts() {
    std::lock_guard lock(mu_);
    return toasts_;
  }
  std::vector<std::vector<std::string>> toasts_;
};

// Both toasts use the launch "still-recording." plus the id, and add their own sentence to the
// given text.
TEST_F(AppGlue, TickEnvToastsCheckpointAndStopGuard) {
  auto s = stored(kA, note::SessionStatus::Recording, "2026-01-01T00:00:00Z");
  // A title is set so the test can show that a checkpoint leaves it alone.
  ASSERT_TRUE(store().update_session(kA, [](note::Session& r) {
    r.title = "Kept";
    return true;
  }).ok());
  auto env = make_app_tick_env(*app_, kA);

  env->warning_toast("Zelqo hasn't heard anything for 5 minutes.");
  ASSERT_TRUE(wait_for([&] { return !toasts().empty(); }));
  EXPECT_EQ(toasts()[0], (std::vector<std::string>{
                             "still-recording." + kA, "Still recording?",
                             "Zelqo hasn't heard anything for 5 minutes. Zelqo stops it in a minute. Open Zelqo to keep "
                             "recording."}));
  env->stopped_toast("This recording has run for two hours.");
  ASSERT_EQ(toasts().size(), 2u);
  EXPECT_EQ(toasts()[1], (std::vector<std::string>{"still-recording." + kA, "Recording stopped",
                                                   "This recording has run for two hours. Your notes are on the way."}));

  // A checkpoint writes the duration, here 12.5, straight to the stored record.
  env->checkpoint(12.5);
  auto rec = store().load_session(kA);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->duration_seconds, 12.5);
  EXPECT_EQ(rec->title, "Kept");  // the checkpoint changes only the duration

  // At the deadline, only the thread's own recording is stopped.
  std::string error;
  // NotOurs both with nothing running and with kB running; the other recording is left in place.
  EXPECT_EQ(env->stop_recording(error), TickEnv::StopOutcome::NotOurs);
  ActiveRecording other;
  other.session_id = kB;
  rs().running = other;
  EXPECT_EQ(env->stop_recording(error), TickEnv::StopOutcome::NotOurs);
  EXPECT_TRUE(rs().running.has_value());
  rs().running.reset();
}

// A page's draft edit and the tick loop's duration checkpoint on the running recording at the
// same moment, again and again. Each writes one field of the same `session.json`; a writer that
// loaded the record before the other saved it, and saved outside the one serialised cycle,
// would put the other's old value back.
TEST_F(AppGlue, ADraftEditAndATickCheckpointAtOnceKeepBothChanges) {
  stored(kA, note::SessionStatus::Recording, "2026-01-01T00:00:00Z");
  ActiveRecording running;
  running.session_id = kA;
  rs().running = running;
  auto env = make_app_tick_env(*app_, kA);
  constexpr int kRounds = 150;
  int lost_notes = 0, lost_durations = 0;
  for (int i = 1; i <= kRounds; ++i) {
    const std::string notes = "notes " + std::to_string(i);
    // The latch releases both threads together, so the edit and the checkpoint overlap as closely
    // as possible.
    std::latch start(2);
    std::optional<CommandResult> edited;
    std::thread page([&] {
      CommandArgs a = args({{"draft", {{"userNotes", notes}}}});
      // The edit comes from the dock window, as a page's edit would.
      a.window = "dock";
      start.arrive_and_wait();
      edited = recorder_set_draft(*app_, a);
    });
    std::thread tick([&] {
      start.arrive_and_wait();
      env->checkpoint(i);
    });
    page.join();
    tick.join();
    ASSERT_TRUE(edited && edited->ok()) << (edited ? edited->error().dump() : "no answer");
    auto rec = store().load_session(kA);
    // The record must load every round; a half-written file would fail here.
    ASSERT_TRUE(rec.ok()) << "round " << i << ": " << rec.error().message;
    if (rec->user_notes != notes) ++lost_notes;
    if (rec->duration_seconds != i) ++lost_durations;
  }
  EXPECT_EQ(lost_notes, 0) << "draft edits undone by a checkpoint";
  EXPECT_EQ(lost_durations, 0) << "checkpoints undone by a draft edit";
  // Each edit emits exactly one draft event.
  EXPECT_EQ(events_named("recorder://draft").size(), static_cast<std::size_t>(kRounds));
  rs().running.reset();
}

TEST_F(AppGlue, SilenceLimitFromTheMeetingSettings) {
  // Without MeetingState the limit is 5 minutes; once it is managed, its setting is returned as
  // is, 0 included.
  EXPECT_EQ(silence_stop_minutes(*app_), 5u);  // detection not registered
  auto ms = std::make_shared<meeting_detector::MeetingState>();
  app_->manage(ms);
  for (std::uint32_t minutes : {0u, 5u, 60u}) {
    {
      // The setting is written under the state's own mutex.
      std::lock_guard lock(ms->mu);
      ms->inner.settings.silence_stop_minutes = minutes;
    }
    EXPECT_EQ(silence_stop_minutes(*app_), minutes);
  }
  // A start wakes the detector: the signal waits for it.
  wake_meeting_detector(*app_);
  // A zero-length wait succeeds only if the wake signal is already set.
  EXPECT_TRUE(ms->wake.wait_for(std::chrono::milliseconds(0)));
}

}  // namespace

// The recorder's fixed texts and rules that need no running capture: errors, snapshot bytes,
// titles, the recording clock as the recorder uses it, the drain and the live transcript.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "capture/clock.h"
#include "capture/events.h"
#include "recorder/draft.h"
#include "recorder/engine.h"
#include "support/temp_dir.h"
#include "recorder/errors.h"
#include "recorder/events.h"
#include "recorder/recorder.h"

using namespace zelqo_desktop_lib;
using namespace zelqo_desktop_lib::recorder;
using nlohmann::json;

namespace {

// Checks recorder rules that need no live capture by comparing exact outputs against fixed
// expectations: error JSON and engine-error mapping, snapshot serialisation, title cleaning, the
// pause-aware recording clock, the bounded event queue and its drain, transcript keys and merging,
// draft payloads and the calendar-event depth limit, and the engine's refusal to start over
// earlier files. Most tests are tables where each row pairs an input with the exact text or value
// expected. Because whole dumps are compared, a change to key order, wording or number format
// fails here. The tests share no state, and only the last one touches the file system, through a
// temporary directory.
TEST(RecorderErrors, JsonOfEveryCode) {
  const std::pair<RecorderError, const char*> rows[] = {
      {RecorderError::AlreadyRecording, R"({"code":"already_recording","message":"A recording is already running."})"},
      {RecorderError::NotRecording, R"({"code":"not_recording","message":"Nothing is being recorded."})"},
      {RecorderError::MicrophoneDenied,
       "{\"code\":\"microphone_denied\",\"message\":\"Zelqo can't use the microphone. Turn it on in Settings "
       "\xE2\x86\x92 Privacy & security \xE2\x86\x92 Microphone.\"}"},
      {RecorderError::MicrophonePermissionNeeded,
       R"({"code":"microphone_permission_needed","message":"Zelqo needs your permission to use the microphone. Press Record to be asked."})"},
      {RecorderError::EngineFailed, R"({"code":"engine_failed","message":"The recording could not start."})"},
      {RecorderError::Storage, R"({"code":"storage","message":"The recording's files could not be saved."})"},
      {RecorderError::NotFound, R"({"code":"not_found","message":"That recording no longer exists."})"},
  };
  // Comparing dump() strings rather than parsed values also pins key order and escaping, so "code"
  // must stay ahead of "message".
  for (const auto& [e, text] : rows) EXPECT_EQ(recorder_error_json(e).dump(), text);
}

// Each numbered engine error shown here falls back to EngineFailed, and its debug form carries the
// number in parentheses.
TEST(RecorderErrors, EngineErrorsDebugFormAndMapping) {
  struct Row {
    EngineError e;
    const char* debug;
    RecorderError mapped;
  };
  // The two named variants carry a 0 code and map to their own recorder errors; codes 4, 5 and 6
  // each give "Other(n)" and EngineFailed.
  const Row rows[] = {
      {{EngineError::Variant::AlreadyRecording, 0}, "AlreadyRecording", RecorderError::AlreadyRecording},
      {{EngineError::Variant::MicDenied, 0}, "MicDenied", RecorderError::MicrophoneDenied},
      {EngineError::other(4), "Other(4)", RecorderError::EngineFailed},
      {EngineError::other(5), "Other(5)", RecorderError::EngineFailed},
      {EngineError::other(6), "Other(6)", RecorderError::EngineFailed},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(engine_error_debug(r.e), r.debug);
    EXPECT_EQ(to_recorder_error(r.e), r.mapped);
  }
}

TEST(Snapshot, BytesInKeyOrder) {
  // A default snapshot reports idle with null session, title and starter, so only the elapsed time
  // is set here.
  RecorderSnapshot idle;
  idle.elapsed_seconds = 12.5;
  // The expected key order is not alphabetical, so the value must keep the order in which keys are
  // inserted.
  EXPECT_EQ(snapshot_to_value(idle).dump(),
            R"({"state":"idle","sessionId":null,"elapsedSeconds":12.5,"title":null,"startedBy":null})");
  // Fields in aggregate order: state, session id, elapsed seconds, title, starter;
  // StartedBy::Meeting is written as "meeting".
  RecorderSnapshot rec{"paused", "0b7f1a52-3c1e-4d7a-9a57-1f1e0c9d2a11", 3.0, "Weekly", StartedBy::Meeting};
  // Elapsed 3.0 is written as 3.0, not 3, so the value stays a JSON float.
  EXPECT_EQ(snapshot_to_value(rec).dump(),
            R"({"state":"paused","sessionId":"0b7f1a52-3c1e-4d7a-9a57-1f1e0c9d2a11","elapsedSeconds":3.0,"title":"Weekly","startedBy":"meeting"})");
  // NaN has no JSON number form, so the snapshot is expected to write null in its place.
  idle.elapsed_seconds = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(snapshot_to_value(idle)["elapsedSeconds"].is_null());
}

TEST(Title, TrimCutAndEmpty) {
  const std::string a300(300, 'a');
  std::string e300;
  for (int i = 0; i < 300; ++i) e300 += "\xC3\xA9";  // é, two bytes each
  struct Row {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  // Trimming comes before the cut: 300 a's padded with two spaces each side become exactly 255
  // a's. The cut counts characters, not bytes: 300 two-byte letters keep their first 255, which is
  // 510 bytes. Blank, empty and absent input all give no title, and Unicode space and line
  // separators are trimmed like ASCII ones.
  const Row rows[] = {
      {"  " + a300 + "  ", std::string(255, 'a')},
      {"  Weekly  ", "Weekly"},
      {"     ", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"\xC2\xA0\xE3\x80\x80Standup\xE2\x80\xA8\t", "Standup"},  // NBSP, ideographic space, line separator
      {e300, e300.substr(0, 510)},
      {std::string(254, 'a') + " b", std::string(254, 'a') + " "},  // no second trim after the cut
  };
  // The input is streamed into the failure message so a failing row can be told apart.
  for (const auto& r : rows) EXPECT_EQ(clean_title(r.in), r.out) << (r.in ? *r.in : "(none)");
}

TEST(RecordingClock, PausesAreLeftOut) {
  capture::RecordingClock clock;
  capture::recording_clock_reset(clock, 100);
  capture::clock_pause(clock, 110);
  capture::clock_resume(clock, 115);
  // Only unpaused time counts: reset at 100 and paused from 110 to 115, so at 120 the elapsed time
  // is 20 minus 5, which is 15.
  EXPECT_DOUBLE_EQ(capture::clock_elapsed(clock, 120), 15);
  // A time inside the pause reports the value frozen when the pause began: 110 minus 100 is 10.
  EXPECT_DOUBLE_EQ(capture::clock_elapsed(clock, 112), 10);

  // 70 s with a 10 s pause: 60 s recorded, and the value stays after the stop.
  capture::RecordingClock rec;
  capture::recording_clock_reset(rec, 1000);
  capture::clock_pause(rec, 1030);
  capture::clock_resume(rec, 1040);
  capture::clock_stop(rec, 1070);
  EXPECT_DOUBLE_EQ(capture::clock_elapsed(rec, 1070), 60);
  // After clock_stop the value is fixed, so asking thousands of seconds later still gives 60.
  EXPECT_DOUBLE_EQ(capture::clock_elapsed(rec, 5000), 60);
}

TEST(Drain, The1001stEventPushesOutTheFirst) {
  capture::CaptureEventQueue q;
  // The queue keeps 1000 events, so the 1001st push drops the oldest one (n = 1) and n = 2 becomes
  // the first.
  for (int i = 1; i <= 1001; ++i) capture::push_capture_event(q, "warning", "w", std::nullopt, json{{"n", i}});
  auto d = drain_capture_events(q);
  // One drain returns at most 64 notices and leaves the other 936 queued for later drains.
  ASSERT_EQ(d.notices.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(d.notices[i]["n"], i + 2);
  EXPECT_EQ(q.size(), 1000u - 64u);
}

TEST(Drain, SortsByType) {
  capture::CaptureEventQueue q;
  const json events[] = {
      {{"type", "hint"}, {"code", "a"}},
      {{"type", "segment"}, {"code", "closed"}, {"track", "mic"}, {"index", 1}, {"offset_ms", 0}, {"duration_ms", 30000}},
      {{"type", "warning"}, {"code", "b"}, {"track", "system"}},
      {{"type", "state"}, {"code", "recording"}},
      {{"type", "live"}, {"code", "unavailable"}},
      {{"type", "transcript"}, {"code", "t"}, {"track", "mic"}, {"segment", 1}},
      {{"type", "error"}, {"code", "c"}},
      {{"code", "no type"}},
      json::array({1, 2}),
      {{"type", 7}, {"code", "odd"}},
  };
  // Raw pushes skip push_capture_event so that malformed events (no type, a non-string type, an
  // array) reach the drain.
  for (const auto& e : events) q.push(e);
  auto d = drain_capture_events(q);
  // hint, warning and error events become notices in queue order; live and transcript events go to
  // their own lists; segment, state and the malformed events land in none of the three.
  ASSERT_EQ(d.notices.size(), 3u);
  EXPECT_EQ(d.notices[0]["code"], "a");
  EXPECT_EQ(d.notices[1]["code"], "b");
  EXPECT_EQ(d.notices[1]["track"], "system");  // producers' fields kept
  EXPECT_EQ(d.notices[2]["code"], "c");
  ASSERT_EQ(d.live.size(), 1u);
  ASSERT_EQ(d.transcripts.size(), 1u);
  // The drain empties the queue even of events it put in no list.
  EXPECT_EQ(q.size(), 0u);
}

TEST(Transcript, Keys) {
  // A key exists only when track is a string and segment is a JSON integer that fits in int64;
  // negative segments are accepted.
  EXPECT_EQ(transcript_item_key(json{{"track", "mic"}, {"segment", 3}}), std::make_pair(std::string("mic"), std::int64_t{3}));
  EXPECT_EQ(transcript_item_key(json{{"track", "mic"}, {"segment", -3}})->second, -3);
  // 3.0 is stored as a JSON float, so it is rejected though its value is whole.
  EXPECT_FALSE(transcript_item_key(json{{"track", "mic"}, {"segment", 3.0}}));
  // The largest unsigned 64-bit value does not fit in int64, so it gives no key rather than a
  // wrapped one.
  EXPECT_FALSE(transcript_item_key(json{{"track", "mic"}, {"segment", 18446744073709551615ull}}));
  EXPECT_FALSE(transcript_item_key(json{{"track", 1}, {"segment", 3}}));
  EXPECT_FALSE(transcript_item_key(json{{"segment", 3}}));
  EXPECT_FALSE(transcript_item_key(json::array()));
}

// Builds a keyed transcript item so the merge tests can name track, segment and text in one call.
json item(const std::string& track, int segment, const std::string& text) {
  return {{"track", track}, {"segment", segment}, {"text", text}};
}

TEST(Transcript, ReplacesInPlaceAmongTheNewest64) {
  std::vector<json> list;
  // The second mic/1 item replaces the first in its own position, and the keyless item is dropped,
  // leaving [mic "c", system "b"].
  merge_transcript(list, {item("mic", 1, "a"), item("system", 1, "b"), item("mic", 1, "c"), json{{"text", "nokey"}}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["text"], "c");
  EXPECT_EQ(list[1]["text"], "b");

  // An item whose match lies more than 64 back is appended; one 64 back (after that append) is replaced.
  std::vector<json> long_list;
  for (int i = 0; i < 100; ++i) long_list.push_back(item("mic", i, "x"));
  // With 100 items, mic/0 sits 100 back and is appended as new. After that append there are 101
  // items, so mic/37 is the 64th newest and is still replaced.
  merge_transcript(long_list, {item("mic", 0, "late"), item("mic", 37, "near")});
  ASSERT_EQ(long_list.size(), 101u);
  EXPECT_EQ(long_list.back()["text"], "late");
  EXPECT_EQ(long_list[37]["text"], "near");
}

TEST(Transcript, FullListKeepsReplacingButAddsNothing) {
  std::vector<json> list;
  for (int i = 0; i < 20000; ++i) list.push_back(item("mic", i, "x"));
  // At 20000 items a new key is dropped, while mic/19990, ten from the end, is still replaced in
  // place.
  merge_transcript(list, {item("mic", 20000, "new"), item("mic", 19990, "replaced")});
  EXPECT_EQ(list.size(), 20000u);
  EXPECT_EQ(list[19990]["text"], "replaced");
}

TEST(Draft, PayloadBytes) {
  note::Session s;
  s.id = "0b7f1a52-3c1e-4d7a-9a57-1f1e0c9d2a11";
  s.started_at = "2026-12-15T06:00:00Z";
  // A minimal session gives null optional fields, an empty notes string and an empty attachment
  // list, in a fixed key order.
  EXPECT_EQ(draft_from_session(s).dump(),
            R"({"sessionId":"0b7f1a52-3c1e-4d7a-9a57-1f1e0c9d2a11","startedAt":"2026-12-15T06:00:00Z","title":null,"folderId":null,"userNotes":"","calendarEvent":null,"attachments":[],"origin":null})");
  s.title = "Weekly";
  s.folder_id = "F0";
  s.user_notes = "n";
  s.calendar_event = json{{"provider", "google"}, {"id", "e1"}};
  s.attachments.push_back({"a1", "doc.pdf", "a1-doc.pdf", 12, "application/pdf", std::nullopt, false});
  // The second argument becomes "origin". The calendar event comes out with its keys sorted while
  // the outer keys keep their order, and only four of the attachment's fields appear in the
  // payload.
  EXPECT_EQ(draft_from_session(s, "dock").dump(),
            R"({"sessionId":"0b7f1a52-3c1e-4d7a-9a57-1f1e0c9d2a11","startedAt":"2026-12-15T06:00:00Z","title":"Weekly","folderId":"F0","userNotes":"n","calendarEvent":{"id":"e1","provider":"google"},"attachments":[{"id":"a1","name":"doc.pdf","sizeBytes":12,"contentType":"application/pdf"}],"origin":"dock"})");
}

// An event within every other limit but nested `depth` levels deep (itself the first).
nlohmann::ordered_json event_of_depth(std::size_t depth) {
  // For depth 3 the attendees value is [[]], so the object plus two arrays makes three levels.
  const std::string inner = std::string(depth - 1, '[') + std::string(depth - 1, ']');
  return nlohmann::ordered_json::parse(R"({"provider":"google","id":"evt-1","attendees":)" + inner + "}");
}

TEST(Draft, AnEventTheRecordCouldNotReadBackIsNotStored) {
  struct Case {
    std::size_t depth;
    bool stored;
  } cases[] = {{note::kMaxCalendarEventDepth, true}, {note::kMaxCalendarEventDepth + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    note::Session s;
    s.id = "0b7f1a52-3c1e-4d7a-9a57-1f1e0c9d2a11";
    s.started_at = "2026-12-15T06:00:00Z";
    // An earlier event is set first, so the too-deep case shows that the earlier event is cleared
    // rather than kept.
    s.calendar_event = nlohmann::ordered_json{{"provider", "google"}, {"id", "earlier"}};
    const auto event = event_of_depth(c.depth);
    ASSERT_LT(event.dump().size(), 1000u);  // far below the byte limit
    // The draft carries only calendarEvent, so the depth check alone decides whether an event is
    // stored.
    apply_draft(s, nlohmann::ordered_json{{"calendarEvent", event}});
    ASSERT_EQ(s.calendar_event.has_value(), c.stored);
    // Whatever is stored, the record reads back, in both forms.
    for (const std::string& text : {note::session_file_text(s), note::session_json(s)}) {
      auto back = note::parse_session(text);
      ASSERT_TRUE(back.ok()) << back.error().message;
      EXPECT_EQ(back->calendar_event.has_value(), c.stored);
    }
  }
}

TEST(EngineStart, NeverWritesOverAnEarlierRecordingsFiles) {
  zelqo::test::TempDir dir;
  AudioEngineState es;
  struct Row {
    const char* name;
    std::function<void(const std::filesystem::path&)> prepare;
    std::string debug;
  };
  // A non-empty manifest or any existing segment file, even an empty one, fails with Other(5); a
  // path whose parent is a file fails with Other(4).
  const Row rows[] = {
      {"manifest_not_empty", [](auto& f) { zelqo::test::write_file(f / "segments.jsonl", "{}\n"); }, "Other(5)"},
      {"mic_segment", [](auto& f) { zelqo::test::write_file(f / "mic" / "000000.m4a", "x"); }, "Other(5)"},
      {"system_segment", [](auto& f) { zelqo::test::write_file(f / "system" / "000003.m4a", ""); }, "Other(5)"},
      {"folder_under_a_file", [](auto& f) { zelqo::test::write_file(f, "file"); }, "Other(4)"},
  };
  for (const auto& r : rows) {
    const auto folder = dir / r.name;
    r.prepare(folder);
    // The manifest is read before the attempt so the check after it can show that a refused start
    // left the manifest unchanged.
    const std::string before = zelqo::test::read_file(folder / "segments.jsonl");
    // In the last row the folder itself is a file, so the start is aimed one level below it.
    auto e = start_engine(es, r.name == std::string("folder_under_a_file") ? folder / "x" : folder, true,
                          platform_capture_backend());
    ASSERT_FALSE(e.ok()) << r.name;
    EXPECT_EQ(engine_error_debug(e.error()), r.debug) << r.name;
    // A refused start must not leave the engine marked as running.
    EXPECT_FALSE(engine_running(es));
    EXPECT_EQ(zelqo::test::read_file(folder / "segments.jsonl"), before) << r.name;
  }
  // An empty manifest and other files pass these checks (the start then goes on to the capture).
}

}  // namespace

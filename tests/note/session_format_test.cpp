// The bytes of session.json and the rules for reading it back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "note/session.h"

namespace note = zelqo_desktop_lib::note;
using note::Session;
using note::SessionStatus;

namespace {

// Sets only the four keys that the ReadRules missing_* cases show are required; every optional
// field stays empty. The written form must therefore show each one as null or as an empty array.
Session minimal() {
  Session s;
  s.id = "0b9f4c1e-5a7d-4e21-9c3b-2f6d8e1a7b40";
  s.status = SessionStatus::Recording;
  s.started_at = "2025-01-02T10:00:00Z";
  s.duration_seconds = 0.0;
  return s;
}

// Fills every field with values that exercise the writer: a quote and a newline that need
// escaping, the largest uint64, calendar keys given out of order with nested empty containers, and
// two attachments. One attachment has a remote id and one does not.
Session rich() {
  Session s = minimal();
  s.status = SessionStatus::Uploading;
  s.duration_seconds = 12.5;
  s.title = "Weekly \"sync\"";
  s.folder_id = "f-1";
  s.user_notes = "line one\nline two";
  s.chunks = {"chunk_000.m4a", "chunk_001.m4a"};
  s.meeting_id = "m-42";
  // 18446744073709551615 is the uint64 maximum. It must come out as an integer, not a double, or
  // it would not read back equal.
  s.uploaded_chunks = {0, 18446744073709551615ull};
  s.last_error = std::nullopt;
  // The keys are given as z, a, start, and the nested ones as y, b. RichRecordPrettyBytes expects
  // a, start, z and b, y, so the event's keys are sorted on write.
  s.calendar_event = nlohmann::json::parse(R"({"z":1,"a":{"y":[],"b":{}},"start":2.5})");
  s.attachments.push_back({"a1", "notes.pdf", "a1.pdf", 1234, "application/pdf", std::nullopt, false});
  s.attachments.push_back({"a2", "x.png", "a2.png", 0, "image/png", std::string("r-9"), true});
  return s;
}

}  // namespace

TEST(SessionFormat, MinimalRecordPrettyBytes) {
  // The top-level key order follows the record, not the alphabet. An absent optional is written as
  // null, never left out. A zero duration still shows a fraction digit, 0.0.
  const std::string expected =
      "{\n"
      "  \"id\": \"0b9f4c1e-5a7d-4e21-9c3b-2f6d8e1a7b40\",\n"
      "  \"status\": \"recording\",\n"
      "  \"startedAt\": \"2025-01-02T10:00:00Z\",\n"
      "  \"durationSeconds\": 0.0,\n"
      "  \"title\": null,\n"
      "  \"folderId\": null,\n"
      "  \"userNotes\": null,\n"
      "  \"chunks\": [],\n"
      "  \"meetingId\": null,\n"
      "  \"uploadedChunks\": [],\n"
      "  \"lastError\": null,\n"
      "  \"calendarEvent\": null,\n"
      "  \"attachments\": []\n"
      "}";
  // session_file_text is the pretty form: two-space indent, one key per line, and no newline after
  // the closing brace.
  EXPECT_EQ(note::session_file_text(minimal()), expected);
}

TEST(SessionFormat, RichRecordPrettyBytes) {
  // A non-empty array or object puts each element on its own line, but an empty one stays on one
  // line as [] or {}. The escaped quote and newline in the title and notes show the escaping
  // inside the pretty form.
  const std::string expected =
      "{\n"
      "  \"id\": \"0b9f4c1e-5a7d-4e21-9c3b-2f6d8e1a7b40\",\n"
      "  \"status\": \"uploading\",\n"
      "  \"startedAt\": \"2025-01-02T10:00:00Z\",\n"
      "  \"durationSeconds\": 12.5,\n"
      "  \"title\": \"Weekly \\\"sync\\\"\",\n"
      "  \"folderId\": \"f-1\",\n"
      "  \"userNotes\": \"line one\\nline two\",\n"
      "  \"chunks\": [\n"
      "    \"chunk_000.m4a\",\n"
      "    \"chunk_001.m4a\"\n"
      "  ],\n"
      "  \"meetingId\": \"m-42\",\n"
      "  \"uploadedChunks\": [\n"
      "    0,\n"
      "    18446744073709551615\n"
      "  ],\n"
      "  \"lastError\": null,\n"
      "  \"calendarEvent\": {\n"
      "    \"a\": {\n"
      "      \"b\": {},\n"
      "      \"y\": []\n"
      "    },\n"
      "    \"start\": 2.5,\n"
      "    \"z\": 1\n"
      "  },\n"
      "  \"attachments\": [\n"
      "    {\n"
      "      \"id\": \"a1\",\n"
      "      \"name\": \"notes.pdf\",\n"
      "      \"file\": \"a1.pdf\",\n"
      "      \"sizeBytes\": 1234,\n"
      "      \"contentType\": \"application/pdf\",\n"
      "      \"remoteId\": null,\n"
      "      \"uploaded\": false\n"
      "    },\n"
      "    {\n"
      "      \"id\": \"a2\",\n"
      "      \"name\": \"x.png\",\n"
      "      \"file\": \"a2.png\",\n"
      "      \"sizeBytes\": 0,\n"
      "      \"contentType\": \"image/png\",\n"
      "      \"remoteId\": \"r-9\",\n"
      "      \"uploaded\": true\n"
      "    }\n"
      "  ]\n"
      "}";
  // Byte-for-byte equality, so any change to indent, key order, number text or escaping breaks
  // this expectation.
  EXPECT_EQ(note::session_file_text(rich()), expected);
}

TEST(SessionFormat, CompactFormHasNoWhitespace) {
  // The compact form from session_json has no space after any colon or comma, but otherwise the
  // same keys, order and null handling as the pretty form.
  EXPECT_EQ(note::session_json(minimal()),
            "{\"id\":\"0b9f4c1e-5a7d-4e21-9c3b-2f6d8e1a7b40\",\"status\":\"recording\","
            "\"startedAt\":\"2025-01-02T10:00:00Z\",\"durationSeconds\":0.0,\"title\":null,\"folderId\":null,"
            "\"userNotes\":null,\"chunks\":[],\"meetingId\":null,\"uploadedChunks\":[],\"lastError\":null,"
            "\"calendarEvent\":null,\"attachments\":[]}");
  std::string compact = note::session_json(rich());
  // The search starts at the attachments key because the title "Weekly \"sync\"" holds a real
  // space earlier in the text. After that point, any space found would be separator whitespace.
  EXPECT_EQ(compact.find(' ', compact.find("\"attachments\"")), std::string::npos) << compact;
  // The compact form also writes the event's keys sorted, at every nesting level.
  EXPECT_NE(compact.find("\"calendarEvent\":{\"a\":{\"b\":{},\"y\":[]},\"start\":2.5,\"z\":1}"), std::string::npos)
      << compact;
}

TEST(SessionFormat, ValueKeepsKeyOrder) {
  // Walking the value with its iterator yields keys in record order, not sorted. So the object
  // type returned by session_value keeps insertion order, unlike the calendar event's contents.
  auto v = note::session_value(rich());
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "status", "startedAt", "durationSeconds", "title", "folderId",
                                            "userNotes", "chunks", "meetingId", "uploadedChunks", "lastError",
                                            "calendarEvent", "attachments"}));
  // Attachment fields are reachable by their camelCase names inside the value.
  EXPECT_EQ(v["attachments"][1]["remoteId"], "r-9");
}

TEST(SessionFormat, StatusWordsAndCodes) {
  const char* words[] = {"recording", "interrupted", "stopped", "ready", "uploading", "uploaded", "failed"};
  // Codes 0 to 6 are cast straight to the enum, so this relies on the enumerators being numbered
  // in the order of the words array.
  for (int code = 0; code < 7; ++code) {
    auto st = static_cast<SessionStatus>(code);
    EXPECT_EQ(note::status_word(st), words[code]);
    EXPECT_EQ(note::parse_status_word(words[code]), st);
  }
  // An unknown word and a word differing only in case both give an empty result, so matching is
  // exact and case-sensitive.
  EXPECT_FALSE(note::parse_status_word("paused"));
  EXPECT_FALSE(note::parse_status_word("Recording"));
}

// --- numbers ---------------------------------------------------------------------------------

struct NumberCase {
  // The double handed to format_f64.
  double value;
  // The exact text format_f64 must return for value.
  const char* text;
};

class NumberFormat : public ::testing::TestWithParam<NumberCase> {};

// The text must match the table and must also read back through strtod to the very same double.
// The equality on doubles is exact on purpose.
TEST_P(NumberFormat, ShortestRoundTrip) {
  const auto& c = GetParam();
  EXPECT_EQ(note::format_f64(c.value), c.text);
  EXPECT_EQ(std::strtod(c.text, nullptr), c.value) << "must read back to the same double";
}

// Whole values keep ".0", as in 123.0 and 1000000000000000.0. Exponent form appears from 1e16
// upward and below 1e-5: 0.00001 stays decimal, while 0.000001 becomes 1e-6. The exponent has no
// plus sign and no leading zeros, and -0.0 keeps its sign. 12345678901234568.0 is at least 1e16,
// so it becomes 1.2345678901234568e16, while 9007199254740992.0 is below it and stays plain.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberFormat,
    ::testing::Values(NumberCase{0.0, "0.0"}, NumberCase{-0.0, "-0.0"}, NumberCase{12.5, "12.5"},
                      NumberCase{1e16, "1e16"}, NumberCase{1e15, "1000000000000000.0"}, NumberCase{1.0, "1.0"},
                      NumberCase{123.0, "123.0"}, NumberCase{0.1, "0.1"}, NumberCase{1.0 / 3.0, "0.3333333333333333"},
                      NumberCase{60.000000000000014, "60.000000000000014"}, NumberCase{0.0001, "0.0001"},
                      NumberCase{0.00001, "0.00001"}, NumberCase{0.000001, "1e-6"}, NumberCase{1e-7, "1e-7"},
                      NumberCase{-2.5e-10, "-2.5e-10"}, NumberCase{1.5e300, "1.5e300"},
                      NumberCase{5e-324, "5e-324"}, NumberCase{1.7976931348623157e308, "1.7976931348623157e308"},
                      NumberCase{9007199254740992.0, "9007199254740992.0"},
                      NumberCase{12345678901234568.0, "1.2345678901234568e16"},
                      NumberCase{-3599.999, "-3599.999"}));

// NaN and both infinities have no JSON number form. Each is written as null, and the trailing
// comma shows the key keeps its place.
TEST(SessionFormat, NonFiniteDurationIsWrittenAsNull) {
  for (double v : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    Session s = minimal();
    s.duration_seconds = v;
    EXPECT_NE(note::session_json(s).find("\"durationSeconds\":null,"), std::string::npos);
  }
}

// --- strings ---------------------------------------------------------------------------------

struct EscapeCase {
  // The title value set on the record before writing.
  std::string raw;
  std::string written;  // between the quotes
};

// Each case checks that the title is written with the expected escaping and that the text still
// parses.
class StringEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(StringEscape, WrittenAsTheRulesSay) {
  Session s = minimal();
  s.title = GetParam().raw;
  std::string text = note::session_json(s);
  // The trailing comma anchors the match at the end of the value. Without it, a longer escaped
  // form with the same prefix would also pass.
  std::string want = "\"title\":\"" + GetParam().written + "\",";
  EXPECT_NE(text.find(want), std::string::npos) << text;
  auto back = note::parse_session(text);
  // Only parse success is checked here, because the cases that become U+FFFD cannot read back to
  // their raw bytes.
  ASSERT_TRUE(back.ok()) << back.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    Table, StringEscape,
    ::testing::Values(EscapeCase{"a\tb", "a\\tb"}, EscapeCase{std::string("\x01", 1), "\\u0001"},
                      EscapeCase{std::string("\x1f", 1), "\\u001f"}, EscapeCase{"q\"b\\", "q\\\"b\\\\"},
                      EscapeCase{"\b\f\n\r", "\\b\\f\\n\\r"}, EscapeCase{"a/b", "a/b"},
                      EscapeCase{"\x7f", "\x7f"}, EscapeCase{"caf\xC3\xA9 \xF0\x9F\x8E\x99", "caf\xC3\xA9 \xF0\x9F\x8E\x99"},
                      EscapeCase{std::string("\0", 1), "\\u0000"},
                      // Bytes that are not UTF-8 would make the file unreadable; they become U+FFFD.
                      EscapeCase{"x\xFFy", "x\xEF\xBF\xBDy"}, EscapeCase{"\xC3", "\xEF\xBF\xBD"},
                      EscapeCase{"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}));

// Only valid UTF-8 goes in here, so the parsed record must equal the original field for field.
TEST(SessionFormat, EscapedStringsReadBackUnchanged) {
  Session s = minimal();
  s.title = std::string("tab\there\x01 \"q\" \\ caf\xC3\xA9", 22);
  s.user_notes = std::string("nul\0inside", 10);
  auto back = note::parse_session(note::session_file_text(s));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, s);
}

// --- reading ---------------------------------------------------------------------------------

TEST(SessionRead, RichRecordRoundTrips) {
  // Both forms must read back to an equal record. Writing that record again must give identical
  // bytes, so the writer is deterministic over its own output.
  for (bool pretty : {true, false}) {
    Session s = rich();
    auto text = pretty ? note::session_file_text(s) : note::session_json(s);
    auto back = note::parse_session(text);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, s);
    // Rewriting in the same form that was read closes the loop: a field that changed on the way
    // would show here.
    EXPECT_EQ(pretty ? note::session_file_text(*back) : note::session_json(*back), text);
  }
}

namespace {
// A record with the four required keys and `extra` spliced in after them.
std::string doc(const std::string& extra) {
  // extra must begin with a comma to add keys, and an empty extra gives the smallest valid record.
  // The status "ready" and duration 1 are checked by DefaultsAndNulls.
  return R"({"id":"x","status":"ready","startedAt":"s","durationSeconds":1)" + extra + "}";
}
}  // namespace

struct ReadCase {
  // Used as the parameterised test name through the lambda at the end of the table.
  const char* name;
  std::string text;
  const char* error;  // substring of the message, nullptr when the read succeeds
};

class ReadRules : public ::testing::TestWithParam<ReadCase> {};

// A case with a null error must parse. Otherwise the read must fail, with kind InvalidData and a
// message containing the substring.
TEST_P(ReadRules, Outcome) {
  const auto& c = GetParam();
  auto r = note::parse_session(c.text);
  if (c.error == nullptr) {
    // When the read fails unexpectedly, its message is printed alongside.
    EXPECT_TRUE(r.ok()) << r.error().message;
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, note::IoErrorKind::InvalidData);
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
  }
}

// The whole input must be one JSON value with only whitespace around it, and a leading byte order
// mark is rejected. Known keys are case-sensitive, and duplicates of them are errors at record and
// attachment level. Duplicate unknown keys are ignored, and inside calendarEvent the last one
// wins. Known arrays reject null. uploadedChunks accepts only non-negative integers that fit in a
// uint64, so 1.0 and 2^64 fail. Nesting 200 deep fails with "recursion limit".
INSTANTIATE_TEST_SUITE_P(
    Table, ReadRules,
    ::testing::Values(
        ReadCase{"plain", doc(""), nullptr},
        ReadCase{"surrounding_whitespace", " \t\r\n" + doc("") + "\n\t \r", nullptr},
        ReadCase{"text_after_object", doc("") + " x", "parse"},
        ReadCase{"second_object", doc("") + "{}", "parse"},
        ReadCase{"byte_order_mark", "\xEF\xBB\xBF" + doc(""), "expected value"},
        ReadCase{"not_json", "hello", "parse"},
        ReadCase{"empty_file", "", "parse"},
        ReadCase{"array_root", "[]", "expected struct Session"},
        ReadCase{"missing_id", R"({"status":"ready","startedAt":"s","durationSeconds":1})", "missing field `id`"},
        ReadCase{"missing_status", R"({"id":"x","startedAt":"s","durationSeconds":1})", "missing field `status`"},
        ReadCase{"missing_started", R"({"id":"x","status":"ready","durationSeconds":1})",
                 "missing field `startedAt`"},
        ReadCase{"missing_duration", R"({"id":"x","status":"ready","startedAt":"s"})",
                 "missing field `durationSeconds`"},
        ReadCase{"status_paused", R"({"id":"x","status":"paused","startedAt":"s","durationSeconds":1})",
                 "unknown variant `paused`"},
        ReadCase{"status_upper", R"({"id":"x","status":"Ready","startedAt":"s","durationSeconds":1})",
                 "unknown variant"},
        ReadCase{"status_number", R"({"id":"x","status":3,"startedAt":"s","durationSeconds":1})", "invalid type"},
        ReadCase{"duration_string", R"({"id":"x","status":"ready","startedAt":"s","durationSeconds":"1"})",
                 "invalid type"},
        ReadCase{"duration_fraction", R"({"id":"x","status":"ready","startedAt":"s","durationSeconds":1.25e2})",
                 nullptr},
        ReadCase{"duration_negative", R"({"id":"x","status":"ready","startedAt":"s","durationSeconds":-3})",
                 nullptr},
        ReadCase{"started_any_string", R"({"id":"x","status":"ready","startedAt":"yesterday","durationSeconds":1})",
                 nullptr},
        ReadCase{"started_number", R"({"id":"x","status":"ready","startedAt":5,"durationSeconds":1})",
                 "invalid type"},
        ReadCase{"duplicate_id", R"({"id":"x","id":"y","status":"ready","startedAt":"s","durationSeconds":1})",
                 "duplicate field `id`"},
        ReadCase{"duplicate_optional", doc(R"(,"title":null,"title":"t")"), "duplicate field `title`"},
        ReadCase{"duplicate_unknown_is_skipped", doc(R"(,"extra":1,"extra":2)"), nullptr},
        ReadCase{"duplicate_inside_calendar_is_kept", doc(R"(,"calendarEvent":{"a":1,"a":2})"), nullptr},
        ReadCase{"duplicate_attachment_field",
                 doc(R"(,"attachments":[{"id":"a","id":"b","name":"n","file":"f","sizeBytes":1,"contentType":"c"}])"),
                 "duplicate field `id`"},
        ReadCase{"unknown_key", doc(R"(,"extra":{"deep":[1,2,{"x":null}]})"), nullptr},
        ReadCase{"key_case_matters", doc(R"(,"Title":5)"), nullptr},
        ReadCase{"chunks_null", doc(R"(,"chunks":null)"), "invalid type for `chunks`"},
        ReadCase{"chunks_number_element", doc(R"(,"chunks":[1])"), "invalid type for `chunks`"},
        ReadCase{"uploaded_null", doc(R"(,"uploadedChunks":null)"), "invalid type"},
        ReadCase{"uploaded_negative", doc(R"(,"uploadedChunks":[-1])"), "invalid type"},
        ReadCase{"uploaded_fraction", doc(R"(,"uploadedChunks":[1.0])"), "invalid type"},
        ReadCase{"uploaded_too_big", doc(R"(,"uploadedChunks":[18446744073709551616])"), "invalid type"},
        ReadCase{"uploaded_max", doc(R"(,"uploadedChunks":[18446744073709551615])"), nullptr},
        ReadCase{"attachments_null", doc(R"(,"attachments":null)"), "invalid type"},
        ReadCase{"attachment_missing_size",
                 doc(R"(,"attachments":[{"id":"a","name":"n","file":"f","contentType":"c"}])"),
                 "missing field `sizeBytes`"},
        ReadCase{"attachment_uploaded_null",
                 doc(R"(,"attachments":[{"id":"a","name":"n","file":"f","sizeBytes":1,"contentType":"c","uploaded":null}])"),
                 "invalid type"},
        ReadCase{"title_number", doc(R"(,"title":5)"), "invalid type for `title`"},
        ReadCase{"lone_surrogate", doc(R"(,"title":"\ud800")"), "parse"},
        ReadCase{"invalid_utf8", doc(",\"title\":\"\xFF\""), "parse"},
        ReadCase{"too_deep", doc(",\"calendarEvent\":" + std::string(200, '[') + std::string(200, ']')),
                 "recursion limit"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionRead, DefaultsAndNulls) {
  // An explicit null for an optional must behave exactly like the key being absent, which b
  // checks.
  auto a = note::parse_session(doc(R"(,"title":null,"calendarEvent":null,"meetingId":null)"));
  ASSERT_TRUE(a.ok()) << a.error().message;
  auto b = note::parse_session(doc(""));
  ASSERT_TRUE(b.ok());
  for (const Session* s : {&*a, &*b}) {
    EXPECT_FALSE(s->title);
    EXPECT_FALSE(s->calendar_event);
    EXPECT_FALSE(s->meeting_id);
    EXPECT_TRUE(s->chunks.empty());
    EXPECT_TRUE(s->uploaded_chunks.empty());
    EXPECT_TRUE(s->attachments.empty());
  }
  // The required fields still come through from the doc helper, unaffected by the optional keys.
  EXPECT_EQ(a->status, SessionStatus::Ready);
  EXPECT_EQ(a->duration_seconds, 1.0);

  auto att = note::parse_session(
      doc(R"(,"attachments":[{"id":"a","name":"n","file":"f","sizeBytes":7,"contentType":"c","remoteId":null}])"));
  ASSERT_TRUE(att.ok()) << att.error().message;
  ASSERT_EQ(att->attachments.size(), 1u);
  EXPECT_FALSE(att->attachments[0].remote_id);
  // An absent uploaded defaults to false, unlike top-level arrays, where null is an error.
  EXPECT_FALSE(att->attachments[0].uploaded);
  EXPECT_EQ(att->attachments[0].size_bytes, 7u);
}

TEST(SessionRead, UnknownKeyIsNotWrittenBack) {
  // An unknown key is dropped when the record is read, so reading and then writing removes it from
  // the file.
  auto s = note::parse_session(doc(R"(,"extra":1)"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(note::session_file_text(*s).find("extra"), std::string::npos);
}

TEST(SessionRead, DuplicateInsideCalendarKeepsTheLast) {
  auto s = note::parse_session(doc(R"(,"calendarEvent":{"a":1,"a":2})"));
  ASSERT_TRUE(s.ok());
  // With two values for the same key inside the event, the second one, 2, is kept.
  EXPECT_EQ((*s->calendar_event)["a"], 2);
}

// Whatever order a file holds them in, the event's keys are written back sorted by their bytes.
TEST(SessionRead, TheCalendarEventIsWrittenBackWithItsKeysSorted) {
  // The event is given with keys in the order provider, id, at, and a nested z before a.
  auto s = note::parse_session(doc(R"(,"calendarEvent":{"provider":"google","id":"ev1","at":{"z":0,"a":1}})"));
  ASSERT_TRUE(s.ok());
  // After parsing, the stored value already iterates sorted, so dump() and the compact writer
  // agree.
  EXPECT_EQ(s->calendar_event->dump(), R"({"at":{"a":1,"z":0},"id":"ev1","provider":"google"})");
  EXPECT_NE(note::session_json(*s).find(R"("calendarEvent":{"at":{"a":1,"z":0},"id":"ev1","provider":"google"})"),
            std::string::npos);
}

TEST(SessionRead, NullDurationStaysReadable) {
  // A non-finite duration is written as null; the record must not vanish from the listing.
  auto s = note::parse_session(R"({"id":"x","status":"stopped","startedAt":"s","durationSeconds":null})");
  ASSERT_TRUE(s.ok()) << s.error().message;
  // null is the one non-number accepted for durationSeconds ("1" is rejected in ReadRules), and it
  // reads as 0.0.
  EXPECT_EQ(s->duration_seconds, 0.0);
}

// The upload calls' rules that need no server: status classes, refusal texts, link lists,
// index lists, the create body, the I/O error texts and the worker's client settings.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "upload/api.h"
#include "upload/worker.h"

using namespace zelqo_desktop_lib::upload;
using zelqo_desktop_lib::note::IoError;
using zelqo_desktop_lib::note::IoErrorKind;
using zelqo_desktop_lib::note::Session;

namespace {

// Parses without exceptions: text that is not JSON comes back as a discarded value instead of
// throwing, so each table row can hold arbitrary bodies.
Json parse(const std::string& text) { return Json::parse(text, nullptr, false); }

// Builds s repeated n times; a count of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One row of the status table: the HTTP status, the raw body, and the error expected from
// classify_api_status, where none means the status is not classified here.
struct StatusCase {
  long status;
  std::string body;  // JSON text, or anything else (not JSON)
  std::optional<UploadError> expected;
};

TEST(ClassifyApiStatus, Table) {
  // 400 characters, so the 429 row using it checks that a message is cut to its first 300
  // characters.
  const std::string long_message = repeat("x", 400);
  const StatusCase cases[] = {
      {429, R"({"error":{"code":"feature_limit_reached","message":"Your plan is used up"}})",
       UploadError::fatal("Your plan is used up")},
      {429, R"({"error":{"code":"feature_limit_reached"}})", UploadError::fatal("The recording was refused")},
      {429, R"({"error":{"code":"slow_down","message":"Try again in a minute"}})",
       UploadError::retry("Try again in a minute")},
      {429, R"({"message":"top level"})", UploadError::retry("top level")},
      {429, R"({"error":{"message":)" + Json(long_message).dump() + "}}", UploadError::retry(repeat("x", 300))},
      {429, "<html>busy</html>", UploadError::retry("Zelqo answered 429")},
      {429, R"({"error":{"message":5}})", UploadError::retry("Zelqo answered 429")},
      {429, R"({"error":{"message":""}})", UploadError::retry("Zelqo answered 429")},
      {401, "{}", UploadError::retry("Zelqo answered 401")},
      {500, "", UploadError::retry("Zelqo answered 500")},
      {503, R"({"error":{"message":"down"}})", UploadError::retry("Zelqo answered 503")},
      {599, "", UploadError::retry("Zelqo answered 599")},
      {200, "{}", std::nullopt},
      {204, "", std::nullopt},
      {302, "", std::nullopt},
      {400, R"({"error":{"message":"bad"}})", std::nullopt},
      {404, "", std::nullopt},
      {409, R"({"error":{"code":"chunk_missing"}})", std::nullopt},
      {422, "", std::nullopt},
  };
  // The trace shows the status and at most 80 bytes of the body, enough to tell which row failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 80));
    Json body = parse(c.body);
    // A body that is not JSON reaches the classifier as null, so rows such as the HTML one check
    // the fallback text "Zelqo answered N".
    if (body.is_discarded()) body = nullptr;
    EXPECT_EQ(classify_api_status(c.status, body), c.expected);
  }
}

// The refusal text prefers error.message when error is an object, and uses the top-level message
// only when error is not an object. A non-string, null or blank message falls back to "The
// recording was refused".
TEST(RefusalMessage, WhereTheMessageIsAndHowLong) {
  struct Case {
    std::string body;
    std::string expected;
  };
  // When error is an object, a message that is not a string does not fall through to the outer
  // message; the rows marked "not looked at" check that.
  const Case cases[] = {
      {R"({"error":{"message":"Title too long"},"message":"outer"})", "Title too long"},
      {R"({"message":"outer only"})", "outer only"},
      {R"({"error":"flat","message":"outer wins when error is not an object"})",
       "outer wins when error is not an object"},
      {R"({"error":{"message":42},"message":"not looked at"})", "The recording was refused"},
      {R"({"error":{"message":null},"message":"not looked at"})", "The recording was refused"},
      {R"({"error":{}})", "The recording was refused"},
      {R"(["message"])", "The recording was refused"},
      {R"("just a string")", "The recording was refused"},
      {"null", "The recording was refused"},
      // A blank message would show an error without words.
      {R"({"error":{"message":""}})", "The recording was refused"},
      {R"({"error":{"message":" \t\n"}})", "The recording was refused"},
      // Characters, not bytes: 400 two-byte and four-byte characters are cut to 300 of them.
      {Json{{"error", {{"message", repeat("é", 400)}}}}.dump(), repeat("é", 300)},
      {Json{{"error", {{"message", repeat("😀", 301)}}}}.dump(), repeat("😀", 300)},
      {Json{{"error", {{"message", repeat("a", 300)}}}}.dump(), repeat("a", 300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    EXPECT_EQ(refusal_message(parse(c.body)), c.expected);
  }
}

// A reupload answer is GoOn for 2xx, MeetingGone for 404 or a 409 with code audio_discarded, and
// otherwise Fatal carrying the refusal text. For example, 422 with an empty body gives "The
// recording was refused".
TEST(ClassifyReuploadAnswer, Table) {
  struct Case {
    long status;
    std::string body;
    std::optional<ReuploadVerdict> verdict;  // none: Fatal with the message below
    std::string message;
  };
  const Case cases[] = {
      {200, R"({"upload_urls":[]})", ReuploadVerdict::GoOn, ""},
      {201, "{}", ReuploadVerdict::GoOn, ""},
      {404, "", ReuploadVerdict::MeetingGone, ""},
      {409, R"({"error":{"code":"audio_discarded","message":"gone"}})", ReuploadVerdict::MeetingGone, ""},
      {409, R"({"error":{"code":"run_in_flight","message":"Busy"}})", std::nullopt, "Busy"},
      {400, R"({"error":{"message":"bad indices"}})", std::nullopt, "bad indices"},
      {422, "", std::nullopt, "The recording was refused"},
  };
  // The body is parsed the same way as in the status table, so an empty body for 404 or 422
  // arrives as null.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    Json body = parse(c.body);
    if (body.is_discarded()) body = nullptr;
    auto got = classify_reupload_answer(c.status, body);
    // A row with a verdict expects a value; a row without one expects the Fatal error built from
    // its message column.
    if (c.verdict) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.verdict);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), UploadError::fatal(c.message));
    }
  }
}

// Only elements that are objects, with a non-negative integer chunk_index and a string upload_url,
// are kept. Extra keys do not disqualify an element, and the survivors keep the order of the
// answer: 2, then 0.
TEST(UploadLinks, BadElementsAreSkippedAndTheRestKeptInOrder) {
  const Json answer = parse(R"({"upload_urls":[
      {"chunk_index": 2, "upload_url": "https://s/2"},
      {"chunk_index": -1, "upload_url": "https://s/neg"},
      {"chunk_index": "3", "upload_url": "https://s/str"},
      {"chunk_index": 1.5, "upload_url": "https://s/frac"},
      {"chunk_index": 4},
      {"chunk_index": 5, "upload_url": 7},
      "not an object",
      {"chunk_index": 0, "upload_url": "https://s/0", "extra": true}]})");
  const std::vector<UploadLink> expected = {{2, "https://s/2"}, {0, "https://s/0"}};
  EXPECT_EQ(parse_upload_links(answer), expected);

  // An upload_urls that is not an array, or is absent, and answers that are not objects all give
  // an empty list rather than an error.
  for (const char* none : {R"({"upload_urls":{}})", R"({"upload_urls":null})", "[]", "null", R"({"meeting_id":"m"})"})
    EXPECT_TRUE(parse_upload_links(parse(none)).empty()) << none;
}

TEST(ChunkIndices, MissingListsAndTheirJson) {
  // The missing indices are 0 to total-1 minus the uploaded ones, in ascending order. Input order
  // does not matter ({2,0} of 3 leaves {1}), indices at or past the total are ignored (9 of 3),
  // and a total of zero gives nothing.
  EXPECT_EQ(missing_chunk_indices({}, 3), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(missing_chunk_indices({2, 0}, 3), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(missing_chunk_indices({0, 1, 2, 9}, 3), (std::vector<std::uint64_t>{}));
  EXPECT_EQ(missing_chunk_indices({}, 0), (std::vector<std::uint64_t>{}));
  EXPECT_EQ(chunk_indices_json({1, 7}).dump(), "[1,7]");
  EXPECT_EQ(chunk_indices_json({}).dump(), "[]");

  // Only non-negative integers survive, up to the full u64 maximum. -2, "3", 4.5 and null are
  // dropped, and the rest keep their order.
  EXPECT_EQ(json_u64_list(parse(R"([1, -2, "3", 4.5, null, 18446744073709551615, 0])")),
            (std::vector<std::uint64_t>{1, 18446744073709551615ull, 0}));
  EXPECT_TRUE(json_u64_list(parse(R"({"0": 1})")).empty());
  EXPECT_TRUE(json_u64_list(Json(nullptr)).empty());
}

// Every errno here maps to a fixed kind text. EIO has no kind of its own and reads "uncategorized
// error".
TEST(FileReadFailure, KindTexts) {
  struct Case {
    int errnum;
    const char* kind;
  };
  const Case cases[] = {
      {ENOENT, "entity not found"},      {EACCES, "permission denied"},   {EPERM, "permission denied"},
      {EISDIR, "is a directory"},        {ENOTDIR, "not a directory"},    {ENOSPC, "no storage space"},
      {EROFS, "read-only filesystem or storage medium"},                  {EEXIST, "entity already exists"},
      {EINVAL, "invalid input parameter"}, {EINTR, "operation interrupted"}, {EIO, "uncategorized error"},
  };
  for (const auto& c : cases) {
    // The text is the same for each of the four ways the failure can arrive: raw errno,
    // std::error_code, and the store's IoError with and without a context.
    const std::string expected = std::string("The recording's files could not be read (") + c.kind + ")";
    EXPECT_EQ(file_read_failure(c.errnum), UploadError::fatal(expected)) << c.errnum;
    EXPECT_EQ(file_read_failure(std::error_code(c.errnum, std::generic_category())), UploadError::fatal(expected));
    // The store's own errors carry the system's text, with or without a context before it.
    EXPECT_EQ(file_read_failure(zelqo_desktop_lib::note::io_error_from_errno(c.errnum)), UploadError::fatal(expected));
    EXPECT_EQ(file_read_failure(zelqo_desktop_lib::note::io_error_from_errno(c.errnum, "rename")),
              UploadError::fatal(expected));
  }
  // IoErrors built directly, not from errno, use their kind's text, and their own detail such as
  // "not a session id" is left out.
  EXPECT_EQ(file_read_failure(IoError{IoErrorKind::InvalidInput, "not a session id"}).message,
            "The recording's files could not be read (invalid input parameter)");
  EXPECT_EQ(file_read_failure(IoError{IoErrorKind::InvalidData, "missing field"}).message,
            "The recording's files could not be read (invalid data)");
  EXPECT_EQ(file_read_failure(IoError{IoErrorKind::Other, "something odd"}).message,
            "The recording's files could not be read (other error)");
}

TEST(UploadErrorForm, DebugForm) {
  EXPECT_EQ(debug_form(UploadError::retry("Could not reach Zelqo")), "Retry(\"Could not reach Zelqo\")");
  // The debug form escapes quotes, backslashes and newlines inside the message, so the message is
  // shown on one line.
  EXPECT_EQ(debug_form(UploadError::fatal("a \"quoted\" \\ word\n")), "Fatal(\"a \\\"quoted\\\" \\\\ word\\n\")");
  // The kinds' numeric values are pinned: Retry is 0 and Fatal is 1.
  EXPECT_EQ(static_cast<int>(UploadError::Kind::Retry), 0);
  EXPECT_EQ(static_cast<int>(UploadError::Kind::Fatal), 1);
}

// A ready session with one chunk and 61.2 seconds, with no title, notes or calendar event. Each
// create-body case starts from it and changes only what it tests.
Session one_chunk_session() {
  Session s;
  s.id = "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
  s.status = zelqo_desktop_lib::note::SessionStatus::Ready;
  s.started_at = "2025-03-04T09:08:07Z";
  s.duration_seconds = 61.2;
  s.chunks = {"chunk_000.m4a"};
  return s;
}

TEST(CreateMeetingBody, KeysInOrderAndOptionalMembers) {
  Session s = one_chunk_session();
  s.chunks = {"chunk_000.m4a", "chunk_001.m4a"};
  // The four required keys come out in this order, not sorted, and 61.2 seconds is sent as 61.
  EXPECT_EQ(create_meeting_body(s).dump(),
            R"({"number_of_chunks":2,"meeting_length":61,"source":"desktop","recorded_at":"2025-03-04T09:08:07Z"})");

  s.title = "  Weekly  ";
  s.user_notes = "  keep my spaces ";
  s.calendar_event = nlohmann::json::parse(R"({"provider":"google","id":"ev1","attendees":[{"email":"a@b.c"}]})");
  // The title is trimmed while the notes keep their spaces. The calendar event was parsed as plain
  // nlohmann::json, whose objects sort their keys, so it prints as attendees, id, provider.
  EXPECT_EQ(create_meeting_body(s).dump(),
            R"({"number_of_chunks":2,"meeting_length":61,"source":"desktop","recorded_at":"2025-03-04T09:08:07Z",)"
            R"("title":"Weekly","user_notes":"  keep my spaces ","calendar_event":)"
            R"({"attendees":[{"email":"a@b.c"}],"id":"ev1","provider":"google"}})");
}

TEST(CreateMeetingBody, TitleNotesAndLengthRules) {
  // 300 two-byte characters; after trimming, the title is cut to 255 characters, not 255 bytes.
  const std::string long_title = repeat("ä", 300);
  struct Case {
    std::optional<std::string> title;
    std::optional<std::string> notes;
    double duration;
    std::optional<std::string> sent_title;  // none: left out
    std::optional<std::string> sent_notes;
    std::uint64_t length;
  };
  // The length rounds half up and is clamped to 1..86400: 0.4→1, 59.5→60, 60.49→60, 1.5→2, 0 and
  // -5→1, 86400.4 and 100000→86400. Titles are trimmed of Unicode spaces such as U+3000, U+00A0
  // and U+2003, and are left out when blank. Notes are left out only when they are all whitespace.
  const Case cases[] = {
      {"  " + long_title + "  ", std::nullopt, 0.4, repeat("ä", 255), std::nullopt, 1},
      {"   ", "   ", 100000, std::nullopt, std::nullopt, 86400},
      {"\u3000\u00a0Standup\u2003\t", "\n\t ", 59.5, "Standup", std::nullopt, 60},
      {"", " notes ", 60.49, std::nullopt, " notes ", 60},
      {std::nullopt, "x", 0.0, std::nullopt, "x", 1},
      {"t", std::nullopt, -5, "t", std::nullopt, 1},
      {"t", std::nullopt, 86400.4, "t", std::nullopt, 86400},
      {"t", std::nullopt, 1.5, "t", std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title.value_or("<none>").substr(0, 20) + " / " + std::to_string(c.duration));
    Session s = one_chunk_session();
    s.title = c.title;
    s.user_notes = c.notes;
    s.duration_seconds = c.duration;
    const Json body = create_meeting_body(s);
    EXPECT_EQ(body["meeting_length"].get<std::uint64_t>(), c.length);
    if (c.sent_title)
      EXPECT_EQ(body.value("title", ""), *c.sent_title);
    else
      EXPECT_FALSE(body.contains("title"));
    if (c.sent_notes)
      EXPECT_EQ(body.value("user_notes", ""), *c.sent_notes);
    else
      EXPECT_FALSE(body.contains("user_notes"));
    // one_chunk_session sets no calendar event, so none may appear.
    EXPECT_FALSE(body.contains("calendar_event"));
  }
}

TEST(Text, PathSegments) {
  EXPECT_EQ(path_segment("0b7c7c47-9a2e-4f5e-a1c1-3c1f0e6f9d10"), "0b7c7c47-9a2e-4f5e-a1c1-3c1f0e6f9d10");
  // A UUID passes unchanged, while dots, slashes, ?, #, spaces and non-ASCII bytes are
  // percent-encoded. é becomes its UTF-8 bytes %C3%A9.
  EXPECT_EQ(path_segment("../x?y#z/ é"), "%2E%2E%2Fx%3Fy%23z%2F%20%C3%A9");
}

// The upload client waits up to 600 seconds, sends a fixed user agent, refuses plain http and adds
// no default headers.
TEST(UploadClient, Settings) {
  const auto s = upload_client_settings();
  EXPECT_EQ(s.timeout, std::chrono::seconds(600));
  EXPECT_EQ(s.user_agent.value_or(""), "ZelqoDesktop/0.2.16 (Linux)");
  EXPECT_TRUE(s.https_only);
  EXPECT_TRUE(s.default_headers.empty());
}

}  // namespace

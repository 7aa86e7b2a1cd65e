// Drafts and attachments through zelqo-headless on real files: the draft rules as one table,
// "recorder://draft" with the calling window as origin, and the attachment rules answered
// through the host's dialog lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <chrono>
#include <map>
#include <set>

#include "base/utf8.h"
#include "note/session.h"
#include "note/session_store.h"
#include "support/headless_client.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using zelqo::test::read_file;
using zelqo::test::write_file;
using namespace zelqo_desktop_lib;

namespace {

// Fixed ids in UUID form: kId names the record in the attachment tests, and kFolder is a folder id
// the draft rules keep.
const std::string kId = "6f1d2c3b-4a59-4e8f-9d0c-1b2a3c4d5e6f";
const std::string kFolder = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// With a two-byte letter, repeat(s, 300) is 300 characters but 600 bytes, which is how the cases
// tell character limits from byte limits.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A minimal record under the given id; tests change its fields before storing it.
note::Session record(const std::string& id) {
  note::Session s;
  s.id = id;
  s.status = note::SessionStatus::Interrupted;  // left alone by the start-up recovery
  s.started_at = "2026-12-15T10:00:00Z";
  return s;
}

// Records are written to disk first and start() launches the program afterwards, so they are
// present when it starts. Calls then go over its line protocol, and every line read passes through
// read_until, so draft events are collected whatever call is being waited on.
class Drafts : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(sessions()); }
  // The folder where the tests write and read records, under the temporary directory the program
  // is started on.
  fs::path sessions() const { return tmp_ / "data" / "ai.hollarn.desktop" / "sessions"; }
  void store(const note::Session& s) {
    fs::create_directories(sessions() / s.id);
    // Writes the record file into the record's own folder, which must already exist.
    ASSERT_TRUE(note::write_session_file(sessions() / s.id, s).ok());
  }
  note::Session stored(const std::string& id) {
    // Reads the record back from disk, so checks see what was saved rather than what was answered.
    // A failed load is reported and yields an empty Session.
    auto s = note::SessionStore(sessions()).load_session(id);
    EXPECT_TRUE(s.ok());
    return s.ok() ? s.value() : note::Session{};
  }
  void start() {
    // The client only exists after this call, so records must be stored before it.
    program_ = std::make_unique<zelqo::test::HeadlessClient>(tmp_.path());
    ASSERT_TRUE(program_->wait_ready());
  }
  // Sends a call and reads up to its answer, keeping the events and dialogs on the way.
  ojson call(const std::string& window, const std::string& cmd, const ojson& args) {
    // Ids come from one counter shared with call_to_dialog and the raw lines, so no two calls
    // share an id.
    const int id = ++next_;
    program_->send({{"id", id}, {"window", window}, {"cmd", cmd}, {"args", args}});
    // Dialog lines carry an id of their own, so they are skipped here; a dialog whose id equals
    // this call's id cannot end the wait.
    auto a = read_until([id](const ojson& j) { return j.contains("id") && !j.contains("dialog") && j["id"] == id; });
    // A missing answer becomes an err object, so the caller's check for "ok" fails with a readable
    // dump.
    return a.value_or(ojson{{"err", "no answer"}});
  }
  // Sends a call that opens a dialog and gives its request line.
  ojson call_to_dialog(const std::string& window, const std::string& cmd, const ojson& args) {
    // Only one dialog call is tracked at a time, and pending_ is the call answer_dialog waits for.
    pending_ = ++next_;
    program_->send({{"id", pending_}, {"window", window}, {"cmd", cmd}, {"args", args}});
    // Returns the first dialog line read, or a dialog of "none" if none comes.
    auto d = read_until([](const ojson& j) { return j.contains("dialog"); });
    return d.value_or(ojson{{"dialog", "none"}});
  }
  ojson answer_dialog(const ojson& dialog, const ojson& answer) {
    // The answer line names the dialog by its id and carries the chosen paths or path, or null to
    // cancel.
    ojson line{{"dialog_answer", dialog["id"]}};
    for (auto& [k, v] : answer.items()) line[k] = v;
    program_->send(line);
    const int id = pending_;
    // Picked files are copied and synced whole (tens of MiB here): a loaded disk takes its time.
    auto a = read_until([id](const ojson& j) { return j.contains("id") && !j.contains("dialog") && j["id"] == id; },
                        std::chrono::seconds(60));
    return a.value_or(ojson{{"err", "no answer"}});
  }
  // Each line read while waiting goes through the draft-event check before the caller's predicate,
  // so events that arrive ahead of any answer land in drafts_. quiet is the wait limit handed to
  // wait_for.
  std::optional<ojson> read_until(const std::function<bool(const ojson&)>& pred,
                                  std::chrono::milliseconds quiet = std::chrono::seconds(10)) {
    return program_->wait_for(
        [&](const ojson& j) {
          if (j.contains("event") && j["event"] == "recorder://draft") drafts_.push_back(j);
          return pred(j);
        },
        quiet);
  }
  // Events that arrived up to the last answer.
  std::vector<ojson> take_drafts() { return std::exchange(drafts_, {}); }

  // The temporary directory the program is started on; the records live under it.
  zelqo::test::TempDir tmp_;
  std::unique_ptr<zelqo::test::HeadlessClient> program_;
  std::vector<ojson> drafts_;
  // next_ is the last id sent, and pending_ is the call whose dialog answer_dialog waits on.
  int next_ = 0, pending_ = 0;
};

// One draft rule. before shapes the record before it is stored. draft is sent without its
// sessionId, which the loop adds. check looks at the record as loaded from disk.
struct DraftCase {
  const char* what;
  std::function<void(note::Session&)> before;
  ojson draft;
  std::function<void(const note::Session&)> check;
};

TEST_F(Drafts, TheDraftRules) {
  // An event that passes every rule, set on most records so that each case can show it kept or
  // cleared.
  const ojson event{{"provider", "google"}, {"id", "evt-1"}, {"title", "Planning"}, {"start", "2026-12-15T10:00:00Z"}};
  const std::string upper = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
  auto with_all = [&](note::Session& s) {
    s.title = "Old";
    s.folder_id = kFolder;
    s.user_notes = "old notes";
    s.calendar_event = event;
  };
  // Title and notes limits count characters: 300 two-byte letters keep 255, and 20,001 keep
  // 20,000. Event ids and whole events are measured in bytes: an id of 512 is kept and one of 513
  // is cleared. A title of only spaces, a tab and a no-break space is treated as blank and
  // cleared. Null leaves title and notes as they were, but clears folder and event.
  const std::vector<DraftCase> cases = {
      {"blank title clears it", with_all, {{"title", " \t\u00a0 "}},
       [](const note::Session& s) { EXPECT_FALSE(s.title); }},
      {"300-character title keeps 255", with_all, {{"title", "  " + repeat("\u00e9", 300)}},
       [](const note::Session& s) { EXPECT_EQ(s.title, repeat("\u00e9", 255)); }},
      {"notes alone leave the rest; 20,001 characters keep 20,000", with_all, {{"userNotes", repeat("\u00fc", 20'001)}},
       [&](const note::Session& s) {
         // Sending notes alone must leave the title, folder and event untouched.
         EXPECT_EQ(s.user_notes, repeat("\u00fc", 20'000));
         EXPECT_EQ(s.title, "Old");
         EXPECT_EQ(s.folder_id, kFolder);
         EXPECT_EQ(s.calendar_event, nlohmann::json(event));
       }},
      {"empty notes are stored", with_all, {{"userNotes", ""}}, [](const note::Session& s) { EXPECT_EQ(s.user_notes, ""); }},
      {"null title and notes change nothing", with_all, {{"title", nullptr}, {"userNotes", nullptr}},
       [](const note::Session& s) {
         EXPECT_EQ(s.title, "Old");
         EXPECT_EQ(s.user_notes, "old notes");
       }},
      {"a folder id that is no UUID clears it", with_all, {{"folderId", "folder-7"}},
       [](const note::Session& s) { EXPECT_FALSE(s.folder_id); }},
      {"null folder id clears it", with_all, {{"folderId", nullptr}}, [](const note::Session& s) { EXPECT_FALSE(s.folder_id); }},
      {"an upper-case UUID is stored as given", with_all, {{"folderId", upper}},
       [&](const note::Session& s) { EXPECT_EQ(s.folder_id, upper); }},
      {"provider Google clears the event", with_all,
       {{"calendarEvent", {{"provider", "Google"}, {"id", "evt-2"}}}},
       [](const note::Session& s) { EXPECT_FALSE(s.calendar_event); }},
      {"empty event id clears it", with_all, {{"calendarEvent", {{"provider", "google"}, {"id", ""}}}},
       [](const note::Session& s) { EXPECT_FALSE(s.calendar_event); }},
      {"513-byte event id clears it", with_all,
       {{"calendarEvent", {{"provider", "outlook"}, {"id", std::string(513, 'x')}}}},
       [](const note::Session& s) { EXPECT_FALSE(s.calendar_event); }},
      {"512-byte event id is kept", with_all,
       {{"calendarEvent", {{"provider", "outlook"}, {"id", std::string(512, 'x')}}}},
       [](const note::Session& s) {
         // At exactly 512 bytes the id is kept, and the title stays too.
         ASSERT_TRUE(s.calendar_event);
         EXPECT_EQ((*s.calendar_event)["id"], std::string(512, 'x'));
         EXPECT_EQ(s.title, "Old");
       }},
      {"an event over 8192 bytes clears it", with_all,
       {{"calendarEvent", {{"provider", "google"}, {"id", "e"}, {"attendees", std::string(8200, 'a')}}}},
       [](const note::Session& s) { EXPECT_FALSE(s.calendar_event); }},
      {"a non-object event clears it", with_all, {{"calendarEvent", "evt-1"}},
       [](const note::Session& s) { EXPECT_FALSE(s.calendar_event); }},
      {"null event clears it", with_all, {{"calendarEvent", nullptr}},
       [](const note::Session& s) { EXPECT_FALSE(s.calendar_event); }},
      {"extra keys are dropped, the rest stored in byte order, and an untitled record takes the event's title", nullptr,
       {{"calendarEvent",
         {{"zoom", 1}, {"provider", "google"}, {"id", "evt-3"}, {"title", " " + repeat("t", 300)}, {"join_url", "https://x"}}}},
       [](const note::Session& s) {
         ASSERT_TRUE(s.calendar_event);
         // zoom is dropped, and the kept keys come out sorted whatever their order in the call.
         EXPECT_EQ(s.calendar_event->dump(),
                   R"({"id":"evt-3","join_url":"https://x","provider":"google","title":" )" + repeat("t", 300) + "\"}");
         // The record's title is the event's title cut to 255 characters: the leading space stays
         // and 300 letters become 254.
         EXPECT_EQ(s.title, " " + repeat("t", 254));
       }},
      {"a titled record keeps its title", [](note::Session& s) { s.title = "Mine"; },
       {{"calendarEvent", {{"provider", "google"}, {"id", "evt-4"}, {"title", "Theirs"}}}},
       [](const note::Session& s) { EXPECT_EQ(s.title, "Mine"); }},
      {"unknown keys are ignored", with_all, {{"colour", "red"}}, [&](const note::Session& s) { EXPECT_EQ(s.title, "Old"); }},
  };
  // Every record is on disk before start(), one per case, each under a fresh id so no case sees
  // another's changes.
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto s = record(note::new_uuid());
    // A case whose before is nullptr stores a bare record.
    if (cases[i].before) cases[i].before(s);
    store(s);
    ids.push_back(s.id);
  }
  start();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    ojson draft = cases[i].draft;
    draft["sessionId"] = ids[i];
    // Odd cases come from the dock and even ones from main, so the event's origin is checked for
    // both windows.
    const std::string window = i % 2 ? "dock" : "main";
    auto a = call(window, "recorder_set_draft", {{"draft", draft}});
    ASSERT_TRUE(a.contains("ok")) << a.dump();
    EXPECT_TRUE(a["ok"].is_null());
    const auto s = stored(ids[i]);
    cases[i].check(s);
    // One event to every window, from the window that made the change; what it carries is the
    // record's draft as stored.
    auto events = take_drafts();
    // Each call gives exactly one event, even when the draft changes nothing, as in the null and
    // unknown-key cases.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["target"], "*");
    const auto& p = events[0]["payload"];
    EXPECT_EQ(p["origin"], window);
    EXPECT_EQ(p["sessionId"], ids[i]);
    // A cleared title travels as null, while absent notes travel as an empty string.
    EXPECT_EQ(p["title"], s.title ? ojson(*s.title) : ojson());
    EXPECT_EQ(p["userNotes"], s.user_notes.value_or(""));
    // recorder_draft answers the same payload, with no origin.
    auto d = call("main", "recorder_draft", {{"sessionId", ids[i]}});
    ASSERT_TRUE(d.contains("ok")) << d.dump();
    // dump compares text, so the answer must match the event payload key for key and in the same
    // order, with origin null.
    ojson expected = p;
    expected["origin"] = nullptr;
    EXPECT_EQ(d["ok"].dump(), expected.dump());
  }
}

// A Failed record with a meeting id takes no draft. set_draft still answers null, add_attachments
// answers the draft without a dialog, and the file stays the same byte for byte.
TEST_F(Drafts, FrozenMissingAndRefusedDrafts) {
  auto uploading = record(note::new_uuid());
  uploading.status = note::SessionStatus::Failed;
  uploading.meeting_id = "m-1";
  uploading.title = "Sent";
  store(uploading);
  start();
  // The raw bytes are kept so the test can show the file was not rewritten at all.
  const std::string before = read_file(sessions() / uploading.id / "session.json");
  auto a = call("main", "recorder_set_draft", {{"draft", {{"sessionId", uploading.id}, {"title", "New"}}}});
  ASSERT_TRUE(a.contains("ok")) << a.dump();
  EXPECT_TRUE(a["ok"].is_null());
  auto add = call("main", "recorder_add_attachments", {{"sessionId", uploading.id}});  // no dialog opens
  ASSERT_TRUE(add.contains("ok")) << add.dump();
  EXPECT_EQ(add["ok"]["title"], "Sent");
  EXPECT_EQ(read_file(sessions() / uploading.id / "session.json"), before);
  EXPECT_TRUE(take_drafts().empty());

  // Without a sessionId the answer is not_recording, because nothing is being recorded here.
  auto none = call("main", "recorder_draft", ojson::object());
  EXPECT_EQ(none["err"].dump(), R"({"code":"not_recording","message":"Nothing is being recorded."})");
  // A well-formed id with no record behind it gets not_found.
  auto gone = call("dock", "recorder_set_draft", {{"draft", {{"sessionId", note::new_uuid()}}}});
  EXPECT_EQ(gone["err"].dump(), R"({"code":"not_found","message":"That recording no longer exists."})");
  // A wrong type fails while the arguments are read, before any record is touched.
  auto typed = call("main", "recorder_set_draft", {{"draft", {{"sessionId", uploading.id}, {"title", 5}}}});
  ASSERT_TRUE(typed.contains("err")) << typed.dump();
  EXPECT_EQ(typed["err"], "invalid args `draft` for command `recorder_set_draft`: invalid type: integer `5`, expected a string");
}

// A calendar event, valid and far below the byte limit, nested `depth` levels deep (itself the first).
std::string event_text(std::size_t depth) {
  // For depth 3 the text is the object with "attendees":[[]], that is, the object plus two arrays.
  return R"({"provider":"google","id":"evt-1","attendees":)" + std::string(depth - 1, '[') +
         std::string(depth - 1, ']') + "}";
}

TEST_F(Drafts, DeeplyNestedCallsLeaveTheProgramAndItsRecordsWhole) {
  const auto kept = record(note::new_uuid());
  const auto spared = record(note::new_uuid());
  store(kept);
  store(spared);
  start();
  auto set_event = [&](const std::string& id, std::size_t depth) {
    // The line is written as text, so the program's parser meets exactly the nesting built here.
    program_->write_line(R"({"id":)" + std::to_string(++next_) + R"(,"window":"main","cmd":"recorder_set_draft",)" +
                         R"("args":{"draft":{"sessionId":")" + id + R"(","calendarEvent":)" + event_text(depth) + "}}}");
    // A refused line is answered with an error key, checked first, so the wait ends on it whether
    // or not it carries the id. next_ is read after the increment above.
    return read_until([&](const ojson& j) { return j.contains("error") || (j.contains("id") && j["id"] == next_); });
  };
  // The deepest event a call can carry (the message, "args" and the draft take three levels).
  auto a = set_event(kept.id, 125);
  // 125 plus the three outer levels is 128, the limit named in the refusal below.
  ASSERT_TRUE(a && a->contains("ok")) << (a ? a->dump() : "no answer");
  EXPECT_EQ(stored(kept.id).calendar_event->dump(), nlohmann::json::parse(event_text(125)).dump());
  // One level more is refused before it reaches the record, which stays as it was.
  auto refused = set_event(spared.id, 126);
  // 126 + 3 = 129 levels, one past the limit.
  ASSERT_TRUE(refused && refused->contains("error")) << (refused ? refused->dump() : "no answer");
  EXPECT_EQ((*refused)["error"], "invalid args for command `recorder_set_draft`: nested deeper than 128 levels");
  // An event the record reader cannot take back (about 300 bytes) was once stored, and the
  // whole recording was lost with it.
  refused = set_event(spared.id, note::kMaxCalendarEventDepth + 1);
  // An event one level past note::kMaxCalendarEventDepth is refused as well, so nothing deeper
  // than the record reader's limit is stored.
  ASSERT_TRUE(refused && refused->contains("error")) << (refused ? refused->dump() : "no answer");
  // Both records still load, which a stored event too deep to read would prevent.
  for (const auto& id : {kept.id, spared.id}) {
    auto d = call("main", "recorder_draft", {{"sessionId", id}});
    ASSERT_TRUE(d.contains("ok")) << d.dump();
  }
  EXPECT_FALSE(stored(spared.id).calendar_event);
  auto listed = call("main", "recorder_sessions", ojson::object());
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  // Both records still appear in the list.
  EXPECT_EQ(listed["ok"].size(), 2u);

  // Arguments 100,000 levels deep once ended the program.
  program_->write_line(R"({"id":99,"window":"main","cmd":"recorder_status","args":)" + std::string(100'000, '[') +
                       std::string(100'000, ']') + "}");
  auto deep = read_until([](const ojson& j) { return j.contains("error") || j.contains("id"); });
  ASSERT_TRUE(deep && deep->contains("error")) << (deep ? deep->dump() : "no answer");
  EXPECT_EQ((*deep)["error"], "invalid args for command `recorder_status`: nested deeper than 128 levels");
  // The program still answers after the refusal, so it kept running.
  auto status = call("main", "recorder_status", ojson::object());
  EXPECT_TRUE(status.contains("ok")) << status.dump();
}

// A file of `size` bytes (sparse beyond the first byte where it is large).
fs::path make_file(const fs::path& p, std::size_t size, char fill = 'a') {
  fs::create_directories(p.parent_path());
  if (size <= 4096) write_file(p, std::string(size, fill));
  else {
    write_file(p, std::string(1, fill));
    fs::resize_file(p, size);
  }
  return p;
}

// Of ten picks, four are kept. Dropped: the empty file, the file one byte over 26,214,400, the
// directory, the .exe, the name without an extension and the sftp address. Kept: the file of
// exactly 26,214,400 bytes and both same.md files, and the last name comes out as re-port-.csv.
TEST_F(Drafts, AttachingPickedFiles) {
  auto s = record(kId);
  store(s);
  const fs::path in = tmp_ / "picked";
  const std::vector<std::string> picked = {
      make_file(in / "empty.txt", 0).string(),
      make_file(in / "big.pdf", 26'214'401).string(),
      (fs::create_directories(in / "folder.png"), (in / "folder.png").string()),
      make_file(in / "tool.exe", 10).string(),
      make_file(in / "noext", 10).string(),
      make_file(in / "exact.PNG", 26'214'400, 'e').string(),
      make_file(in / "a" / "same.md", 5, 'x').string(),
      make_file(in / "b" / "same.md", 7, 'y').string(),
      "sftp://host/remote.png",
      make_file(in / ".\u0007..re:port\\.csv", 3).string(),
  };
  start();
  // The dialog opens for the calling window, allows several files, and offers one filter.
  auto dialog = call_to_dialog("dock", "recorder_add_attachments", {{"sessionId", kId}});
  ASSERT_EQ(dialog["dialog"], "open") << dialog.dump();
  EXPECT_EQ(dialog["window"], "dock");
  EXPECT_EQ(dialog["multiple"], true);
  EXPECT_EQ(dialog["filters"].dump(),
            R"([{"name":"Files and images","extensions":["png","jpg","jpeg","gif","webp","heic","pdf","txt","md","csv","docx","xlsx","pptx"]}])");
  auto a = answer_dialog(dialog, {{"paths", picked}});
  ASSERT_TRUE(a.contains("ok")) << a.dump();
  const auto& atts = a["ok"]["attachments"];
  ASSERT_EQ(atts.size(), 4u) << atts.dump();
  // Extensions match in any case: exact.PNG is image/png.
  EXPECT_EQ(atts[0]["name"], "exact.PNG");
  EXPECT_EQ(atts[0]["sizeBytes"], 26'214'400);
  EXPECT_EQ(atts[0]["contentType"], "image/png");
  EXPECT_EQ(atts[1]["name"], "same.md");
  EXPECT_EQ(atts[2]["name"], "same.md");
  // Equal names get separate ids, and since each copy is named id-name, the copies cannot
  // overwrite each other.
  EXPECT_NE(atts[1]["id"], atts[2]["id"]);
  EXPECT_EQ(atts[2]["contentType"], "text/markdown");
  EXPECT_EQ(atts[3]["name"], "re-port-.csv");
  const auto rec = stored(kId);
  ASSERT_EQ(rec.attachments.size(), 4u);
  const std::string expected_bytes[] = {"", std::string(5, 'x'), std::string(7, 'y'), std::string(3, 'a')};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rec.attachments[i].id, atts[i]["id"]);
    EXPECT_EQ(rec.attachments[i].file, rec.attachments[i].id + "-" + rec.attachments[i].name);
    EXPECT_FALSE(rec.attachments[i].uploaded);
    const fs::path copy = sessions() / kId / "attachments" / rec.attachments[i].file;
    // The large copy is compared by size only.
    if (i == 0) EXPECT_EQ(fs::file_size(copy), 26'214'400u);
    else EXPECT_EQ(read_file(copy), expected_bytes[i]);
  }
  // Exactly four files exist, so nothing was copied for the rejected picks.
  EXPECT_EQ(std::distance(fs::directory_iterator(sessions() / kId / "attachments"), fs::directory_iterator()), 4);
  auto events = take_drafts();
  ASSERT_EQ(events.size(), 1u);
  // Attachment changes carry a null origin, and the event lists the same attachments the answer
  // does.
  EXPECT_TRUE(events[0]["payload"]["origin"].is_null());
  EXPECT_EQ(events[0]["payload"]["attachments"], atts);

  // Removing: an unknown id changes nothing; a known one deletes its copy.
  auto unknown = call("main", "recorder_remove_attachment", {{"sessionId", kId}, {"attachmentId", "nope"}});
  ASSERT_TRUE(unknown.contains("ok")) << unknown.dump();
  EXPECT_EQ(unknown["ok"]["attachments"], atts);
  EXPECT_TRUE(take_drafts().empty());
  auto removed = call("main", "recorder_remove_attachment", {{"sessionId", kId}, {"attachmentId", atts[1]["id"]}});
  ASSERT_TRUE(removed.contains("ok")) << removed.dump();
  ASSERT_EQ(removed["ok"]["attachments"].size(), 3u);
  // Removal keeps the rest in order: the second same.md moves up to index 1.
  EXPECT_EQ(removed["ok"]["attachments"][1]["id"], atts[2]["id"]);
  EXPECT_FALSE(fs::exists(sessions() / kId / "attachments" / rec.attachments[1].file));
  EXPECT_EQ(stored(kId).attachments.size(), 3u);
  EXPECT_EQ(take_drafts().size(), 1u);

  // Cancelling answers the draft as it was, with no event and no save.
  const std::string before = read_file(sessions() / kId / "session.json");
  auto d2 = call_to_dialog("main", "recorder_add_attachments", {{"sessionId", kId}});
  // A null paths answer is a cancelled dialog.
  auto cancelled = answer_dialog(d2, {{"paths", nullptr}});
  ASSERT_TRUE(cancelled.contains("ok")) << cancelled.dump();
  EXPECT_EQ(cancelled["ok"]["attachments"], removed["ok"]["attachments"]);
  EXPECT_EQ(read_file(sessions() / kId / "session.json"), before);
  EXPECT_TRUE(take_drafts().empty());
}

TEST_F(Drafts, TwentyAttachmentsAtMost) {
  auto s = record(kId);
  // These attachments have no copies on disk, so the directory count at the end sees only new
  // copies.
  for (int i = 0; i < 18; ++i) {
    note::LocalAttachment a;
    a.id = note::new_uuid();
    a.name = "old" + std::to_string(i) + ".txt";
    a.file = a.id + "-" + a.name;
    a.size_bytes = 1;
    a.content_type = "text/plain";
    s.attachments.push_back(a);
  }
  store(s);
  std::vector<std::string> picked = {make_file(tmp_ / "p" / "skip.exe", 3).string()};
  for (int i = 0; i < 25; ++i) picked.push_back(make_file(tmp_ / "p" / ("f" + std::to_string(i) + ".txt"), 3).string());
  start();
  auto dialog = call_to_dialog("main", "recorder_add_attachments", {{"sessionId", kId}});
  auto a = answer_dialog(dialog, {{"paths", picked}});
  ASSERT_TRUE(a.contains("ok")) << a.dump();
  ASSERT_EQ(a["ok"]["attachments"].size(), 20u);
  EXPECT_EQ(a["ok"]["attachments"][18]["name"], "f0.txt");
  EXPECT_EQ(a["ok"]["attachments"][19]["name"], "f1.txt");
  // No copy is left behind for the files that did not fit.
  EXPECT_EQ(std::distance(fs::directory_iterator(sessions() / kId / "attachments"), fs::directory_iterator()), 2);
}

// Names whose cleaned form is within 200 characters but whose copy's name would pass the file
// system's 255 bytes: the record keeps the whole name, the copy a name cut at a character with
// its extension.
TEST_F(Drafts, LongNonLatinNamesAreAttached) {
  store(record(kId));
  // Each name cuts at different byte boundaries: 72 three-byte letters, 110 two-byte ones, 60
  // four-byte ones, and an x before 109 two-byte letters, whose single byte shifts every character
  // boundary by one.
  const std::vector<std::pair<std::string, std::string>> names = {
      {repeat("\u3042", 72) + ".txt", ".txt"},
      {repeat("\u00e9", 110) + ".pdf", ".pdf"},
      {repeat("\U0001F600", 60) + ".md", ".md"},
      {"x" + repeat("\u00e9", 109) + ".csv", ".csv"},
  };
  std::vector<std::string> picked;
  for (std::size_t i = 0; i < names.size(); ++i)
    picked.push_back(make_file(tmp_ / "p" / names[i].first, 3 + i, static_cast<char>('k' + i)).string());
  start();
  auto a = answer_dialog(call_to_dialog("main", "recorder_add_attachments", {{"sessionId", kId}}), {{"paths", picked}});
  ASSERT_TRUE(a.contains("ok")) << a.dump();
  const auto rec = stored(kId);
  ASSERT_EQ(rec.attachments.size(), names.size()) << a.dump();
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i].first);
    const auto& att = rec.attachments[i];
    EXPECT_EQ(att.name, names[i].first);
    EXPECT_EQ(a["ok"]["attachments"][i]["name"], names[i].first);
    const std::string& ext = names[i].second;
    const std::string stem = names[i].first.substr(0, names[i].first.size() - ext.size());
    const std::string start = att.id + "-";
    ASSERT_LE(att.file.size(), 255u);
    ASSERT_TRUE(att.file.starts_with(start) && att.file.ends_with(ext)) << att.file;
    // kept is the part between the id prefix and the extension.
    const std::string kept = att.file.substr(start.size(), att.file.size() - start.size() - ext.size());
    // A whole-character start of the name, as long as fits: one more character would not.
    EXPECT_TRUE(stem.starts_with(kept));
    ASSERT_LT(kept.size(), stem.size());
    // decode_at gives the next character's byte length. Adding it must pass 255, so the cut is as
    // long as it can be.
    EXPECT_GT(att.file.size() + zelqo::utf8::decode_at(stem, kept.size()).size, 255u);
    // The cut never splits a character.
    EXPECT_TRUE(zelqo::utf8::is_valid(att.file));
    EXPECT_EQ(read_file(sessions() / kId / "attachments" / att.file), std::string(3 + i, static_cast<char>('k' + i)));
  }
}

// A recording that is discarded or sent while the dialog is open gets no folder back, and a
// record that cannot be saved keeps none of the call's copies.
TEST_F(Drafts, AttachingLeavesNoStrayOrRevivedFiles) {
  // Three records, one for each way an attach call can end without keeping its copies.
  const std::string discarded = note::new_uuid(), sent = note::new_uuid(), unsaved = note::new_uuid();
  for (const auto& id : {discarded, sent, unsaved}) store(record(id));
  // A folder where the record's temporary file goes: its save fails after the copies were made.
  fs::create_directories(sessions() / unsaved / "session.json.tmp" / "x");
  const std::vector<std::string> picked = {make_file(tmp_ / "p" / "agenda.txt", 5).string(),
                                           make_file(tmp_ / "p" / "slides.pdf", 9).string()};
  start();

  auto d = call_to_dialog("main", "recorder_add_attachments", {{"sessionId", discarded}});
  // The dialog is still open when the record is discarded.
  auto resolved = call("main", "recorder_resolve", {{"sessionId", discarded}, {"action", "discard"}});
  ASSERT_TRUE(resolved.contains("ok")) << resolved.dump();
  ASSERT_FALSE(fs::exists(sessions() / discarded));
  auto a = answer_dialog(d, {{"paths", picked}});
  // The late answer gets not_found, and the folder is not made again.
  EXPECT_EQ(a["err"].dump(), R"({"code":"not_found","message":"That recording no longer exists."})");
  EXPECT_FALSE(fs::exists(sessions() / discarded));

  d = call_to_dialog("main", "recorder_add_attachments", {{"sessionId", sent}});
  auto on_its_way = stored(sent);
  // The status is changed on disk while the dialog is open, without going through the program.
  on_its_way.status = note::SessionStatus::Uploading;
  ASSERT_TRUE(note::write_session_file(sessions() / sent, on_its_way).ok());
  a = answer_dialog(d, {{"paths", picked}});
  ASSERT_TRUE(a.contains("ok")) << a.dump();
  // The answer is ok with no attachments, and no attachments folder is made.
  EXPECT_TRUE(a["ok"]["attachments"].empty());
  EXPECT_FALSE(fs::exists(sessions() / sent / "attachments"));

  d = call_to_dialog("main", "recorder_add_attachments", {{"sessionId", unsaved}});
  a = answer_dialog(d, {{"paths", picked}});
  // The copies were made before the save failed; the record stays without attachments and the
  // folder is left empty.
  EXPECT_EQ(a["err"].dump(), R"({"code":"storage","message":"The recording's files could not be saved."})");
  EXPECT_TRUE(stored(unsaved).attachments.empty());
  EXPECT_TRUE(fs::is_empty(sessions() / unsaved / "attachments"));
  // None of the three calls sends a draft event.
  EXPECT_TRUE(take_drafts().empty());
}

// The size is the opened file's and the record holds the bytes copied: a sysfs file says 4096
// bytes and has a few.
TEST_F(Drafts, TheRecordedSizeIsTheBytesCopied) {
  const fs::path sys = "/sys/devices/system/cpu/online";
  const std::string content = read_file(sys);
  // Skips where the file is missing or its reported size equals what is read, since then the test
  // would show nothing.
  if (content.empty() || fs::file_size(sys) == content.size()) GTEST_SKIP() << "no sysfs file to read at " << sys;
  store(record(kId));
  fs::create_directories(tmp_ / "p");
  // A symlink with a .txt name passes the filter, while its reads come from sysfs.
  fs::create_symlink(sys, tmp_ / "p" / "cpus.txt");
  start();
  auto a = answer_dialog(call_to_dialog("main", "recorder_add_attachments", {{"sessionId", kId}}),
                         {{"paths", {(tmp_ / "p" / "cpus.txt").string()}}});
  ASSERT_TRUE(a.contains("ok")) << a.dump();
  const auto rec = stored(kId);
  ASSERT_EQ(rec.attachments.size(), 1u);
  // Both the record and the answer give the bytes read, not the size the file reports.
  EXPECT_EQ(rec.attachments[0].size_bytes, content.size());
  EXPECT_EQ(a["ok"]["attachments"][0]["sizeBytes"], content.size());
  EXPECT_EQ(read_file(sessions() / kId / "attachments" / rec.attachments[0].file), content);
}

// Open dialogs wait without a thread: many more of them than the blocking pool has threads are
// open at once, the plain commands still answer meanwhile, and each call answers once its
// dialog closes.
TEST_F(Drafts, OpenDialogsHoldNoThread) {
  store(record(kId));
  const fs::path file = make_file(tmp_ / "p" / "agenda.txt", 5);
  const fs::path out = tmp_ / "out";
  fs::create_directories(out);
  start();
  constexpr int kEach = 20;  // 40 dialogs; the blocking pool has 16 threads
  std::map<int, std::string> calls;  // call id -> command
  // Each round sends an attachment call and a save_file call, both of which open dialogs, without
  // waiting for either.
  for (int i = 0; i < kEach; ++i) {
    const int attach = ++next_;
    program_->send({{"id", attach}, {"window", "main"}, {"cmd", "recorder_add_attachments"}, {"args", {{"sessionId", kId}}}});
    calls[attach] = "recorder_add_attachments";
    const int save = ++next_;
    // The file name comes from a header and the body is base64; what ends up written is checked at
    // the end.
    program_->send({{"id", save}, {"window", "main"}, {"cmd", "save_file"}, {"headers", {{"x-zelqo-file-name", "n.txt"}}},
                    {"body_base64", "aGVsbG8="}});
    calls[save] = "save_file";
  }
  std::vector<ojson> dialogs;
  // Every call must open its dialog before any call answers. An answer here means a call finished
  // without its dialog.
  while (dialogs.size() < calls.size()) {
    auto d = read_until([](const ojson& j) { return j.contains("dialog") || j.contains("id"); });
    ASSERT_TRUE(d) << dialogs.size() << " dialogs opened";
    ASSERT_TRUE(d->contains("dialog")) << "answered before its dialog closed: " << d->dump();
    dialogs.push_back(*d);
  }

  // The plain bodies run on the blocking pool, which the dialogs do not hold.
  for (const char* cmd : {"recorder_status", "recorder_draft"}) {
    SCOPED_TRACE(cmd);
    const auto t0 = std::chrono::steady_clock::now();
    // Each plain call must answer within 2 seconds while all 40 dialogs are open.
    auto a = call("dock", cmd, cmd == std::string("recorder_draft") ? ojson{{"sessionId", kId}} : ojson::object());
    EXPECT_TRUE(a.contains("ok")) << a.dump();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  }

  // The dialogs close in the reverse order: one attachment and one saved file, the rest cancelled.
  bool attached = false, saved = false;
  std::map<int, ojson> answers;
  // The first open dialog met gets the file and the first save dialog gets the path; every later
  // dialog is cancelled with null.
  for (auto it = dialogs.rbegin(); it != dialogs.rend(); ++it) {
    ojson line{{"dialog_answer", (*it)["id"]}};
    if ((*it)["dialog"] == "open") line["paths"] = attached ? ojson(nullptr) : ojson::array({file.string()});
    else line["path"] = saved ? ojson(nullptr) : ojson((out / "n.txt").string());
    attached = attached || (*it)["dialog"] == "open";
    saved = saved || (*it)["dialog"] == "save";
    program_->send(line);
  }
  while (answers.size() < calls.size()) {
    // Answers may come in any order, but each must belong to a sent call and come only once.
    auto a = read_until([](const ojson& j) { return j.contains("id") && !j.contains("dialog"); }, std::chrono::seconds(60));
    ASSERT_TRUE(a) << answers.size() << " calls answered";
    ASSERT_TRUE(calls.count((*a)["id"].get<int>())) << a->dump();
    EXPECT_TRUE(answers.emplace((*a)["id"].get<int>(), *a).second) << "answered twice: " << a->dump();
  }
  int saved_true = 0, attachments_seen = 0;
  for (const auto& [id, a] : answers) {
    ASSERT_TRUE(a.contains("ok")) << a.dump();
    if (calls[id] == "save_file") saved_true += a["ok"] == true;
    else attachments_seen = std::max<int>(attachments_seen, static_cast<int>(a["ok"]["attachments"].size()));
  }
  EXPECT_EQ(saved_true, 1);
  EXPECT_EQ(read_file(out / "n.txt"), "hello");
  EXPECT_EQ(attachments_seen, 1);
  // The record holds just the one attachment.
  EXPECT_EQ(stored(kId).attachments.size(), 1u);
}

}  // namespace

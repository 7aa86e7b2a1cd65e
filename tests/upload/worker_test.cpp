// The upload worker against the stand-in service: one attempt at a time where the record's
// resumption is the point, the worker task where the retry schedule, the final mark and the
// events are.
#include <gtest/gtest.h>

#include <thread>

#include "framework_core/log.h"
#include "upload_fixture.h"

using namespace zelqo_desktop_lib::upload;
using nlohmann::json;
using zelqo::test::UploadFixture;
using zelqo::test::sha256_hex;
namespace note = zelqo_desktop_lib::note;

namespace {

using Upload = UploadFixture;

// The lines of the log file written while `body` ran.
std::vector<std::string> log_lines_during(const std::filesystem::path& folder, const std::function<void()>& body) {
  zelqo::log::Settings settings;
  settings.folder = folder;
  zelqo::log::init(settings);
  body();
  zelqo::log::shutdown();
  std::vector<std::string> out;
  std::string text = zelqo::test::read_file(folder / "Zelqo.log");
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Without the date and time: "[target][LEVEL] message".
    if (line.size() > 22) out.push_back(line.substr(22));
    start = end + 1;
  }
  return out;
}

// "uploaded/total" of each progress event of a recording, in order.
std::vector<std::string> progress_of(const std::vector<zelqo::test::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.name == "upload://progress")
      out.push_back(std::to_string(e.payload["uploaded"].get<int>()) + "/" + std::to_string(e.payload["total"].get<int>()));
  return out;
}

TEST_F(Upload, StatusesThatAreNotUploadedAreLeftAlone) {
  for (auto status : {note::SessionStatus::Uploaded, note::SessionStatus::Interrupted, note::SessionStatus::Recording,
                      note::SessionStatus::Stopped}) {
    auto r = make_recording(2, [status](note::Session& s) { s.status = status; });
    const auto before = zelqo::test::read_file(dir_ / "sessions" / r.id / "session.json");
    auto done = attempt(r.id);
    EXPECT_TRUE(done) << done.error();
    EXPECT_EQ(zelqo::test::read_file(dir_ / "sessions" / r.id / "session.json"), before);
  }
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(standin_->requests().empty());
}

TEST_F(Upload, ChunksWithoutLinksAreAskedForOnTheNextAttempt) {
  standin_->configure({{"withhold_links", {1}}});
  auto r = make_recording(3);
  auto first = attempt(r.id);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), UploadError::retry("Some files have no upload link yet"));
  EXPECT_EQ(progress_of(events_of(r.id)), (std::vector<std::string>{"0/3", "1/3", "2/3"}));
  auto rec = load(r.id);
  EXPECT_EQ(rec.status, note::SessionStatus::Uploading);
  EXPECT_EQ(rec.uploaded_chunks, (std::vector<std::uint64_t>{0, 2}));
  ASSERT_TRUE(rec.meeting_id);
  EXPECT_EQ(events_of(r.id)[0].payload.dump(), R"({"sessionId":")" + r.id + R"(","uploaded":0,"total":3})");

  standin_->configure({{"withhold_links", json::array()}});
  auto second = attempt(r.id);
  ASSERT_TRUE(second) << second.error();
  auto links = standin_->requests_of("links");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]["path"], "/meetings/" + *rec.meeting_id + "/re-request-upload-urls");
  EXPECT_EQ(json::parse(links[0]["body"].get<std::string>()), json({{"chunk_indices", {1}}}));
  EXPECT_EQ(standin_->requests_of("meeting").size(), 1u);  // never created twice

  auto meetings = my_meetings();
  ASSERT_EQ(meetings.size(), 1u);
  EXPECT_EQ(meetings[0]["upload_status"], "completed");
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(meetings[0]["chunks"][i]["sha256"], sha256_hex(r.chunks[i])) << i;
    EXPECT_EQ(meetings[0]["chunks"][i]["puts"], 1) << i;
    EXPECT_EQ(meetings[0]["chunks"][i]["content_type"], "audio/mp4") << i;
  }
  EXPECT_FALSE(folder_exists(r.id));
  auto ev = events_of(r.id);
  EXPECT_EQ(progress_of(ev), (std::vector<std::string>{"0/3", "1/3", "2/3", "2/3", "3/3"}));
  EXPECT_EQ(ev.back().name, "upload://done");
  EXPECT_EQ(ev.back().payload.dump(),
            R"({"sessionId":")" + r.id + R"(","meetingId":")" + *rec.meeting_id + R"("})");
}

TEST_F(Upload, ACalendarEventTheServerRefusesIsDroppedOnce) {
  standin_->configure({{"reject_calendar_event", true}});
  auto linked = make_recording(1, [](note::Session& s) { s.calendar_event = json{{"id", "ev-1"}, {"provider", "google"}}; });
  auto done = attempt(linked.id);
  ASSERT_TRUE(done) << done.error();
  auto creates = standin_->requests_of("meeting");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(json::parse(creates[0]["body"].get<std::string>())["calendar_event"], json({{"id", "ev-1"}, {"provider", "google"}}));
  EXPECT_FALSE(json::parse(creates[1]["body"].get<std::string>()).contains("calendar_event"));
  EXPECT_EQ(my_meetings().size(), 1u);

  // Refused again: the second refusal is the job's end.
  standin_->configure({{"reject_calendar_event", false}});
  standin_->clear_requests();
  fault("meeting", 422, {{"error", {{"message", "calendar_event is not supported"}}}});
  fault("meeting", 422, {{"error", {{"message", "The title is not allowed"}}}});
  auto again = make_recording(1, [](note::Session& s) { s.calendar_event = json{{"id", "ev-2"}}; });
  auto refused = attempt(again.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), UploadError::fatal("The title is not allowed"));
  EXPECT_EQ(standin_->requests_of("meeting").size(), 2u);
  EXPECT_FALSE(load(again.id).meeting_id);
}

TEST_F(Upload, TheCreateRequestAsTheServiceReceivesIt) {
  struct Case {
    double duration;
    std::uint64_t length;
  };
  const Case cases[] = {{0.4, 1}, {100000, 86400}, {59.5, 60}};
  const std::string title(300, 't');
  for (const auto& c : cases) {
    auto r = make_recording(2, [&](note::Session& s) {
      s.duration_seconds = c.duration;
      s.title = "  " + title + "  ";
      s.user_notes = "  spaced notes  ";
    });
    ASSERT_TRUE(attempt(r.id));
  }
  auto meetings = my_meetings();
  ASSERT_EQ(meetings.size(), 3u);
  std::multiset<std::uint64_t> lengths;
  for (const auto& m : meetings) {
    const auto& f = m["fields"];
    lengths.insert(f["meeting_length"].get<std::uint64_t>());
    EXPECT_EQ(f["title"], std::string(255, 't'));
    EXPECT_EQ(f["user_notes"], "  spaced notes  ");
    EXPECT_EQ(f["number_of_chunks"], 2);
    EXPECT_EQ(f["source"], "desktop");
    EXPECT_EQ(f["recorded_at"], "2025-03-04T09:08:07Z");
    EXPECT_FALSE(f.contains("calendar_event"));
  }
  EXPECT_EQ(lengths, (std::multiset<std::uint64_t>{1, 60, 86400}));
}

TEST_F(Upload, ChunkMissingIsRepairedOnceByResendingOnlyThoseChunks) {
  fault("completion", 409, {{"error", {{"code", "chunk_missing"}, {"message", "Missing"}, {"chunk_indices", {1, 7}}}}});
  auto r = make_recording(3);
  auto done = attempt(r.id);
  ASSERT_TRUE(done) << done.error();
  auto links = standin_->requests_of("links");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(json::parse(links[0]["body"].get<std::string>()), json({{"chunk_indices", {1}}}));
  auto meetings = my_meetings();
  ASSERT_EQ(meetings.size(), 1u);
  EXPECT_EQ(meetings[0]["upload_status"], "completed");
  EXPECT_EQ(meetings[0]["chunks"][0]["puts"], 1);
  EXPECT_EQ(meetings[0]["chunks"][1]["puts"], 2);
  EXPECT_EQ(meetings[0]["chunks"][2]["puts"], 1);
  EXPECT_EQ(meetings[0]["chunks"][1]["sha256"], sha256_hex(r.chunks[1]));
  EXPECT_EQ(standin_->requests_of("completion").size(), 2u);

  // A second report in the same attempt is final; so is one that names no chunk of ours.
  struct Case {
    json first_indices;
    std::size_t completions;
  };
  const Case cases[] = {{{0}, 2}, {{9, 12}, 1}, {json::array(), 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_indices.dump());
    standin_->clear_requests();
    fault("completion", 409,
          {{"error", {{"code", "chunk_missing"}, {"message", "Still missing"}, {"chunk_indices", c.first_indices}}}}, 2);
    auto again = make_recording(2);
    auto refused = attempt(again.id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), UploadError::fatal("Still missing"));
    EXPECT_EQ(standin_->requests_of("completion").size(), c.completions);
    standin_->clear_faults();
  }
}

TEST_F(Upload, AMeetingGoneFromTheServiceIsForgottenAndTheRecordingFails) {
  start_worker();
  fault("completion", 404, {{"error", {{"code", "not_found"}}}});
  auto r = make_recording(2);
  queue_upload(*app_, r.id);
  auto end = wait_end(r.id);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->payload.dump(), R"({"sessionId":")" + r.id +
                                     R"(","message":"The note made for this recording is gone from Zelqo. )"
                                     R"(Uploading it again makes a new note.","retrying":false})");
  auto rec = load(r.id);
  EXPECT_EQ(rec.status, note::SessionStatus::Failed);
  EXPECT_EQ(rec.last_error.value_or(""), std::string(kMeetingGoneMessage));
  EXPECT_FALSE(rec.meeting_id);
  EXPECT_TRUE(rec.uploaded_chunks.empty());

  // Uploading it again makes a new meeting and sends every chunk.
  queue_upload(*app_, r.id);
  ASSERT_TRUE(wait_end(r.id, 2));
  EXPECT_EQ(events_of(r.id).back().name, "upload://done");
  EXPECT_EQ(my_meetings().size(), 2u);
}

TEST_F(Upload, ADiscardedMeetingIsGoneWhenNewLinksAreAskedFor) {
  standin_->configure({{"withhold_links", {0}}});
  auto r = make_recording(2);
  ASSERT_FALSE(attempt(r.id));
  const auto meeting = load(r.id).meeting_id.value_or("");
  ASSERT_FALSE(meeting.empty());
  ASSERT_EQ(standin_->call("POST", "/__standin/meetings/" + meeting + "/discard").status, 200);
  auto gone = attempt(r.id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), UploadError::fatal(std::string(kMeetingGoneMessage)));
  auto rec = load(r.id);
  EXPECT_FALSE(rec.meeting_id);
  EXPECT_TRUE(rec.uploaded_chunks.empty());
}

TEST_F(Upload, PassingFailuresFollowTheScheduleAndTheSixthIsFinal) {
  std::vector<double> failed_at;
  std::vector<std::string> states_while_waiting;
  on_event_ = [&](const std::string& name, const nlohmann::ordered_json& p) {
    if (name != "upload://failed") return;
    failed_at.push_back(clock_.steady_seconds());
    if (p["retrying"].get<bool>()) {
      auto rec = store_->load_session(p["sessionId"].get<std::string>());
      states_while_waiting.push_back(rec ? std::string(note::status_word(rec->status)) + "/" +
                                               rec->last_error.value_or("-")
                                         : "?");
    }
  };
  start_worker();
  fault("meeting", 503, {{"error", {{"message", "busy"}}}}, 6);
  auto r = make_recording(1);
  std::optional<zelqo::test::Event> end;
  const auto lines = log_lines_during(dir_ / "logs", [&] {
    queue_upload(*app_, r.id);
    end = wait_end(r.id);
  });
  ASSERT_TRUE(end);
  std::vector<std::string> expected_lines(
      5, "[zelqo_desktop_lib::upload][WARN] upload of a recording will be retried: Zelqo answered 503");
  expected_lines.push_back("[zelqo_desktop_lib::upload][ERROR] upload of a recording failed: Zelqo answered 503");
  EXPECT_EQ(lines, expected_lines);

  std::vector<bool> retrying;
  for (const auto& e : events_of(r.id))
    if (e.name == "upload://failed") {
      retrying.push_back(e.payload["retrying"].get<bool>());
      EXPECT_EQ(e.payload["message"], "Zelqo answered 503");
    }
  EXPECT_EQ(retrying, (std::vector<bool>{true, true, true, true, true, false}));
  ASSERT_EQ(failed_at.size(), 6u);
  const double expected_waits[] = {5, 20, 60, 300, 900};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(failed_at[i + 1] - failed_at[i], expected_waits[i]) << i;
  EXPECT_EQ(states_while_waiting, std::vector<std::string>(5, "uploading/-"));

  auto rec = load(r.id);
  EXPECT_EQ(rec.status, note::SessionStatus::Failed);
  EXPECT_EQ(rec.last_error.value_or(""), "Zelqo answered 503");
  EXPECT_EQ(standin_->requests_of("meeting").size(), 6u);
}

// Every save of the record fails once the meeting is asked for (its temporary file is blocked by
// a folder): six passing failures that say the record could not be saved, and the record, whose
// final mark could not be stored either, still says "uploading" without a meeting. Sent again
// once saves work, it goes on with the meeting the service made; no second one is made.
TEST_F(Upload, AMeetingTheRecordCouldNotTakeIsUsedWhenTheRecordingIsSentAgain) {
  auto r = make_recording(1);
  const auto blocker = dir_ / "sessions" / r.id / "session.json.tmp";
  on_event_ = [&](const std::string& name, const nlohmann::ordered_json&) {
    if (name == "upload://progress") std::filesystem::create_directories(blocker);
  };
  start_worker();
  queue_upload(*app_, r.id);
  auto end = wait_end(r.id);
  ASSERT_TRUE(end);
  std::vector<std::string> messages;
  for (const auto& e : events_of(r.id))
    if (e.name == "upload://failed") messages.push_back(e.payload["message"]);
  EXPECT_EQ(messages, std::vector<std::string>(6, "The recording could not be saved (is a directory)"));
  auto rec = load(r.id);
  EXPECT_EQ(rec.status, note::SessionStatus::Uploading);
  EXPECT_FALSE(rec.meeting_id);
  ASSERT_EQ(my_meetings().size(), 1u);
  const std::string meeting_id = my_meetings()[0]["id"];

  on_event_ = nullptr;
  std::filesystem::remove_all(blocker);
  queue_upload(*app_, r.id);
  auto done = wait_end(r.id, 2);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->name, "upload://done") << done->payload.dump();
  EXPECT_EQ(done->payload["meetingId"], meeting_id);
  const auto meetings = my_meetings();
  ASSERT_EQ(meetings.size(), 1u);
  EXPECT_EQ(meetings[0]["upload_status"], "completed");
  EXPECT_EQ(standin_->requests_of("meeting").size(), 1u);
}

TEST_F(Upload, AttachmentsRefusedSkippedAndResumed) {
  // The first attachment is refused as too large: marked sent and never uploaded. The second
  // one's confirmation fails once: the next attempt confirms it instead of creating it again.
  fault("attachment", 413, {{"error", {{"code", "too_large"}}}});
  fault("confirm", 503);
  auto r = make_recording(1, {}, {{"huge.mov", "video/quicktime"}, {"agenda.pdf", "application/pdf"}});
  auto first = attempt(r.id);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), UploadError::retry("Zelqo answered 503"));
  auto rec = load(r.id);
  ASSERT_EQ(rec.attachments.size(), 2u);
  EXPECT_TRUE(rec.attachments[0].uploaded);
  EXPECT_FALSE(rec.attachments[0].remote_id);
  EXPECT_FALSE(rec.attachments[1].uploaded);
  ASSERT_TRUE(rec.attachments[1].remote_id);

  auto second = attempt(r.id);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(folder_exists(r.id));
  auto creates = standin_->requests_of("attachment");
  ASSERT_EQ(creates.size(), 2u);  // the refused one, then the second, once
  EXPECT_EQ(json::parse(creates[1]["body"].get<std::string>()),
            json({{"file_name", "agenda.pdf"}, {"content_type", "application/pdf"}, {"size_bytes", r.attachments[1].size()}}));
  EXPECT_EQ(standin_->requests_of("confirm").size(), 2u);
  auto meetings = my_meetings();
  ASSERT_EQ(meetings.size(), 1u);
  ASSERT_EQ(meetings[0]["attachments"].size(), 1u);
  const auto& att = meetings[0]["attachments"][0];
  EXPECT_EQ(att["id"], *rec.attachments[1].remote_id);
  EXPECT_TRUE(att["confirmed"].get<bool>());
  EXPECT_EQ(att["object"]["sha256"], sha256_hex(r.attachments[1]));
  EXPECT_EQ(att["object"]["content_type"], "application/pdf");
}

TEST_F(Upload, AnAttachmentTheServiceForgotIsCreatedAgain) {
  fault("confirm", 503);
  auto r = make_recording(1, {}, {{"notes.txt", "text/plain"}});
  ASSERT_FALSE(attempt(r.id));
  const auto remote = load(r.id).attachments[0].remote_id.value_or("");
  ASSERT_FALSE(remote.empty());
  // The service lost it: its confirmation now fails, so it is deleted and created anew.
  fault("confirm", 409, {{"error", {{"code", "not_uploaded"}}}});
  ASSERT_TRUE(attempt(r.id));
  auto deletes = standin_->requests_of("delete");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_NE(deletes[0]["path"].get<std::string>().find(remote), std::string::npos);
  EXPECT_EQ(standin_->requests_of("attachment").size(), 2u);
}

TEST_F(Upload, AFolderThatIsGoneFailsAtOnceAndWritesNothing) {
  start_worker();
  const auto id = new_id();
  queue_upload(*app_, id);
  auto end = wait_end(id);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->payload["message"], "The recording's files could not be read (entity not found)");
  EXPECT_FALSE(end->payload["retrying"].get<bool>());
  EXPECT_FALSE(folder_exists(id));
  EXPECT_EQ(events_of(id).size(), 1u);

  // A chunk file missing from the folder: the same class of failure, and the record says so.
  auto r = make_recording(2);
  std::filesystem::remove(dir_ / "sessions" / r.id / "mixed" / "chunk_001.m4a");
  queue_upload(*app_, r.id);
  ASSERT_TRUE(wait_end(r.id));
  auto rec = load(r.id);
  EXPECT_EQ(rec.status, note::SessionStatus::Failed);
  EXPECT_EQ(rec.last_error.value_or(""), "The recording's files could not be read (entity not found)");
  EXPECT_EQ(rec.uploaded_chunks, (std::vector<std::uint64_t>{0}));
}

TEST_F(Upload, FileNamesThatLeaveTheRecordingsFolderAreNeverRead) {
  zelqo::test::write_file(dir_ / "secret.txt", "not the recording's");
  const std::string secret = (dir_ / "secret.txt").string();
  struct Case {
    const char* name;
    std::function<void(note::Session&)> tweak;
  } cases[] = {
      {"absolute chunk", [&](note::Session& s) { s.chunks[0] = secret; }},
      {"climbing chunk", [](note::Session& s) { s.chunks[0] = "../../../secret.txt"; }},
      {"absolute attachment", [&](note::Session& s) { s.attachments[0].file = secret; }},
      {"climbing attachment", [](note::Session& s) { s.attachments[0].file = "../../../secret.txt"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = make_recording(1, c.tweak, {{"notes.txt", "text/plain"}});
    auto a = attempt(r.id);
    ASSERT_FALSE(a);
    EXPECT_FALSE(a.error().is_retry());
    EXPECT_EQ(a.error().message, "The recording's files could not be read (invalid input parameter)");
  }
}

TEST_F(Upload, ADraftEditMadeWhileUploadingIsKept) {
  const auto folder = standin_->add_folder(email_, "Projects");
  auto r = make_recording(3);
  on_event_ = [&](const std::string& name, const nlohmann::ordered_json& p) {
    if (name == "upload://progress" && p["uploaded"] == 1) {
      auto edited = store_->update_session(r.id, [&](note::Session& s) {
        s.title = "Renamed while uploading";
        s.folder_id = folder;
        return true;
      });
      ASSERT_TRUE(edited);
    }
  };
  // The completion is refused, so the record stays for inspection.
  fault("completion", 422, {{"error", {{"message", "Not now"}}}});
  auto refused = attempt(r.id);
  ASSERT_FALSE(refused);
  auto rec = load(r.id);
  EXPECT_EQ(rec.title.value_or(""), "Renamed while uploading");
  EXPECT_EQ(rec.folder_id.value_or(""), folder);
  EXPECT_EQ(rec.uploaded_chunks, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_TRUE(rec.meeting_id);
  EXPECT_EQ(rec.status, note::SessionStatus::Uploading);

  // The next attempt files the meeting in the folder chosen meanwhile.
  on_event_ = nullptr;
  ASSERT_TRUE(attempt(r.id));
  auto meetings = my_meetings();
  ASSERT_EQ(meetings.size(), 1u);
  EXPECT_EQ(meetings[0]["folder_id"], folder);
}

TEST_F(Upload, AFolderTheServiceRefusesOnlyWarns) {
  auto r = make_recording(1, [](note::Session& s) { s.folder_id = "no-such-folder"; });
  zelqo::Status<UploadError> done = zelqo::ok_unit();
  const auto lines = log_lines_during(dir_ / "logs", [&] { done = attempt(r.id); });
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(lines, std::vector<std::string>{"[zelqo_desktop_lib::upload][WARN] could not file a recording in its "
                                            "folder: Fatal(\"Folder not found\")"});
  EXPECT_EQ(standin_->requests_of("folder").size(), 1u);
  EXPECT_FALSE(folder_exists(r.id));
  EXPECT_EQ(events_of(r.id).back().name, "upload://done");
}

TEST_F(Upload, ARecordWithoutChunksIsFinal) {
  start_worker();
  auto r = make_recording(0);
  queue_upload(*app_, r.id);
  auto end = wait_end(r.id);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->payload["message"], "Nothing was recorded");
  EXPECT_EQ(load(r.id).status, note::SessionStatus::Failed);
  EXPECT_TRUE(standin_->requests().empty());
}

// A clock whose seconds take a little real time, so that a retry wait is still running when
// the queue is closed.
class SlowClock final : public zelqo::Clock {
 public:
  double steady_seconds() override { return zelqo::system_clock().steady_seconds(); }
  std::int64_t unix_millis() override { return zelqo::system_clock().unix_millis(); }
  void sleep_for(std::chrono::duration<double> d) override {
    std::this_thread::sleep_for(std::chrono::duration<double>(d.count() * 0.05));
  }
};

TEST_F(Upload, ClosingTheQueueEndsTheWorkerEvenDuringARetryWait) {
  SlowClock slow;
  start_worker(&slow);
  fault("meeting", 503, nullptr, 100);
  auto r = make_recording(1);
  std::mutex m;
  std::condition_variable cv;
  bool first_failure = false;
  on_event_ = [&](const std::string& name, const nlohmann::ordered_json&) {
    if (name != "upload://failed") return;
    std::lock_guard lock(m);
    first_failure = true;
    cv.notify_all();
  };
  queue_upload(*app_, r.id);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return first_failure; }));
  }
  // The schedule's 1285 s would take over a minute on this clock; the worker must not wait it out.
  const auto before = std::chrono::steady_clock::now();
  zelqo_desktop_lib::upload::stop_upload_worker(*app_);
  on_event_ = nullptr;
  app_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
  EXPECT_EQ(load(r.id).status, note::SessionStatus::Uploading);  // queued again at the next start
  EXPECT_EQ(standin_->requests_of("meeting").size(), 1u);
}

TEST_F(Upload, IdsWithoutAWorkerAreDropped) {
  auto r = make_recording(1);
  queue_upload(*app_, r.id);  // no Uploader registered: nothing happens
  start_worker();
  EXPECT_FALSE(zelqo_desktop_lib::upload::start_upload_worker(*app_));  // one queue, one worker
  zelqo_desktop_lib::upload::stop_upload_worker(*app_);
  queue_upload(*app_, r.id);  // the worker has ended
  app_.reset();
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(load(r.id).status, note::SessionStatus::Ready);
}

// ---- answers lost after the service acted ----
//
// The service does what was asked, then the connection drops before its answer. Whether the
// worker hears of the loss (a new connection: "Could not reach ...", and a retry) or libcurl sends
// the request again by itself (a connection kept from the previous answer), the recording ends on
// the service whole, once. What the API gives no way to find again stays behind there unused: an
// empty meeting, an attachment never confirmed; a chunk's file may be stored twice over itself.

struct LostAnswerCase {
  const char* route;
  // The account's meetings after the upload, and the one the upload ended with.
  void (*check)(const std::vector<json>& meetings, const json& uploaded);
};

class LostAnswer : public UploadFixture, public ::testing::WithParamInterface<LostAnswerCase> {};

TEST_P(LostAnswer, TheRecordingArrivesWholeOnce) {
  const auto& c = GetParam();
  const std::string folder = standin_->add_folder(email_, "Clients");
  auto r = make_recording(3, [&](note::Session& s) { s.folder_id = folder; }, {{"slides.pdf", "application/pdf"}});
  standin_->fault({{"route", c.route}, {"lose_answer", true}});
  start_worker();
  queue_upload(*app_, r.id);
  auto end = wait_end(r.id);
  ASSERT_TRUE(end);
  ASSERT_EQ(end->name, "upload://done") << end->payload.dump();
  ASSERT_EQ(standin_->requests_of(c.route).front()["outcome"], "answer_lost");  // the fault did fire
  EXPECT_FALSE(folder_exists(r.id));

  const auto meetings = my_meetings();
  const json* uploaded = nullptr;
  for (const auto& m : meetings)
    if (m["id"] == end->payload["meetingId"]) uploaded = &m;
  ASSERT_TRUE(uploaded);
  const json& m = *uploaded;
  EXPECT_EQ(m["upload_status"], "completed");
  EXPECT_EQ(m["folder_id"], folder);
  ASSERT_EQ(m["chunks"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(m["chunks"][i]["stored"].get<bool>()) << i;
    EXPECT_EQ(m["chunks"][i]["sha256"], sha256_hex(r.chunks[i])) << i;
  }
  std::size_t confirmed = 0;
  for (const auto& a : m["attachments"]) {
    if (!a["confirmed"].get<bool>()) continue;
    EXPECT_EQ(a["object"]["sha256"], sha256_hex(r.attachments[0]));
    ++confirmed;
  }
  EXPECT_EQ(confirmed, 1u);
  c.check(meetings, m);
}

std::vector<int> puts_of(const json& meeting) {
  std::vector<int> out;
  for (const auto& chunk : meeting["chunks"]) out.push_back(chunk["puts"]);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Routes, LostAnswer,
    ::testing::Values(
        // A second meeting: the first one's id went down with the answer, and the API offers no
        // way to look a meeting up, so it stays on the service empty and never completed.
        LostAnswerCase{"meeting",
                       [](const std::vector<json>& meetings, const json& m) {
                         ASSERT_EQ(meetings.size(), 2u);
                         const json& other = meetings[0]["id"] == m["id"] ? meetings[1] : meetings[0];
                         EXPECT_EQ(other["upload_status"], "pending");
                         EXPECT_EQ(puts_of(other), (std::vector<int>{0, 0, 0}));
                         EXPECT_TRUE(other["attachments"].empty());
                         EXPECT_EQ(puts_of(m), (std::vector<int>{1, 1, 1}));
                       }},
        // The stored chunk is sent again through a new link and replaces itself.
        LostAnswerCase{"storage",
                       [](const std::vector<json>& meetings, const json& m) {
                         EXPECT_EQ(meetings.size(), 1u);
                         EXPECT_EQ(puts_of(m), (std::vector<int>{2, 1, 1}));
                       }},
        // The completion asked again is answered "run_in_flight": complete.
        LostAnswerCase{"completion",
                       [](const std::vector<json>& meetings, const json& m) {
                         EXPECT_EQ(meetings.size(), 1u);
                         EXPECT_EQ(m["completion_requests"], 2);
                         EXPECT_EQ(puts_of(m), (std::vector<int>{1, 1, 1}));
                       }},
        // A second attachment: the first one's id went down with the answer; it stays on the
        // service without a file, never confirmed.
        LostAnswerCase{"attachment",
                       [](const std::vector<json>& meetings, const json& m) {
                         EXPECT_EQ(meetings.size(), 1u);
                         ASSERT_EQ(m["attachments"].size(), 2u);
                         EXPECT_FALSE(m["attachments"][0]["confirmed"].get<bool>());
                         EXPECT_FALSE(m["attachments"][0]["object"]["stored"].get<bool>());
                       }},
        // Confirming again is answered 200: one attachment.
        LostAnswerCase{"confirm",
                       [](const std::vector<json>& meetings, const json& m) {
                         EXPECT_EQ(meetings.size(), 1u);
                         EXPECT_EQ(m["attachments"].size(), 1u);
                       }},
        // Filed, though the worker only logs that it could not tell.
        LostAnswerCase{"folder", [](const std::vector<json>& meetings, const json&) {
                         EXPECT_EQ(meetings.size(), 1u);
                       }}),
    [](const ::testing::TestParamInfo<LostAnswerCase>& info) { return std::string(info.param.route); });

}  // namespace

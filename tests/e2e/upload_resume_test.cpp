// A recording made through the program is uploaded; killing the program in the middle of the
// upload and starting it again resumes the same meeting; a meeting whose answer was lost on the way
// is made again; one that the full disk could not store is kept for the retry. The service holds
// the program to its rules throughout.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/headless_client.h"
#include "support/small_disk.h"
#include "support/standin_program.h"
#include "support/temp_dir.h"

using nlohmann::ordered_json;

namespace {

class Program {
 public:
  Program(const std::filesystem::path& root, const std::map<std::string, std::string>& env) : client_(root, {}, env) {}

  std::optional<ordered_json> wait_for(const zelqo::test::HeadlessClient::Predicate& pred,
                                       std::chrono::seconds limit = std::chrono::seconds(30)) {
    return client_.wait_within(pred, limit, std::chrono::milliseconds(500));
  }
  std::optional<ordered_json> call(int id, const ordered_json& request) {
    ordered_json r = request;
    r["id"] = id;
    client_.send(r);
    return wait_for([id](const ordered_json& j) { return j.contains("id") && j["id"] == id; });
  }
  static bool is_event(const ordered_json& j, const char* name) { return j.contains("event") && j["event"] == name; }
  zelqo::test::Child& child() { return client_; }

 private:
  zelqo::test::HeadlessClient client_;
};

// The stand-in, strict as the service, and the program's folders with a private runtime folder.
class UploadThroughTheProgram : public zelqo::test::StandinProgramTest {};

std::size_t meetings_of(const nlohmann::json& state) { return state.value("meetings", nlohmann::json::array()).size(); }

}  // namespace

TEST_F(UploadThroughTheProgram, AKilledUploadResumesTheSameMeeting) {
  const std::string code = standin.seed_account("resume@example.com");

  std::string session_id, meeting_id;
  {
    Program first(tmp.path(), program_env());
    ASSERT_TRUE(first.wait_for([](const ordered_json& j) { return j.contains("ready"); }));
    auto signed_in = first.call(1, {{"cmd", "auth_verify_otp"}, {"args", {{"email", "resume@example.com"}, {"code", code}}}});
    ASSERT_TRUE(signed_in && signed_in->contains("ok")) << (signed_in ? signed_in->dump() : "no answer");

    auto started = first.call(2, {{"cmd", "recorder_start"}, {"args", {{"options", {{"captureSystem", true}}}}}});
    ASSERT_TRUE(started && started->contains("ok")) << (started ? started->dump() : "no answer");
    session_id = (*started)["ok"]["sessionId"].get<std::string>();
    std::this_thread::sleep_for(std::chrono::seconds(2));

    // The chunk's upload hangs: the program is killed while it waits.
    standin.fault({{"route", "storage"}, {"count", 5}, {"delay_ms", 60000}});
    auto stopped = first.call(3, {{"cmd", "recorder_stop"}});
    ASSERT_TRUE(stopped && stopped->contains("ok")) << (stopped ? stopped->dump() : "no answer");
    ASSERT_TRUE(first.wait_for([](const ordered_json& j) { return Program::is_event(j, "upload://progress"); },
                               std::chrono::seconds(60)));
    for (int i = 0; i < 200 && standin.requests_of("storage").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(meetings_of(standin.state()), 1u);
    first.child().kill(SIGKILL);
    EXPECT_EQ(first.child().wait(), 128 + SIGKILL);
  }
  auto state = standin.state();
  meeting_id = state["meetings"][0]["id"].get<std::string>();
  EXPECT_EQ(state["meetings"][0]["upload_status"], "pending") << state.dump();
  standin.clear_faults();

  // The next start finds the recording "uploading" and resumes it.
  Program second(tmp.path(), program_env());
  auto done = second.wait_for([](const ordered_json& j) { return Program::is_event(j, "upload://done"); },
                              std::chrono::seconds(120));
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["payload"]["sessionId"], session_id);
  EXPECT_EQ((*done)["payload"]["meetingId"], meeting_id);
  state = standin.state();
  ASSERT_EQ(meetings_of(state), 1u) << state.dump();
  EXPECT_EQ(state["meetings"][0]["id"], meeting_id);
  EXPECT_EQ(state["meetings"][0]["upload_status"], "completed");
  EXPECT_EQ(state["meetings"][0]["chunks"].size(), 1u);
  EXPECT_TRUE(state["meetings"][0]["chunks"][0]["stored"].get<bool>());
  EXPECT_FALSE(std::filesystem::exists(tmp / "data" / "ai.hollarn.desktop" / "sessions" / session_id));
  second.child().write_line(R"({"close": "main"})");
  EXPECT_EQ(second.child().wait(std::chrono::seconds(15)), 0);
  EXPECT_EQ(standin.refused(), std::vector<nlohmann::json>{});
}

// The service creates the meeting, then the connection drops before its answer: the program
// cannot know the meeting's id, so it makes another and uploads everything into that one. The
// first stays behind empty (the service's API has no way to find it).
TEST_F(UploadThroughTheProgram, AMeetingWhoseAnswerWasLostIsMadeAgain) {
  const std::string code = standin.seed_account("lost@example.com");

  Program program(tmp.path(), program_env());
  ASSERT_TRUE(program.wait_for([](const ordered_json& j) { return j.contains("ready"); }));
  auto signed_in = program.call(1, {{"cmd", "auth_verify_otp"}, {"args", {{"email", "lost@example.com"}, {"code", code}}}});
  ASSERT_TRUE(signed_in && signed_in->contains("ok")) << (signed_in ? signed_in->dump() : "no answer");
  auto started = program.call(2, {{"cmd", "recorder_start"}, {"args", {{"options", {{"title", "Lost answer"}}}}}});
  ASSERT_TRUE(started && started->contains("ok")) << (started ? started->dump() : "no answer");
  const std::string session_id = (*started)["ok"]["sessionId"].get<std::string>();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  standin.fault({{"route", "meeting"}, {"lose_answer", true}});
  auto stopped = program.call(3, {{"cmd", "recorder_stop"}});
  ASSERT_TRUE(stopped && stopped->contains("ok")) << (stopped ? stopped->dump() : "no answer");

  // One passing failure (or none, when libcurl itself sent the request again), then done.
  auto done = program.wait_for([](const ordered_json& j) { return Program::is_event(j, "upload://done"); },
                               std::chrono::seconds(120));
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["payload"]["sessionId"], session_id);
  auto creates = standin.requests_of("meeting");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0]["outcome"], "answer_lost");
  auto state = standin.state();
  ASSERT_EQ(meetings_of(state), 2u) << state.dump();
  for (const auto& m : state["meetings"]) {
    EXPECT_EQ(m["fields"]["title"], "Lost answer");
    ASSERT_EQ(m["chunks"].size(), 1u);
    const bool uploaded = m["id"] == (*done)["payload"]["meetingId"];
    EXPECT_EQ(m["upload_status"], uploaded ? "completed" : "pending");
    EXPECT_EQ(m["chunks"][0]["stored"], uploaded);
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "data" / "ai.hollarn.desktop" / "sessions" / session_id));
  program.child().write_line(R"({"close": "main"})");
  EXPECT_EQ(program.child().wait(std::chrono::seconds(15)), 0);
  EXPECT_EQ(standin.refused(), std::vector<nlohmann::json>{});
}

// The service makes the meeting while the disk is full, so its id cannot be stored: a passing
// failure that says so. Once there is room the retry stores that same meeting and uploads into
// it; no second meeting is made.
TEST_F(UploadThroughTheProgram, AMeetingThatCouldNotBeSavedIsKeptForTheRetry) {
  zelqo::test::SmallDisk disk(tmp / "data" / "ai.hollarn.desktop" / "sessions");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.error();
  const std::string code = standin.seed_account("full@example.com");

  Program program(tmp.path(), program_env());
  ASSERT_TRUE(program.wait_for([](const ordered_json& j) { return j.contains("ready"); }));
  auto signed_in = program.call(1, {{"cmd", "auth_verify_otp"}, {"args", {{"email", "full@example.com"}, {"code", code}}}});
  ASSERT_TRUE(signed_in && signed_in->contains("ok")) << (signed_in ? signed_in->dump() : "no answer");
  auto started = program.call(2, {{"cmd", "recorder_start"}, {"args", {{"options", {{"captureSystem", false}}}}}});
  ASSERT_TRUE(started && started->contains("ok")) << (started ? started->dump() : "no answer");
  const std::string session_id = (*started)["ok"]["sessionId"].get<std::string>();
  ASSERT_TRUE(program.wait_for([](const ordered_json& j) {
    return Program::is_event(j, "recorder://tick") && j["payload"]["elapsedSeconds"].get<double>() >= 2.0;
  }));

  // The meeting's answer is held until the disk is full.
  standin.fault({{"route", "meeting"}, {"delay_ms", 60000}});
  auto stopped = program.call(3, {{"cmd", "recorder_stop"}});
  ASSERT_TRUE(stopped && stopped->contains("ok")) << (stopped ? stopped->dump() : "no answer");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (standin.call("GET", "/__standin/faults").body.value("held", 0) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(disk.fill(0));
  standin.release_faults();

  auto failed = program.wait_for([](const ordered_json& j) { return Program::is_event(j, "upload://failed"); },
                                 std::chrono::seconds(60));
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["payload"]["sessionId"], session_id);
  EXPECT_EQ((*failed)["payload"]["message"], "The recording could not be saved (no storage space)");
  EXPECT_EQ((*failed)["payload"]["retrying"], true);
  ASSERT_EQ(meetings_of(standin.state()), 1u);
  const std::string meeting_id = standin.state()["meetings"][0]["id"].get<std::string>();

  disk.free_space();
  auto done = program.wait_for([](const ordered_json& j) { return Program::is_event(j, "upload://done"); },
                               std::chrono::seconds(120));
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["payload"]["sessionId"], session_id);
  EXPECT_EQ((*done)["payload"]["meetingId"], meeting_id);
  auto state = standin.state();
  ASSERT_EQ(meetings_of(state), 1u) << state.dump();
  EXPECT_EQ(state["meetings"][0]["upload_status"], "completed");
  ASSERT_EQ(state["meetings"][0]["chunks"].size(), 1u);
  EXPECT_TRUE(state["meetings"][0]["chunks"][0]["stored"].get<bool>());
  EXPECT_EQ(standin.requests_of("meeting").size(), 1u);
  program.child().write_line(R"({"close": "main"})");
  EXPECT_EQ(program.child().wait(std::chrono::seconds(15)), 0);
  EXPECT_EQ(standin.refused(), std::vector<nlohmann::json>{});
}

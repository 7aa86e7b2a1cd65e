// A recording made through the program with two files attached while it runs goes to the
// stand-in service with both files: the meeting lists them by name, type and size, and the
// bytes it stored are the files' bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "support/headless_client.h"
#include "support/standin_fixture.h"
#include "support/temp_dir.h"
#include "support/sha256.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace std::chrono_literals;
using zelqo::test::sha256_hex;

namespace {

// Each byte is the low 8 bits of one Mersenne Twister draw, so a given seed always yields the same
// content; 150001 bytes make two full 64 KiB reads (131072) plus a partial one of 18929.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// A line counts as the answer only if it has the id and no "dialog" key, so the program's own
// dialog request cannot be taken for the answer when its id happens to equal the request's.
bool is_answer(const ordered_json& j, int id) { return j.contains("id") && !j.contains("dialog") && j["id"] == id; }

}  // namespace

TEST(AttachmentsThroughTheProgram, BothFilesReachTheMeeting) {
  zelqo::test::Standin standin;
  ASSERT_TRUE(standin.running()) << standin.error();
  // This runs before the program is launched below, so the exported settings are in place when it
  // starts.
  standin.export_env();
  zelqo::test::TempDir tmp;
  fs::create_directories(tmp / "run");
  // The runtime directory is limited to its owner, as the XDG Base Directory rules require of
  // XDG_RUNTIME_DIR.
  fs::permissions(tmp / "run", fs::perms::owner_all);
  // The returned code is the one-time code that the sign-in call below sends.
  const std::string code = standin.seed_account("files@example.com");

  // A picture (bytes of every value, across the 64 KiB read size) and a text, each with the
  // name the service must show.
  const std::string picture = random_bytes(150'001, 7), text = "# Agenda\n\n- budget\n- hiring\n";
  // The space and the upper-case extension check that the name reaches the service exactly as
  // given, while the type is still expected to be image/png.
  const fs::path picture_path = tmp / "picked" / "white board.PNG", text_path = tmp / "picked" / "agenda.md";
  zelqo::test::write_file(picture_path, picture);
  zelqo::test::write_file(text_path, text);

  zelqo::test::HeadlessClient program(tmp.path(), {},
                                      {{"XDG_CONFIG_HOME", (tmp / "config").string()},
                                       {"XDG_RUNTIME_DIR", (tmp / "run").string()}});
  // Polls every 500 ms, 30 s by default, and yields an empty optional on timeout.
  auto wait_for = [&](const zelqo::test::HeadlessClient::Predicate& pred, std::chrono::seconds limit = 30s) {
    return program.wait_within(pred, limit, 500ms);
  };
  // Sends one request and returns the first line answering its id, or empty if none comes within
  // the limit.
  auto call = [&](int id, const std::string& window, const std::string& cmd, const ordered_json& args) {
    program.send({{"id", id}, {"window", window}, {"cmd", cmd}, {"args", args}});
    return wait_for([id](const ordered_json& j) { return is_answer(j, id); });
  };
  ASSERT_TRUE(wait_for([](const ordered_json& j) { return j.contains("ready"); }));
  auto signed_in = call(1, "main", "auth_verify_otp", {{"email", "files@example.com"}, {"code", code}});
  ASSERT_TRUE(signed_in && signed_in->contains("ok")) << (signed_in ? signed_in->dump() : "no answer");
  auto started = call(2, "main", "recorder_start", {{"options", {{"title", "Files"}, {"captureSystem", false}}}});
  ASSERT_TRUE(started && started->contains("ok")) << (started ? started->dump() : "no answer");
  const std::string session_id = (*started)["ok"]["sessionId"].get<std::string>();

  // Attached from the dock while the recording runs, through the open-files dialog.
  program.send({{"id", 3}, {"window", "dock"}, {"cmd", "recorder_add_attachments"}, {"args", ordered_json::object()}});
  // The answer to request 3 only comes once the open-files dialog has been answered, so the dialog
  // is awaited first.
  auto dialog = wait_for([](const ordered_json& j) { return j.contains("dialog"); });
  ASSERT_TRUE(dialog) << "no dialog";
  ASSERT_EQ((*dialog)["dialog"], "open") << dialog->dump();
  // The dialog's own id ties the answer to it; the paths' order is the order the attachments are
  // checked in below.
  program.send({{"dialog_answer", (*dialog)["id"]}, {"paths", {picture_path.string(), text_path.string()}}});
  auto attached = wait_for([](const ordered_json& j) { return is_answer(j, 3); });
  ASSERT_TRUE(attached && attached->contains("ok")) << (attached ? attached->dump() : "no answer");
  ASSERT_EQ((*attached)["ok"]["sessionId"], session_id);
  ASSERT_EQ((*attached)["ok"]["attachments"].size(), 2u) << attached->dump();

  std::this_thread::sleep_for(2s);
  auto stopped = call(4, "main", "recorder_stop", ordered_json::object());
  ASSERT_TRUE(stopped && stopped->contains("ok")) << (stopped ? stopped->dump() : "no answer");
  // The upload gets 120 s, well past the 30 s default.
  auto done = wait_for([](const ordered_json& j) { return j.contains("event") && j["event"] == "upload://done"; }, 120s);
  ASSERT_TRUE(done) << "the upload did not finish";
  EXPECT_EQ((*done)["payload"]["sessionId"], session_id);

  const auto state = standin.state();
  ASSERT_EQ(state["meetings"].size(), 1u) << state.dump();
  const auto& meeting = state["meetings"][0];
  EXPECT_EQ(meeting["id"], (*done)["payload"]["meetingId"]);
  EXPECT_EQ(meeting["upload_status"], "completed");
  const auto& atts = meeting["attachments"];
  ASSERT_EQ(atts.size(), 2u) << meeting.dump();
  struct Expected {
    const char* name;
    const char* type;
    const std::string& bytes;
  };
  // Entries are matched by index, so the service must keep the attachments in the order the paths
  // were picked.
  const Expected expected[] = {{"white board.PNG", "image/png", picture}, {"agenda.md", "text/markdown", text}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].name);
    const auto& a = atts[i];
    EXPECT_EQ(a["file_name"], expected[i].name);
    EXPECT_EQ(a["content_type"], expected[i].type);
    EXPECT_EQ(a["size_bytes"], expected[i].bytes.size());
    EXPECT_TRUE(a["confirmed"].get<bool>());
    EXPECT_FALSE(a["deleted"].get<bool>());
    EXPECT_TRUE(a["object"]["stored"].get<bool>());
    EXPECT_EQ(a["object"]["size"], expected[i].bytes.size());
    EXPECT_EQ(a["object"]["sha256"], sha256_hex(expected[i].bytes));
    // Each file's object must have been written by exactly one put.
    EXPECT_EQ(a["object"]["puts"], 1);
  }
  // Sent, the recording's folder with its copies is gone.
  EXPECT_FALSE(fs::exists(tmp / "data" / "ai.hollarn.desktop" / "sessions" / session_id));
  program.write_line(R"({"close": "main"})");
  // Closing the main window must end the program with exit code 0 within 15 s.
  EXPECT_EQ(program.wait(15s), 0);
}

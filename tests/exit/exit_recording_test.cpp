// Closing the main window of the real program while it records: the recording is stopped and
// stored "stopped" with its duration, and the program ends with 0 within the bound.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "support/headless_client.h"
#include "support/temp_dir.h"

using nlohmann::ordered_json;

namespace {

TEST(ExitWhileRecording, StoresTheRecordingStoppedAndExitsWithZero) {
  zelqo::test::TempDir tmp;
  // The program as assembled.
  zelqo::test::HeadlessClient program(tmp.path());
  ASSERT_TRUE(program.wait_ready());
  program.write_line(R"({"id": 1, "window": "main", "cmd": "recorder_start",)"
                     R"( "args": {"options": {"title": "Exit", "captureSystem": false}}})");
  auto started = program.answer(1);
  ASSERT_TRUE(started);
  ASSERT_TRUE(started->contains("ok")) << started->dump();
  const std::string id = (*started)["ok"]["sessionId"];

  // Let it record for a second of its own time.
  double last_tick = 0;
  auto tick = program.wait_for([&](const ordered_json& j) {
    if (j.value("event", "") != "recorder://tick") return false;
    last_tick = j["payload"]["elapsedSeconds"].get<double>();
    return last_tick >= 1.0;
  });
  ASSERT_TRUE(tick);

  const auto closed_at = std::chrono::steady_clock::now();
  program.write_line(R"({"close": "main"})");
  auto exit_line = program.wait_for([](const ordered_json& j) { return j.contains("exit"); });
  ASSERT_TRUE(exit_line);
  EXPECT_EQ((*exit_line)["exit"], 0);
  EXPECT_EQ(program.wait(std::chrono::seconds(5)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, std::chrono::seconds(5));

  const auto folder = tmp / "data" / "ai.hollarn.desktop" / "sessions" / id;
  auto session = ordered_json::parse(zelqo::test::read_file(folder / "session.json"), nullptr, false);
  ASSERT_FALSE(session.is_discarded());
  EXPECT_EQ(session["status"], "stopped");
  const double duration = session["durationSeconds"].get<double>();
  EXPECT_GE(duration, last_tick);
  EXPECT_LT(duration, last_tick + 2.0);
  // The writers closed their open segment: the manifest lists it.
  EXPECT_NE(zelqo::test::read_file(folder / "segments.jsonl").find("\"track\":\"mic\""), std::string::npos);
}

}  // namespace

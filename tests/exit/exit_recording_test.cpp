// Closing the main window of the real program while it records, or the system's termination
// signals: the recording is stopped and stored "stopped" with its duration, and the program ends
// with 0 within the bound.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "support/headless_client.h"
#include "support/temp_dir.h"

using nlohmann::ordered_json;

namespace {

// Records for a second, ends the program with `end` and checks what it stored.
void record_then_end(const std::function<void(zelqo::test::HeadlessClient&)>& end) {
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
  end(program);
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

TEST(ExitWhileRecording, ClosingStoresTheRecordingStoppedAndExitsWithZero) {
  record_then_end([](zelqo::test::HeadlessClient& p) { p.write_line(R"({"close": "main"})"); });
}

// Logout and shutdown send SIGTERM, a lost session SIGHUP, a terminal's Ctrl+C SIGINT.
TEST(ExitWhileRecording, TerminationSignalsRunTheExitRoutine) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(sig);
    record_then_end([sig](zelqo::test::HeadlessClient& p) { p.kill(sig); });
  }
}

}  // namespace

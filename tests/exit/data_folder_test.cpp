// One program per data folder: a later zelqo-headless that cannot reach the running one's
// channel (another or no runtime folder, a channel that cannot be made) still finds the data
// folder taken, says so and ends without touching the recordings.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/instance_lock.h"
#include "support/headless_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

using nlohmann::ordered_json;
using zelqo::test::HeadlessClient;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAlreadyRuns = "already runs for this data folder";

// zelqo-headless in the folders of `root`, with `env` over them, its standard error in `err`.
std::unique_ptr<zelqo::test::Child> launch(const fs::path& root, const std::map<std::string, std::string>& env,
                                           const fs::path& err) {
  return std::make_unique<zelqo::test::Child>(
      std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", zelqo::test::build_path("zelqo-headless"),
                               err.string()},
      zelqo::test::headless_env(root, env));
}

std::string file_or_empty(const fs::path& p) { return fs::exists(p) ? zelqo::test::read_file(p) : std::string(); }

ordered_json session_of(const fs::path& folder) {
  return ordered_json::parse(file_or_empty(folder / "session.json"), nullptr, false);
}

// Ways in which a launch misses the running program's channel.
std::map<std::string, std::map<std::string, std::string>> missed_channels(const zelqo::test::TempDir& tmp) {
  // The channel's folder in this runtime folder is a link: the channel refuses it.
  fs::create_directories(tmp / "linked");
  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "linked" / "ai.hollarn.desktop");
  return {
      {"another runtime folder", {{"XDG_RUNTIME_DIR", (tmp / "other-run").string()}}},
      {"no runtime folder", {{"XDG_RUNTIME_DIR", ""}}},
      {"a runtime folder too long for a socket", {{"XDG_RUNTIME_DIR", (tmp / std::string(120, 'r')).string()}}},
      {"a channel folder that is a link", {{"XDG_RUNTIME_DIR", (tmp / "linked").string()}}},
  };
}

TEST(OneProgramPerDataFolder, ALaunchThatMissesTheChannelEndsWithoutTouchingTheRecording) {
  zelqo::test::TempDir tmp;
  HeadlessClient first(tmp.path());
  ASSERT_TRUE(first.wait_ready());
  first.send({{"id", 1}, {"cmd", "recorder_start"}, {"args", {{"options", {{"title", "Live"}, {"captureSystem", false}}}}}});
  auto started = first.answer(1);
  ASSERT_TRUE(started && started->contains("ok")) << (started ? started->dump() : "no answer");
  const std::string id = (*started)["ok"]["sessionId"];
  const fs::path live = tmp / "data" / "ai.hollarn.desktop" / "sessions" / id;
  ASSERT_EQ(session_of(live)["status"], "recording");
  const fs::path log = tmp / "state" / "ai.hollarn.desktop" / "logs" / "Zelqo.log";

  for (const auto& [what, env] : missed_channels(tmp)) {
    SCOPED_TRACE(what);
    const fs::path err = tmp / ("stderr of " + what);
    const std::string log_before = file_or_empty(log);
    auto later = launch(tmp.path(), env, err);
    later->close_stdin();
    EXPECT_EQ(later->wait(30s), 1);
    for (const auto& line : later->lines()) EXPECT_EQ(line.find("\"ready\""), std::string::npos) << line;
    EXPECT_NE(file_or_empty(err).find(kAlreadyRuns), std::string::npos) << file_or_empty(err);
    const std::string log_after = file_or_empty(log);
    ASSERT_GT(log_after.size(), log_before.size());
    EXPECT_NE(log_after.find(kAlreadyRuns, log_before.size()), std::string::npos) << log_after.substr(log_before.size());
    // No recovery ran: the live record is still the running one's.
    EXPECT_EQ(session_of(live)["status"], "recording");
  }

  // The running program is unharmed: it stops its recording (which goes on to be finalised) and
  // lists what it wrote.
  first.send({{"id", 2}, {"cmd", "recorder_stop"}});
  auto stopped = first.answer(2);
  ASSERT_TRUE(stopped && stopped->contains("ok")) << (stopped ? stopped->dump() : "no answer");
  first.send({{"close", "main"}});
  EXPECT_EQ(first.wait(15s), 0);
  const auto status = session_of(live)["status"];
  EXPECT_NE(status, "recording");
  EXPECT_NE(status, "interrupted");
  EXPECT_NE(file_or_empty(live / "segments.jsonl").find("\"track\":\"mic\""), std::string::npos);
}

// Two launches at the same moment, each with a runtime folder of its own: one runs, the other ends.
TEST(OneProgramPerDataFolder, OfTwoLaunchesAtOnceOneRuns) {
  zelqo::test::TempDir tmp;
  auto a = launch(tmp.path(), {{"XDG_RUNTIME_DIR", (tmp / "run-a").string()}}, tmp / "stderr-a");
  auto b = launch(tmp.path(), {{"XDG_RUNTIME_DIR", (tmp / "run-b").string()}}, tmp / "stderr-b");
  // The one that ends does so by itself; the one that runs waits for its input.
  std::optional<int> ended;
  zelqo::test::Child* running = nullptr;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!running && std::chrono::steady_clock::now() < until) {
    if ((ended = a->wait(100ms))) running = b.get();
    else if ((ended = b->wait(100ms))) running = a.get();
  }
  ASSERT_TRUE(running) << "neither launch ended";
  EXPECT_EQ(ended, 1);
  bool ready = false;
  while (auto line = running->read_line(30s))
    if (line->find("\"ready\"") != std::string::npos) {
      ready = true;
      break;
    }
  EXPECT_TRUE(ready) << "the other launch did not run";
  running->close_stdin();
  EXPECT_EQ(running->wait(15s), 0);
}

// The lock goes with the process, however it ends: after a kill the next launch, whatever its
// runtime folder, runs.
TEST(OneProgramPerDataFolder, AKilledProgramLeavesTheDataFolderFree) {
  zelqo::test::TempDir tmp;
  {
    HeadlessClient first(tmp.path());
    ASSERT_TRUE(first.wait_ready());
    first.kill(SIGKILL);
    ASSERT_TRUE(first.wait(10s));
  }
  HeadlessClient next(tmp.path(), {}, {{"XDG_RUNTIME_DIR", (tmp / "other-run").string()}});
  EXPECT_TRUE(next.wait_ready());
  next.close_stdin();
  EXPECT_EQ(next.wait(15s), 0);
}

// A program that is ending still holds the lock while its last threads stop: a launch just then
// waits for it and runs, rather than being refused. Here the test holds the lock, and lets it
// go once the launch has made its channel (which it does before it tries the lock).
TEST(OneProgramPerDataFolder, ALaunchWhileTheProgramEndsWaitsForItAndRuns) {
  zelqo::test::TempDir tmp;
  const fs::path data = tmp / "data" / "ai.hollarn.desktop";
  fs::create_directories(data);
  auto held = zelqo_desktop_lib::platform::take_instance_lock(data / ".instance.lock");
  ASSERT_TRUE(held.ok()) << held.error().message;

  const fs::path run = tmp / "run";
  HeadlessClient later(tmp.path(), {}, {{"XDG_RUNTIME_DIR", run.string()}});
  auto has_channel = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(run / "ai.hollarn.desktop", ec))
      if (e.path().extension() == ".sock") return true;
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!has_channel() && !later.wait(20ms) && std::chrono::steady_clock::now() < until) {
  }
  ASSERT_TRUE(has_channel()) << "the launch ended or made no channel";
  held.value().reset();
  EXPECT_TRUE(later.wait_ready(30s));
  later.close_stdin();
  EXPECT_EQ(later.wait(15s), 0);
}

// Where the system cannot lock at all (here the lock's name is taken by a folder), the program
// runs as it would without the lock and says so in the log, instead of refusing every launch.
TEST(OneProgramPerDataFolder, ALockThatCannotBeTriedLeavesTheProgramRunning) {
  zelqo::test::TempDir tmp;
  fs::create_directories(tmp / "data" / "ai.hollarn.desktop" / ".instance.lock");
  HeadlessClient program(tmp.path());
  EXPECT_TRUE(program.wait_ready());
  program.close_stdin();
  EXPECT_EQ(program.wait(15s), 0);
  EXPECT_NE(file_or_empty(tmp / "state" / "ai.hollarn.desktop" / "logs" / "Zelqo.log")
                .find("running without the data folder's lock"),
            std::string::npos);
}

}  // namespace

// The real program twice: a later zelqo-headless hands its argument list to the running one and
// ends with 0; closing the main window ends the program with 0.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/headless_client.h"
#include "support/temp_dir.h"

using nlohmann::ordered_json;
using zelqo::test::HeadlessClient;

namespace {

class Program : public ::testing::Test {
 protected:
  void start() {
    main_ = std::make_unique<HeadlessClient>(tmp_.path());
    ASSERT_TRUE(main_->wait_ready());
  }
  zelqo::test::TempDir tmp_;
  std::unique_ptr<HeadlessClient> main_;
};

TEST_F(Program, ALaterLaunchHandsItsLinkToTheRunningInstance) {
  start();
  struct Case {
    std::vector<std::string> args;
    bool link;
  } cases[] = {
      {{"hollarn://auth/callback?code=abc123&state=s1"}, true},
      {{}, false},
      {{"hollarn://a", "hollarn://b"}, false},
  };
  for (const auto& c : cases) {
    HeadlessClient later(tmp_.path(), c.args);
    later.close_stdin();
    EXPECT_EQ(later.wait(), 0);
    EXPECT_FALSE(later.read_line(std::chrono::milliseconds(200))) << "the later launch shows nothing of its own";

    // The running instance: the link (when there is one), then the main window comes forward.
    std::vector<ordered_json> seen;
    std::vector<std::string> main_ops;
    while (main_ops.size() < 3) {
      auto line = main_->read_line();
      ASSERT_TRUE(line) << "the running instance did not react";
      auto j = ordered_json::parse(*line, nullptr, false);
      seen.push_back(j);
      if (j.value("window", "") == "main" && j.contains("op")) main_ops.push_back(j["op"]);
    }
    EXPECT_EQ(main_ops, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
    int links = 0;
    for (const auto& j : seen)
      if (j.value("event", "") == "deep-link://new-url") {
        ++links;
        EXPECT_EQ(j["payload"], ordered_json::array({c.args.at(0)}));
      }
    EXPECT_EQ(links, c.link ? 1 : 0) << c.args.size() << " arguments";
  }
}

TEST_F(Program, ClosingTheMainWindowWhileIdleExitsAtOnceAndWritesNothing) {
  start();
  main_->write_line(R"({"close": "main"})");
  auto exit_line = main_->wait_for([](const ordered_json& j) { return j.contains("exit"); });
  ASSERT_TRUE(exit_line);
  EXPECT_EQ((*exit_line)["exit"], 0);
  EXPECT_EQ(main_->wait(std::chrono::seconds(2)), 0);
  const auto sessions = tmp_ / "data" / "ai.hollarn.desktop" / "sessions";
  if (std::filesystem::exists(sessions)) EXPECT_TRUE(std::filesystem::is_empty(sessions));
  // The way is free for the next start.
  start();
}

}  // namespace

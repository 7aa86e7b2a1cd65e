#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/headless_client.h"

using nlohmann::ordered_json;

namespace {

using Headless = zelqo::test::HeadlessProgramTest;

}  // namespace

TEST_F(Headless, AnswersAppConfigAndTheFrameworkRefusals) {
  program_->write_line(R"({"id": 1, "window": "main", "cmd": "app_config"})");
  auto a = program_->answer(1);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->contains("ok")) << a->dump();
  EXPECT_EQ((*a)["ok"].dump(),
            ordered_json({{"apiBaseUrl", (*a)["ok"]["apiBaseUrl"]}, {"version", "0.2.16"}, {"os", "linux"},
                          {"recording", true}, {"meetingDetection", true}, {"windowMaterial", "solid"}})
                .dump());

  program_->write_line(R"({"id": 2, "window": "dock", "cmd": "app_config"})");
  program_->write_line(R"({"id": 3, "window": "main", "cmd": "no_such_thing"})");
  auto refused = program_->answer(2);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["err"], "Command app_config not allowed by ACL");
  auto missing = program_->answer(3);
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["err"], "Command no_such_thing not found");
}

TEST_F(Headless, ABadLineIsAnsweredAndTheHostGoesOn) {
  program_->write_line("not json");
  program_->write_line("[1, 2]");
  auto e1 = program_->wait_for([](const ordered_json& j) { return j.contains("error"); });
  auto e2 = program_->wait_for([](const ordered_json& j) { return j.contains("error"); });
  EXPECT_TRUE(e1 && e2);
  program_->write_line(R"({"id": 9, "cmd": "app_config"})");
  auto a = program_->answer(9);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->contains("ok"));
}

TEST_F(Headless, ClosingTheMainWindowExitsWithZero) {
  program_->write_line(R"({"close": "main"})");
  auto exit_line = program_->wait_for([](const ordered_json& j) { return j.contains("exit"); });
  ASSERT_TRUE(exit_line);
  EXPECT_EQ((*exit_line)["exit"], 0);
  EXPECT_EQ(program_->wait(), 0);
}

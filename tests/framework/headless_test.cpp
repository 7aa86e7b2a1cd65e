#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/temp_dir.h"

using nlohmann::ordered_json;
using zelqo::test::Child;

namespace {

class Headless : public ::testing::Test {
 protected:
  void SetUp() override {
    child_ = std::make_unique<Child>(std::vector<std::string>{zelqo::test::build_path("zelqo-headless")},
                                     std::map<std::string, std::string>{{"XDG_DATA_HOME", (tmp_ / "data").string()},
                                                                        {"XDG_STATE_HOME", (tmp_ / "state").string()},
                                                                        {"XDG_RUNTIME_DIR", tmp_.path().string()}});
    ASSERT_TRUE(wait_for([](const ordered_json& j) { return j.contains("ready"); }));
  }
  // Reads lines until one matches; the matching line.
  std::optional<ordered_json> wait_for(const std::function<bool(const ordered_json&)>& pred) {
    while (auto line = child_->read_line()) {
      auto j = ordered_json::parse(*line, nullptr, false);
      if (!j.is_discarded() && pred(j)) return j;
    }
    return std::nullopt;
  }
  std::optional<ordered_json> answer(int id) {
    return wait_for([id](const ordered_json& j) { return j.contains("id") && j["id"] == id; });
  }
  zelqo::test::TempDir tmp_;
  std::unique_ptr<Child> child_;
};

}  // namespace

TEST_F(Headless, AnswersAppConfigAndTheFrameworkRefusals) {
  child_->write_line(R"({"id": 1, "window": "main", "cmd": "app_config"})");
  auto a = answer(1);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->contains("ok")) << a->dump();
  EXPECT_EQ((*a)["ok"].dump(),
            ordered_json({{"apiBaseUrl", (*a)["ok"]["apiBaseUrl"]}, {"version", "0.2.16"}, {"os", "linux"},
                          {"recording", true}, {"meetingDetection", true}, {"windowMaterial", "solid"}})
                .dump());

  child_->write_line(R"({"id": 2, "window": "dock", "cmd": "app_config"})");
  child_->write_line(R"({"id": 3, "window": "main", "cmd": "no_such_thing"})");
  auto refused = answer(2);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["err"], "Command app_config not allowed by ACL");
  auto missing = answer(3);
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["err"], "Command no_such_thing not found");
}

TEST_F(Headless, ABadLineIsAnsweredAndTheHostGoesOn) {
  child_->write_line("not json");
  child_->write_line("[1, 2]");
  auto e1 = wait_for([](const ordered_json& j) { return j.contains("error"); });
  auto e2 = wait_for([](const ordered_json& j) { return j.contains("error"); });
  EXPECT_TRUE(e1 && e2);
  child_->write_line(R"({"id": 9, "cmd": "app_config"})");
  auto a = answer(9);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->contains("ok"));
}

TEST_F(Headless, ClosingTheMainWindowExitsWithZero) {
  child_->write_line(R"({"close": "main"})");
  auto exit_line = wait_for([](const ordered_json& j) { return j.contains("exit"); });
  ASSERT_TRUE(exit_line);
  EXPECT_EQ((*exit_line)["exit"], 0);
  EXPECT_EQ(child_->wait(), 0);
}

// The dock's commands in the real program on the headless host, as the dock's page sends them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/headless_client.h"

using nlohmann::ordered_json;

namespace {

class DockProgram : public zelqo::test::HeadlessProgramTest {
 protected:
  // The lines up to and including the answer to the call.
  std::vector<ordered_json> call(int id, const std::string& window, const std::string& cmd,
                                 ordered_json args = ordered_json::object()) {
    // The request goes out as one JSON line, and the program's answer carries the same id, which
    // is what ends the wait below.
    program_->send({{"id", id}, {"window", window}, {"cmd", cmd}, {"args", args}});
    std::vector<ordered_json> lines;
    // Every line read is kept, window operations and events included, until the one answering this
    // id, so the answer is always the last element.
    program_->wait_for([&](const ordered_json& j) {
      lines.push_back(j);
      // A line without an id reads as 0, so callers must use nonzero ids.
      return j.value("id", 0) == id;
    });
    return lines;
  }
};

TEST_F(DockProgram, OpenNoteShowsTheMainWindowAndNavigatesIt) {
  auto lines = call(1, "dock", "dock_open_note");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().dump(), R"({"id":1,"ok":null})");
  std::vector<std::string> ops;
  bool navigated = false;
  for (const auto& j : lines) {
    if (j.value("window", "") == "main" && j.contains("op")) ops.push_back(j["op"]);
    // navigated holds the check of the last navigate event seen, and it needs all three
    // main-window operations to have come before that event.
    if (j.value("event", "") == "app://navigate")
      navigated = j["target"] == "main" && j["payload"] == "/record" && ops.size() == 3;
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  EXPECT_TRUE(navigated) << "the navigation follows the window coming forward";
}

TEST_F(DockProgram, HideAndExpandBeforeTheDockExistsAnswerNull) {
  auto hide = call(1, "dock", "dock_hide");
  auto expand = call(2, "dock", "dock_set_expanded", {{"expanded", true}});
  EXPECT_EQ(hide.back().dump(), R"({"id":1,"ok":null})");
  EXPECT_EQ(expand.back().dump(), R"({"id":2,"ok":null})");
  // No line may carry a window operation, because hide and expand with no dock touch no window.
  for (const auto* set : {&hide, &expand})
    for (const auto& j : *set) EXPECT_FALSE(j.contains("op")) << j.dump();
  auto bad = call(3, "dock", "dock_set_expanded", {{"expanded", "yes"}});
  EXPECT_TRUE(bad.back().contains("err")) << bad.back().dump();
  // The same command from the main window is refused with this exact ACL message.
  auto refused = call(4, "main", "dock_open_note");
  EXPECT_EQ(refused.back()["err"], "Command dock_open_note not allowed by ACL");
}

}  // namespace

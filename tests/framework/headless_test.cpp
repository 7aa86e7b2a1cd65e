/*
 * Drives the headless program through the fixture's program_ client by writing one JSON request
 * per line and reading back JSON lines, where "ok" carries a result and "err" a refusal. The tests
 * check the app_config values, the per-window ACL, unknown commands, argument errors raised before
 * a command runs, malformed lines that are answered without stopping the host, and the exit code
 * when the main window closes. Each request's answer is fetched by the id the request carried, so
 * several requests can be written before any answer is read.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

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
  // The whole "ok" object is compared as dumped text against an ordered_json, so key order counts
  // as well as values. apiBaseUrl is copied from the answer itself, so its value is not pinned
  // here.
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

// Each error names the argument key and the command, then the reason: a missing required key, a
// wrong JSON type, or a key repeated inside an options object.
TEST_F(Headless, ArgumentsThatDoNotReadAreRefusedBeforeTheBody) {
  struct Case {
    const char* line;
    const char* err;
  } cases[] = {
      {R"({"id": 10, "cmd": "auth_verify_otp", "args": {"email": "a@example.com"}})",
       "invalid args `code` for command `auth_verify_otp`: command auth_verify_otp missing required key code"},
      {R"({"id": 11, "cmd": "calendar_events", "args": {"timeMin": 5, "timeMax": "x"}})",
       "invalid args `timeMin` for command `calendar_events`: invalid type: integer `5`, expected a string"},
      {R"({"id": 12, "window": "dock", "cmd": "dock_set_expanded", "args": {"expanded": "yes"}})",
       "invalid args `expanded` for command `dock_set_expanded`: invalid type: string \"yes\", expected a boolean"},
      {R"({"id": 13, "cmd": "recorder_resolve", "args": {"sessionId": "x"}})",
       "invalid args `action` for command `recorder_resolve`: command recorder_resolve missing required key action"},
      // StartOptions refuses a key given twice, rather than reading the last one.
      {R"({"id": 14, "cmd": "recorder_start", "args": {"options": {"title": "a", "title": "b"}}})",
       "invalid args `options` for command `recorder_start`: duplicate field `title`"},
      {R"({"id": 15, "cmd": "recorder_start", "args": {"options": {"captureSystem": false, "captureSystem": false}}})",
       "invalid args `options` for command `recorder_start`: duplicate field `captureSystem`"},
  };
  // The counter must follow the ids written in the cases, 10 through 15 in order, so a new case
  // needs the next id.
  int id = 10;
  for (const auto& c : cases) {
    program_->write_line(c.line);
    auto a = program_->answer(id++);
    ASSERT_TRUE(a) << c.line;
    EXPECT_EQ((*a)["err"], c.err) << c.line;
  }
}

// The bad lines are: not JSON, not an object, a window that is a number, array or object, a
// body_base64 that is not a string, and one that is not base64.
TEST_F(Headless, ABadLineIsAnsweredAndTheHostGoesOn) {
  for (const char* line : {"not json", "[1, 2]", R"({"cmd":"","window":3})",
                           R"({"navigate":"https://example.com/","window":[]})",
                           R"({"id": 4, "cmd": "app_config", "window": {"label": "main"}})",
                           R"({"id": 5, "cmd": "app_config", "body_base64": 5, "args": {}})",
                           R"({"id": 6, "cmd": "app_config", "body_base64": "A*"})"}) {
    program_->write_line(line);
    // The wait also accepts a line with an "id", so an answer that wrongly succeeded fails the
    // next check instead of timing out.
    auto e = program_->wait_for([](const ordered_json& j) { return j.contains("error") || j.contains("id"); });
    ASSERT_TRUE(e) << line;
    EXPECT_TRUE(e->contains("error")) << line << " -> " << e->dump();
  }
  // A normal request after all the bad lines is still answered with "ok", which shows the host
  // kept reading its input.
  program_->write_line(R"({"id": 9, "cmd": "app_config"})");
  auto a = program_->answer(9);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->contains("ok"));
}

TEST_F(Headless, MalformedArgumentsOfTheFrameworkCommandsAreRefused) {
  const std::string listen_missing =
      "invalid args `event` for command `listen`: command listen missing required key event";
  struct Case {
    const char* line;
    // An empty err means the call must be answered with "ok". Arguments to event.listen that are
    // null, an array, a string or a number all report the missing event key. set_theme with null
    // or array arguments is answered ok.
    std::optional<std::string> err;  // none: answered ok
  } cases[] = {
      {R"({"cmd":"event.listen","args":null,"id":2})", listen_missing},
      {R"({"cmd":"event.listen","args":[],"id":3})", listen_missing},
      {R"({"cmd":"event.listen","args":"recorder://tick","id":4})", listen_missing},
      {R"({"cmd":"event.listen","args":5,"id":5})", listen_missing},
      {R"({"cmd":"event.listen","args":{"event":7},"id":6})",
       "invalid args `event` for command `listen`: invalid event name"},
      {R"({"cmd":"window.set_theme","args":{"theme":5},"id":7})",
       "invalid args `theme` for command `set_theme`: invalid type: integer `5`, expected a string"},
      {R"({"cmd":"window.set_theme","args":null,"id":8})", std::nullopt},
      {R"({"cmd":"window.set_theme","args":[1],"id":9})", std::nullopt},
      {R"({"cmd":"event.listen","args":{"event":"recorder://tick"},"id":10})", std::nullopt},
  };
  // The ids in the cases run from 2 to 10 in this order.
  int id = 2;
  for (const auto& c : cases) {
    program_->write_line(c.line);
    auto a = program_->answer(id++);
    ASSERT_TRUE(a) << c.line;
    if (c.err) EXPECT_EQ((*a)["err"], *c.err) << c.line;
    else EXPECT_TRUE(a->contains("ok")) << c.line << " -> " << a->dump();
  }
}

TEST_F(Headless, ClosingTheMainWindowExitsWithZero) {
  // Closing "main" must produce an "exit" line with code 0, and the process itself must also end
  // with status 0.
  program_->write_line(R"({"close": "main"})");
  auto exit_line = program_->wait_for([](const ordered_json& j) { return j.contains("exit"); });
  ASSERT_TRUE(exit_line);
  EXPECT_EQ((*exit_line)["exit"], 0);
  EXPECT_EQ(program_->wait(), 0);
}

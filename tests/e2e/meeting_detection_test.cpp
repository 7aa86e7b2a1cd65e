// Meeting detection through the program on the real sound server: a process named like a call
// application holds the microphone, the program offers to record it (or records it on its own),
// and ending that process stops the recording, which is then finalised and uploaded.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/headless_client.h"
#include "support/named_tool.h"
#include "support/pulse_suite.h"
#include "support/standin_fixture.h"
#include "support/temp_dir.h"

using nlohmann::ordered_json;
using zelqo::test::NamedTool;

namespace {

// The detector's clock runs this much faster: a minute of grace (and a prompt's lifetime)
// passes in 6 s.
constexpr const char* kSpeed = "10";

bool is_event(const ordered_json& j, const char* name) { return j.contains("event") && j["event"] == name; }

class MeetingDetection : public zelqo::test::PulseSuite<> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon_->ok()) << daemon_->error();
    use_default_devices();
    ASSERT_TRUE(standin_.running()) << standin_.error();
    standin_.export_env();
    std::filesystem::create_directories(tmp_ / "run");
    std::filesystem::permissions(tmp_ / "run", std::filesystem::perms::owner_all);
    program_ = std::make_unique<zelqo::test::HeadlessClient>(
        tmp_.path(), std::vector<std::string>{},
        std::map<std::string, std::string>{{"XDG_CONFIG_HOME", (tmp_ / "config").string()},
                                           {"XDG_RUNTIME_DIR", (tmp_ / "run").string()},
                                           {"ZELQO_HEADLESS_DETECTOR_SPEED", kSpeed}});
    ASSERT_TRUE(wait_for([](const ordered_json& j) { return j.contains("ready"); }));
    const std::string code = standin_.seed_account("meet@example.com");
    auto signed_in = call({{"cmd", "auth_verify_otp"}, {"args", {{"email", "meet@example.com"}, {"code", code}}}});
    ASSERT_TRUE(signed_in && signed_in->contains("ok")) << (signed_in ? signed_in->dump() : "no answer");
  }
  void TearDown() override {
    if (!program_) return;
    program_->write_line(R"({"close": "main"})");
    EXPECT_EQ(program_->wait(std::chrono::seconds(15)), 0);
  }

  std::optional<ordered_json> wait_for(const zelqo::test::HeadlessClient::Predicate& pred,
                                       std::chrono::seconds limit = std::chrono::seconds(20)) {
    return program_->wait_within(pred, limit, std::chrono::milliseconds(200));
  }
  // The first line seen so far that matches (a call's wait reads past events), else the next.
  std::optional<ordered_json> seen_or_next(const zelqo::test::HeadlessClient::Predicate& pred,
                                           std::chrono::seconds limit = std::chrono::seconds(20)) {
    for (const auto& line : program_->lines()) {
      auto j = ordered_json::parse(line, nullptr, false);
      if (!j.is_discarded() && pred(j)) return j;
    }
    return wait_for(pred, limit);
  }
  std::optional<ordered_json> event(const char* name, std::chrono::seconds limit = std::chrono::seconds(20)) {
    return seen_or_next([name](const ordered_json& j) { return is_event(j, name); }, limit);
  }
  std::optional<ordered_json> call(ordered_json request) {
    const int id = next_id_++;
    request["id"] = id;
    program_->send(request);
    return wait_for([id](const ordered_json& j) { return j.contains("id") && j["id"] == id; });
  }
  ordered_json settings(const ordered_json& patch) {
    auto r = call({{"cmd", "meeting_settings_set"}, {"args", {{"patch", patch}}}});
    EXPECT_TRUE(r && r->contains("ok")) << (r ? r->dump() : "no answer");
    return r ? (*r)["ok"] : ordered_json();
  }
  // The status once it satisfies the predicate (asked every 200 ms, at most `limit`).
  std::optional<ordered_json> status_when(const std::function<bool(const ordered_json&)>& pred,
                                          std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto r = call({{"cmd", "meeting_status"}});
      if (r && r->contains("ok") && pred((*r)["ok"])) return (*r)["ok"];
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return std::nullopt;
  }
  zelqo::test::Standin standin_;
  zelqo::test::TempDir tmp_;
  std::unique_ptr<zelqo::test::HeadlessClient> program_;
  int next_id_ = 1;
};

TEST_F(MeetingDetection, AskStartEndUpload) {
  auto s = settings({{"endGraceMinutes", 1}});
  EXPECT_EQ(s["endGraceMinutes"], 1);

  const auto began = std::chrono::steady_clock::now();
  NamedTool zoom(tmp_, "parecord", "zoom", zelqo::test::record_args());
  auto detected = event("meeting://detected");
  ASSERT_TRUE(detected);
  // Three seconds of capture on the detector's clock (0.3 s here), plus its one-second looks.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  const auto& d = (*detected)["payload"];
  EXPECT_EQ(d["appId"], "zoom.exe");
  EXPECT_EQ(d["appName"], "Zoom");
  EXPECT_EQ(d["browser"], false);
  EXPECT_EQ(d["mode"], "ask");
  auto prompt = event("meeting://prompt");
  ASSERT_TRUE(prompt);
  EXPECT_EQ((*prompt)["payload"]["meetingId"], d["meetingId"]);
  EXPECT_EQ((*prompt)["payload"]["firstRun"], true);
  EXPECT_EQ((*prompt)["payload"]["needsPermission"], false);
  // The dock in the Meeting layout (412 x 96), then shown.
  EXPECT_TRUE(seen_or_next([](const ordered_json& j) {
    return j.value("window", "") == "dock" && j.value("op", "") == "set_size" && j.value("width", 0.0) == 412 &&
           j.value("height", 0.0) == 96;
  }));
  EXPECT_TRUE(seen_or_next(
      [](const ordered_json& j) { return j.value("window", "") == "dock" && j.value("op", "").starts_with("show"); }));
  auto status = status_when([](const ordered_json& st) { return st["phase"] == "active" && !st["prompt"].is_null(); });
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["app"]["id"], "zoom.exe");
  EXPECT_EQ((*status)["meetingId"], d["meetingId"]);
  // The first offer is remembered in the settings file.
  auto file = zelqo::test::read_file(tmp_ / "data" / "ai.hollarn.desktop" / "meeting-detection.json");
  EXPECT_NE(file.find("\"firstRunNoticeShown\": true"), std::string::npos) << file;

  auto answered = call({{"cmd", "meeting_respond"}, {"args", {{"meetingId", d["meetingId"]}, {"action", "start"}}}});
  ASSERT_TRUE(answered && answered->contains("ok")) << (answered ? answered->dump() : "no answer");
  EXPECT_TRUE((*answered)["ok"].is_null());
  auto started = event("meeting://started");
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["payload"]["auto"], false);
  const std::string session_id = (*started)["payload"]["sessionId"].get<std::string>();
  auto rec = call({{"cmd", "recorder_status"}});
  ASSERT_TRUE(rec && rec->contains("ok"));
  EXPECT_EQ((*rec)["ok"]["startedBy"], "meeting");
  EXPECT_EQ((*rec)["ok"]["sessionId"], session_id);
  ASSERT_TRUE(status_when([](const ordered_json& st) { return st["recording"] == true && st["prompt"].is_null(); }));

  // The program's own capture is no call: with the recording running, only zoom is tracked.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  zoom.end();
  auto ended = event("meeting://ended", std::chrono::seconds(30));
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["payload"]["meetingId"], d["meetingId"]);
  EXPECT_EQ((*ended)["payload"]["stopped"], true);
  auto done = event("upload://done", std::chrono::seconds(90));
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["payload"]["sessionId"], session_id);
  auto idle = status_when([](const ordered_json& st) { return st["phase"] == "idle"; });
  ASSERT_TRUE(idle);
  EXPECT_TRUE((*idle)["meetingId"].is_null());
  EXPECT_EQ(standin_.refused(), std::vector<nlohmann::json>{});
}

TEST_F(MeetingDetection, AutoStartsByItselfAndBrowsersThatOnlyPlayAreNoCall) {
  // Only playback by a browser: a candidate without an application, never a prompt.
  {
    NamedTool firefox(tmp_, "paplay", "firefox", zelqo::test::playback_args());
    auto st = status_when([](const ordered_json& s) { return s["phase"] == "candidate"; });
    ASSERT_TRUE(st);
    EXPECT_TRUE((*st)["app"].is_null());
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // 10 s on the detector's clock
    st = status_when([](const ordered_json& s) { return true; });
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)["phase"], "candidate");
    EXPECT_TRUE((*st)["prompt"].is_null());
  }
  // A recording of the person's own is never taken for a call.
  auto manual = call({{"cmd", "recorder_start"}, {"args", {{"options", {{"captureSystem", true}}}}}});
  ASSERT_TRUE(manual && manual->contains("ok")) << (manual ? manual->dump() : "no answer");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto st = status_when([](const ordered_json&) { return true; });
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["phase"], "idle");
  ASSERT_TRUE(call({{"cmd", "recorder_stop"}}));

  settings({{"mode", "auto"}, {"endGraceMinutes", 1}});
  NamedTool zoom(tmp_, "parecord", "zoom", zelqo::test::record_args());
  auto started = seen_or_next([](const ordered_json& j) {
    return is_event(j, "meeting://started") && j["payload"]["auto"] == true;
  });
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["payload"]["appId"], "zoom.exe");
  EXPECT_EQ((*started)["payload"]["firstRun"], true);
  EXPECT_TRUE((*started)["payload"]["sessionId"].is_string());
  auto rec = call({{"cmd", "recorder_status"}});
  ASSERT_TRUE(rec && rec->contains("ok"));
  EXPECT_EQ((*rec)["ok"]["startedBy"], "meeting");
  zoom.end();
  auto ended = event("meeting://ended", std::chrono::seconds(30));
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["payload"]["stopped"], true);
}

}  // namespace

// Meeting detection through the program on the real sound server: a process named like a call
// application holds the microphone, the program offers to record it (or records it on its own),
// and ending that process stops the recording, which is then finalised and uploaded.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <latch>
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

// True only for event lines; answers and window operations have no "event" key.
bool is_event(const ordered_json& j, const char* name) { return j.contains("event") && j["event"] == name; }

class MeetingDetection : public zelqo::test::PulseSuite<> {
 protected:
  void SetUp() override {
    // Everything after this needs the sound server, so SetUp stops here if it failed to start.
    ASSERT_TRUE(daemon_->ok()) << daemon_->error();
    use_default_devices();
    ASSERT_TRUE(standin_.running()) << standin_.error();
    standin_.export_env();
    std::filesystem::create_directories(tmp_ / "run");
    std::filesystem::permissions(tmp_ / "run", std::filesystem::perms::owner_all);
    // detector_speed is virtual and is called from SetUp, after construction, so a subclass's
    // override sets the speed.
    program_ = std::make_unique<zelqo::test::HeadlessClient>(
        tmp_.path(), std::vector<std::string>{},
        std::map<std::string, std::string>{{"XDG_CONFIG_HOME", (tmp_ / "config").string()},
                                           {"XDG_RUNTIME_DIR", (tmp_ / "run").string()},
                                           {"ZELQO_HEADLESS_DETECTOR_SPEED", detector_speed()}});
    // Sign-in is only attempted after the program reports it is ready.
    ASSERT_TRUE(wait_for([](const ordered_json& j) { return j.contains("ready"); }));
    const std::string code = standin_.seed_account("meet@example.com");
    auto signed_in = call({{"cmd", "auth_verify_otp"}, {"args", {{"email", "meet@example.com"}, {"code", code}}}});
    ASSERT_TRUE(signed_in && signed_in->contains("ok")) << (signed_in ? signed_in->dump() : "no answer");
  }
  void TearDown() override {
    // program_ stays null when an assertion in SetUp returned before launching it, and then there
    // is nothing to close.
    if (!program_) return;
    program_->write_line(R"({"close": "main"})");
    EXPECT_EQ(program_->wait(std::chrono::seconds(15)), 0);
  }

  virtual const char* detector_speed() const { return kSpeed; }

  std::optional<ordered_json> wait_for(const zelqo::test::HeadlessClient::Predicate& pred,
                                       std::chrono::seconds limit = std::chrono::seconds(20)) {
    // Polls every 200 ms.
    return program_->wait_within(pred, limit, std::chrono::milliseconds(200));
  }
  // The first line seen so far that matches (a call's wait reads past events), else the next.
  std::optional<ordered_json> seen_or_next(const zelqo::test::HeadlessClient::Predicate& pred,
                                           std::chrono::seconds limit = std::chrono::seconds(20)) {
    // Lines that are not JSON are skipped, because parsing has exceptions turned off. The scan
    // starts at the first line, so it can return an event left over from earlier in the test.
    for (const auto& line : program_->lines()) {
      auto j = ordered_json::parse(line, nullptr, false);
      if (!j.is_discarded() && pred(j)) return j;
    }
    return wait_for(pred, limit);
  }
  std::optional<ordered_json> event(const char* name, std::chrono::seconds limit = std::chrono::seconds(20)) {
    return seen_or_next([name](const ordered_json& j) { return is_event(j, name); }, limit);
  }
  // Ids start at 1 and rise with each call. Unlike the attachments test, any line carrying the id
  // counts as the answer.
  std::optional<ordered_json> call(ordered_json request) {
    const int id = next_id_++;
    request["id"] = id;
    program_->send(request);
    return wait_for([id](const ordered_json& j) { return j.contains("id") && j["id"] == id; });
  }
  ordered_json settings(const ordered_json& patch) {
    auto r = call({{"cmd", "meeting_settings_set"}, {"args", {{"patch", patch}}}});
    EXPECT_TRUE(r && r->contains("ok")) << (r ? r->dump() : "no answer");
    // An error answer also yields null, because operator[] on the non-const copy inserts a null
    // "ok".
    return r ? (*r)["ok"] : ordered_json();
  }
  // The status once it satisfies the predicate (asked every 200 ms, at most `limit`).
  std::optional<ordered_json> status_when(const std::function<bool(const ordered_json&)>& pred,
                                          std::chrono::seconds limit = std::chrono::seconds(10)) {
    // Each poll is a call that may itself wait up to 20 s, so the whole wait can run past `limit`.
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
  // One minute of grace is 6 s of real time at speed 10.
  auto s = settings({{"endGraceMinutes", 1}});
  EXPECT_EQ(s["endGraceMinutes"], 1);

  const auto began = std::chrono::steady_clock::now();
  // The recording tool runs under a call application's name and holds the microphone until end()
  // or destruction.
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
  // After the prompt the detector must report phase "active" with a pending prompt for the same
  // app and meeting.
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
  // "auto" is false because the recording began from the answer, not from auto mode.
  EXPECT_EQ((*started)["payload"]["auto"], false);
  const std::string session_id = (*started)["payload"]["sessionId"].get<std::string>();
  auto rec = call({{"cmd", "recorder_status"}});
  ASSERT_TRUE(rec && rec->contains("ok"));
  EXPECT_EQ((*rec)["ok"]["startedBy"], "meeting");
  EXPECT_EQ((*rec)["ok"]["sessionId"], session_id);
  ASSERT_TRUE(status_when([](const ordered_json& st) { return st["recording"] == true && st["prompt"].is_null(); }));

  // The program's own capture is no call: with the recording running, only zoom is tracked.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The wait lets the recording run alongside the call before the call process ends.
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
    // The tool only plays sound under a browser's name.
    NamedTool firefox(tmp_, "paplay", "firefox", zelqo::test::playback_args());
    auto st = status_when([](const ordered_json& s) { return s["phase"] == "candidate"; });
    ASSERT_TRUE(st);
    EXPECT_TRUE((*st)["app"].is_null());
    // Long enough at speed 10 for a prompt to appear if one were going to.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // 10 s on the detector's clock
    // The predicate accepts any status, so this just takes the next one answered.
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
  // Only checks that the stop got an answer of some kind.
  ASSERT_TRUE(call({{"cmd", "recorder_stop"}}));

  settings({{"mode", "auto"}, {"endGraceMinutes", 1}});
  NamedTool zoom(tmp_, "parecord", "zoom", zelqo::test::record_args());
  // Scanning from the first line is safe here because nothing in this test has started a recording
  // through detection before this point.
  auto started = seen_or_next([](const ordered_json& j) {
    return is_event(j, "meeting://started") && j["payload"]["auto"] == true;
  });
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["payload"]["appId"], "zoom.exe");
  // firstRun is still true because each test runs on a fresh program and settings directory.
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

namespace {

// Answers to prompts, through the program: a prompt has one answer. The detector's clock runs 20
// times faster: a minute of grace (and a prompt's lifetime) passes in 3 s.
class MeetingAnswers : public MeetingDetection {
 protected:
  // Grace and a prompt's lifetime shrink to 3 s.
  const char* detector_speed() const override { return "20"; }

  // The first line from `mark` on that matches, waiting for it when it has not come yet.
  std::optional<ordered_json> line_from(std::size_t mark, const zelqo::test::HeadlessClient::Predicate& pred,
                                        std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto lines = program_->lines();
    for (std::size_t i = mark; i < lines.size(); ++i) {
      auto j = ordered_json::parse(lines[i], nullptr, false);
      if (!j.is_discarded() && pred(j)) return j;
    }
    return wait_for(pred, limit);
  }
  std::size_t count_from(std::size_t mark, const char* event_name) {
    std::size_t n = 0;
    const auto lines = program_->lines();
    for (std::size_t i = mark; i < lines.size(); ++i) {
      auto j = ordered_json::parse(lines[i], nullptr, false);
      if (!j.is_discarded() && is_event(j, event_name)) ++n;
    }
    return n;
  }
  // The index of the next line to arrive, used with line_from and count_from so that only lines
  // after it count.
  std::size_t mark() { return program_->lines().size(); }
  // A call of zoom that the program offers to record: its prompt's meeting id.
  std::string prompt_for_a_call() {
    // The mark is taken before the tool starts so the prompt cannot arrive before the search
    // begins.
    const std::size_t from = mark();
    zoom_ = std::make_unique<NamedTool>(tmp_, "parecord", "zoom", zelqo::test::record_args());
    auto prompt = line_from(from, [](const ordered_json& j) { return is_event(j, "meeting://prompt"); });
    EXPECT_TRUE(prompt);
    // An empty id means no prompt came within 20 s.
    return prompt ? (*prompt)["payload"]["meetingId"].get<std::string>() : std::string();
  }
  // The call ends; the detector goes back to idle (stopping the recording it started).
  void end_the_call() {
    const std::size_t from = mark();
    // Destroying the tool ends the call process.
    zoom_.reset();
    // Emitted after the stop of a recording that detection started.
    ASSERT_TRUE(line_from(from, [](const ordered_json& j) { return is_event(j, "meeting://ended"); }));
    ASSERT_TRUE(status_when([](const ordered_json& st) { return st["phase"] == "idle"; }, std::chrono::seconds(20)));
    auto rec = call({{"cmd", "recorder_status"}});
    ASSERT_TRUE(rec && rec->contains("ok"));
    // The person's own recording goes on after the call; one that detection started has stopped.
    if ((*rec)["ok"]["state"] == "recording" || (*rec)["ok"]["state"] == "paused") {
      auto stopped = call({{"cmd", "recorder_stop"}});
      ASSERT_TRUE(stopped && stopped->contains("ok")) << stopped->dump();
    }
  }
  // The answer of one meeting_respond, sent from `window`.
  ordered_json respond(const std::string& meeting_id, const char* action, const char* window = "main") {
    // The "window" field sets which window the answer appears to come from.
    auto r = call({{"cmd", "meeting_respond"}, {"window", window}, {"args", {{"meetingId", meeting_id}, {"action", action}}}});
    EXPECT_TRUE(r) << action;
    return r ? *r : ordered_json();
  }
  ordered_json recorder() {
    auto r = call({{"cmd", "recorder_status"}});
    EXPECT_TRUE(r && r->contains("ok"));
    return r ? (*r)["ok"] : ordered_json();
  }
  // The tool for the current call, replaced by each prompt_for_a_call and destroyed by
  // end_the_call.
  std::unique_ptr<NamedTool> zoom_;
};

TEST_F(MeetingAnswers, EachPromptHasOneAnswer) {
  settings({{"endGraceMinutes", 1}});
  const ordered_json null_answer = nullptr;
  {
    SCOPED_TRACE("a stale id, a later answer, start and start again");
    const std::string id = prompt_for_a_call();
    const std::size_t from = mark();
    // This id matches no prompt: the answer is a null "ok" and nothing starts recording.
    EXPECT_EQ(respond("0b9f4c1e-5a7d-4e21-9c3b-2f6d8e1a7b40", "start")["ok"], null_answer);
    EXPECT_EQ(recorder()["state"], "idle");
    // "later" for the live prompt's id is expected to fail with not_found and to leave the prompt
    // showing, as the next check confirms.
    EXPECT_EQ(respond(id, "later")["err"],
              ordered_json({{"code", "not_found"}, {"message", "That recording no longer exists."}}));
    EXPECT_FALSE(call({{"cmd", "meeting_status"}}).value()["ok"]["prompt"].is_null());
    EXPECT_EQ(respond("0b9f4c1e-5a7d-4e21-9c3b-2f6d8e1a7b40", "later")["ok"], null_answer);

    EXPECT_EQ(respond(id, "start")["ok"], null_answer);
    EXPECT_EQ(respond(id, "start")["ok"], null_answer);
    EXPECT_EQ(respond(id, "later")["ok"], null_answer);  // no prompt any more
    EXPECT_EQ(recorder()["startedBy"], "meeting");
    // Each answer's events come before the answer itself.
    EXPECT_TRUE(status_when([](const ordered_json& st) { return st["recording"] == true && st["prompt"].is_null(); }));
    EXPECT_EQ(count_from(from, "meeting://started"), 1u);
    end_the_call();
  }
  {
    SCOPED_TRACE("start while the person records");
    const std::string id = prompt_for_a_call();
    auto manual = call({{"cmd", "recorder_start"}, {"args", {{"options", {{"captureSystem", false}}}}}});
    ASSERT_TRUE(manual && manual->contains("ok")) << manual->dump();
    const std::size_t from = mark();
    EXPECT_EQ(respond(id, "start")["ok"], null_answer);
    EXPECT_EQ(recorder()["startedBy"], "manual");
    EXPECT_TRUE(status_when([](const ordered_json& st) { return st["prompt"].is_null() && !st["recording"]; }));
    EXPECT_EQ(count_from(from, "meeting://started"), 0u);
    end_the_call();
  }
  {
    SCOPED_TRACE("never with the override list full");
    ordered_json full = ordered_json::object();
    // Fills the overrides with 64 entries, app100.exe to app163.exe.
    for (int i = 0; i < 64; ++i) full["app" + std::to_string(100 + i) + ".exe"] = "ask";
    EXPECT_EQ(settings({{"appOverrides", full}})["appOverrides"].size(), 64u);
    const std::string id = prompt_for_a_call();
    const std::size_t from = mark();
    EXPECT_EQ(respond(id, "never")["ok"], null_answer);
    auto after = line_from(from, [](const ordered_json& j) { return is_event(j, "meeting://settings"); });
    ASSERT_TRUE(after);
    // The settings event must show the list unchanged, with no entry added for the call
    // application.
    EXPECT_EQ((*after)["payload"]["appOverrides"], full);
    EXPECT_TRUE(status_when([](const ordered_json& st) { return st["prompt"].is_null(); }));
    ordered_json cleared = ordered_json::object();
    // A null value removes an override, so the list comes back empty.
    for (const auto& [k, v] : full.items()) cleared[k] = nullptr;
    EXPECT_TRUE(settings({{"appOverrides", cleared}})["appOverrides"].empty());
    end_the_call();
  }
  {
    SCOPED_TRACE("start from the dock and never from the main window at once");
    const std::string id = prompt_for_a_call();
    const std::size_t from = mark();
    // Ids are taken from next_id_ by hand so later call()s never reuse them.
    const int first = next_id_++, second = next_id_++;
    // Both requests go out before either answer is read, so they race inside the program.
    program_->send({{"id", first}, {"window", "dock"}, {"cmd", "meeting_respond"},
                    {"args", {{"meetingId", id}, {"action", "start"}}}});
    program_->send({{"id", second}, {"window", "main"}, {"cmd", "meeting_respond"},
                    {"args", {{"meetingId", id}, {"action", "never"}}}});
    for (int n : {first, second}) {
      auto a = line_from(from, [n](const ordered_json& j) { return j.contains("id") && j["id"] == n; });
      ASSERT_TRUE(a) << n;
      EXPECT_EQ((*a)["ok"], null_answer) << a->dump();
    }
    const bool recorded = recorder()["state"] != "idle";
    const auto now = call({{"cmd", "meeting_settings_get"}});
    ASSERT_TRUE(now && now->contains("ok"));
    const bool turned_off = (*now)["ok"]["appOverrides"].contains("zoom.exe");
    // Exactly one of the two answers may act: either a recording started or the override was
    // written, never both and never neither.
    EXPECT_NE(recorded, turned_off) << "recorded: " << recorded << ", zoom turned off: " << turned_off;
    EXPECT_EQ(count_from(from, "meeting://started"), recorded ? 1u : 0u);
    end_the_call();
  }
}

// Two answers to one prompt at the same instant, one from the dock and one from the main window,
// round after round: one of them acts, the other answers null and leaves the dock alone.
TEST_F(MeetingAnswers, AnswersAtTheSameInstantHaveOneOutcome) {
  settings({{"endGraceMinutes", 1}});
  // Over 9 rounds, round % 3 pairs start with each of the three second answers three times.
  const char* const seconds[] = {"start", "never", "dismiss"};
  for (int round = 0; round < 9; ++round) {
    const char* second = seconds[round % 3];
    SCOPED_TRACE(std::string("round ") + std::to_string(round) + ": start and " + second);
    const std::string id = prompt_for_a_call();
    ASSERT_FALSE(id.empty());
    const std::size_t from = mark();
    const int ids[2] = {next_id_++, next_id_++};
    const char* const actions[2] = {"start", second};
    const char* const windows[2] = {"dock", "main"};
    // Both threads block at the latch and send only once both have arrived, so the two answers go
    // out together.
    std::latch together(2);
    std::thread senders[2];
    for (int i = 0; i < 2; ++i)
      senders[i] = std::thread([&, i] {
        together.arrive_and_wait();
        program_->send({{"id", ids[i]}, {"window", windows[i]}, {"cmd", "meeting_respond"},
                        {"args", {{"meetingId", id}, {"action", actions[i]}}}});
      });
    // Both sends finish before any answer is looked for.
    for (auto& t : senders) t.join();
    for (int n : ids) {
      auto a = line_from(from, [n](const ordered_json& j) { return j.contains("id") && j["id"] == n; });
      ASSERT_TRUE(a) << n;
      EXPECT_EQ((*a)["ok"], ordered_json(nullptr)) << a->dump();
    }
    ASSERT_TRUE(status_when([](const ordered_json& st) { return st["prompt"].is_null(); }));
    const bool recorded = recorder()["state"] != "idle";
    const auto now = call({{"cmd", "meeting_settings_get"}});
    ASSERT_TRUE(now && now->contains("ok"));
    const bool turned_off = (*now)["ok"]["appOverrides"].contains("zoom.exe");
    if (std::string_view(second) == "start") EXPECT_TRUE(recorded);
    // The else belongs to the "never" check, so in start and dismiss rounds the override must
    // never be set.
    if (std::string_view(second) == "never") EXPECT_NE(recorded, turned_off) << "recorded: " << recorded;
    else EXPECT_FALSE(turned_off);
    EXPECT_EQ(count_from(from, "meeting://started"), recorded ? 1u : 0u);

    // Marks where the ending began, so the scan below stops at the ended event caused by this
    // call's end and not at anything earlier.
    const std::size_t call_from = mark();
    end_the_call();
    if (recorded) {
      // From the answers until the call ended, the dock was never hidden.
      const auto lines = program_->lines();
      for (std::size_t i = from; i < lines.size(); ++i) {
        auto j = ordered_json::parse(lines[i], nullptr, false);
        if (j.is_discarded()) continue;
        if (i >= call_from && is_event(j, "meeting://ended")) break;
        // No line from the answers up to that event may hide the dock.
        EXPECT_FALSE(j.value("window", "") == "dock" && j.value("op", "") == "hide") << "line " << i << ": " << lines[i];
      }
    }
    // Removing the override lets the next round's call be prompted again.
    if (turned_off) settings({{"appOverrides", {{"zoom.exe", nullptr}}}});
  }
}

}  // namespace

/*
 * Drives calls through App::handle_invoke on a headless host with the windows "main" and "dock",
 * and checks each answer. The Dispatch fixture registers bodies per test, sends a call with a
 * Resolver that appends to answers_ under mu_ and wakes cv_, and then waits for a given number of
 * answers. The tests cover ACL and "not found" refusals, the texts for bad arguments, optional
 * strings, the order of spawned and coroutine answers, exceptions thrown by bodies, and the rule
 * of exactly one answer per call. DispatchLines instead hands raw JSON lines to the host and reads
 * the host's answer lines back out of the temporary sink file. A final test builds an App without
 * managed states to see the refusal for a missing state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "framework/app.h"
#include "framework/async.h"
#include "framework/headless/headless_host.h"
#include "app/app_config.h"
#include "app/states.h"
#include "framework/commands.h"
#include "support/headless_client.h"

using namespace zelqo_desktop_lib;
using zelqo::CommandArgs;
using zelqo::CommandBody;
using zelqo::CommandResult;
using zelqo::json;
using zelqo::InvokeCall;
using zelqo::Resolver;

namespace {

// One resolved call: whether it succeeded, and the value or the error text.
struct Answer {
  bool ok;
  json value;
};

// A program on the headless host with windows "main" and "dock", answers collected in order.
class Dispatch : public ::testing::Test {
 protected:
  // Builds the app fresh for each test, so every test starts with no command bodies set.
  void SetUp() override {
    // The host writes its answer lines into this temporary file, which DispatchLines reads back.
    sink_ = std::tmpfile();
    app_ = std::make_unique<zelqo::App>(std::make_unique<zelqo::HeadlessHost>(nullptr, sink_));
    // Without these states a command that takes a state argument is refused, as the last test
    // shows.
    register_managed_states(*app_, net::service_client().value());
    for (const char* label : {"main", "dock"}) {
      zelqo::WindowConfig c;
      c.label = label;
      // Both windows must exist before any call, since the window label is part of the ACL check.
      ASSERT_TRUE(app_->host().build_window(*app_, c, {}).ok());
    }
  }
  void TearDown() override {
    // The app, and with it the host that writes to sink_, is destroyed before the file is closed.
    app_.reset();
    std::fclose(sink_);
  }

  void call(const std::string& window, const std::string& cmd, json args = json::object(),
            std::optional<zelqo::RawBody> body = std::nullopt) {
    // The fifth field marks the call as local; the Resolver records the outcome under mu_ and
    // wakes any waiter.
    InvokeCall c{cmd, std::move(args), std::move(body), window, true,
                 Resolver([this](bool ok, const json& v) {
                   std::lock_guard lock(mu_);
                   answers_.push_back({ok, v});
                   cv_.notify_all();
                 }, cmd)};
    app_->handle_invoke(std::move(c));
  }
  // Waits up to 10 seconds for at least n answers, then returns a copy of all of them in arrival
  // order, which may be fewer than n on a timeout.
  std::vector<Answer> wait_answers(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return answers_.size() >= n; });
    return answers_;
  }
  // Clears the earlier answers first, so the single answer waited for belongs to this call.
  Answer one(const std::string& window, const std::string& cmd, json args = json::object(),
             std::optional<zelqo::RawBody> body = std::nullopt) {
    {
      std::lock_guard lock(mu_);
      answers_.clear();
    }
    call(window, cmd, std::move(args), std::move(body));
    auto a = wait_answers(1);
    EXPECT_EQ(a.size(), 1u);
    // On a timeout the failed expectation is already recorded, and an empty failure is returned so
    // the caller does not index past the end.
    return a.empty() ? Answer{false, json()} : a[0];
  }

  std::FILE* sink_ = nullptr;
  std::unique_ptr<zelqo::App> app_;
  // Guards answers_, which resolvers push to from the runtime's threads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
};

// A body that answers its arguments back, so a test can see what the dispatcher read.
CommandBody echo_body() {
  return [](zelqo::App&, const CommandArgs& a) -> CommandResult { return json(a.values); };
}

}  // namespace

TEST_F(Dispatch, AppConfigAnswersItsObjectInKeyOrder) {
  // app_config is granted to main only, so the same call from the dock is refused further down.
  app_->commands().set("app_config", [](zelqo::App&, const CommandArgs&) -> CommandResult { return json(app_config()); });
  auto a = one("main", "app_config");
  ASSERT_TRUE(a.ok);
  std::vector<std::string> keys;
  for (auto& [k, v] : a.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"apiBaseUrl", "version", "os", "recording", "meetingDetection", "windowMaterial"}));
  EXPECT_EQ(a.value["version"], "0.2.16");
  EXPECT_EQ(a.value["os"], "linux");
  EXPECT_EQ(a.value["windowMaterial"], "solid");
  EXPECT_EQ(a.value["recording"], true);
  auto refused = one("dock", "app_config");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Command app_config not allowed by ACL");
}

TEST_F(Dispatch, FrameworkRejectionTexts) {
  app_->commands().set("recorder_resolve", echo_body());
  app_->commands().set("dock_set_expanded", echo_body());
  app_->commands().set("recorder_start", echo_body());
  app_->commands().set("auth_verify_otp", echo_body());
  struct Case {
    const char* window;
    const char* cmd;
    json args;
    const char* text;
  } cases[] = {
      {"main", "no_such_command", json::object(), "Command no_such_command not found"},
      {"main", "recorder_status", json::object(), "Command recorder_status not found"},  // no body yet
      {"main", "dock_hide", json::object(), "Command dock_hide not allowed by ACL"},
      {"dock", "recorder_start", json::object(), "Command recorder_start not allowed by ACL"},
      {"dock", "save_file", json::object(), "Command save_file not allowed by ACL"},
      {"main", "recorder_resolve", json{{"sessionId", "x"}},
       "invalid args `action` for command `recorder_resolve`: command recorder_resolve missing required key action"},
      {"dock", "dock_set_expanded", json{{"expanded", "yes"}},
       "invalid args `expanded` for command `dock_set_expanded`: invalid type: string \"yes\", expected a boolean"},
      {"main", "recorder_start", json{{"options", 5}},
       "invalid args `options` for command `recorder_start`: invalid type: integer `5`, expected struct StartOptions"},
      {"main", "recorder_resolve", json{{"sessionId", nullptr}, {"action", "keep"}},
       "invalid args `sessionId` for command `recorder_resolve`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto a = one(c.window, c.cmd, c.args);
    EXPECT_FALSE(a.ok) << c.cmd;
    EXPECT_EQ(a.value, c.text) << c.cmd;
  }
  // A JSON argument asked of a raw-body call.
  auto raw = one("main", "recorder_resolve", json::object(), zelqo::RawBody{"bytes", {}});
  EXPECT_EQ(raw.value,
            "invalid args `sessionId` for command `recorder_resolve`: command recorder_resolve expected a value for key "
            "sessionId but the IPC call used a bytes payload");
}

// A handler that answers a name of its own (a command added to a dispatcher but not to the
// table) is never reached with it: the call is "not found" from every window and no body runs.
TEST_F(Dispatch, ANameOnlyAHandlerKnowsIsNotFound) {
  std::atomic<int> reached{0};
  // The handler would answer recorder_export itself, but the name is not in the table, so it is
  // refused before the handler can run; reached must stay 0.
  app_->set_invoke_handler([&](zelqo::App& app, InvokeCall& c) {
    if (c.command == "recorder_export") {
      ++reached;
      c.resolver.resolve(json(true));
      return true;
    }
    return zelqo::invoke_handler(app, c);
  });
  for (const char* window : {"main", "dock", "settings"}) {
    auto a = one(window, "recorder_export");
    EXPECT_FALSE(a.ok) << window;
    EXPECT_EQ(a.value, "Command recorder_export not found") << window;
  }
  std::optional<json> foreign;
  // Even a non-local call gets "not found" rather than an ACL refusal for a name that is not in
  // the table.
  app_->handle_invoke(InvokeCall{"recorder_export", json::object(), std::nullopt, "main", /*local_origin=*/false,
                                 Resolver([&](bool ok, const json& v) { if (!ok) foreign = v; })});
  EXPECT_EQ(foreign, json("Command recorder_export not found"));
  EXPECT_EQ(reached.load(), 0);
}

TEST_F(Dispatch, OptionalStringsAbsentOrNullGiveNoValue) {
  std::vector<std::optional<std::string>> seen;
  std::mutex m;
  app_->commands().set("recorder_discard", [&](zelqo::App&, const CommandArgs& a) -> CommandResult {
    std::lock_guard lock(m);
    // An absent key and an explicit null both read as no value; only a wrong type such as a
    // boolean is refused.
    seen.push_back(a.opt_str("sessionId"));
    return json();
  });
  EXPECT_TRUE(one("main", "recorder_discard", json::object()).ok);
  EXPECT_TRUE(one("main", "recorder_discard", json{{"sessionId", nullptr}}).ok);
  EXPECT_TRUE(one("dock", "recorder_discard", json{{"sessionId", "abc"}}).ok);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::nullopt);
  EXPECT_EQ(seen[1], std::nullopt);
  EXPECT_EQ(seen[2], "abc");
  EXPECT_EQ(one("main", "recorder_discard", json{{"sessionId", true}}).value,
            "invalid args `sessionId` for command `recorder_discard`: invalid type: boolean `true`, expected a string");
}

TEST_F(Dispatch, SpawnedAnswersComeInTheOrderTheyFinish) {
  // Builds a body that sleeps ms milliseconds and then answers name.
  auto sleeper = [](int ms, const char* name) {
    return [ms, name](zelqo::App&, const CommandArgs&) -> CommandResult {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return json(name);
    };
  };
  app_->commands().set("recorder_status", [](zelqo::App&, const CommandArgs&) -> CommandResult {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return json("status");
  });
  app_->commands().set("recorder_stop", sleeper(20, "stop"));
  app_->commands().set("recorder_pause", sleeper(150, "pause"));
  // The calls go out as status, pause, stop but sleep 300, 150 and 20 ms, so they finish and are
  // answered in the order stop, pause, status.
  call("main", "recorder_status");
  call("main", "recorder_pause");
  call("main", "recorder_stop");
  auto a = wait_answers(3);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].value, "stop");
  EXPECT_EQ(a[1].value, "pause");
  EXPECT_EQ(a[2].value, "status");
}

// Coroutine bodies that wait hold no thread: with more of them waiting than the runtime has
// threads, a plain spawned body still answers, and they all answer once the wait ends. One that
// throws is answered like a plain body that throws.
TEST_F(Dispatch, CoroutineBodiesWaitWithoutHoldingAThread) {
  zelqo::AsyncMutex gate;
  auto closed = gate.try_lock();
  app_->commands().set_async("auth_access_token", [&gate](zelqo::App&, const CommandArgs&) -> zelqo::Task<CommandResult> {
    auto pass = co_await gate.lock();
    co_return json("token");
  });
  app_->commands().set_async("auth_refresh", [](zelqo::App&, const CommandArgs&) -> zelqo::Task<CommandResult> {
    throw std::runtime_error("boom");
    co_return json();
  });
  app_->commands().set("recorder_status", [](zelqo::App&, const CommandArgs&) -> CommandResult { return json("status"); });
  // If a waiting coroutine held a thread, these 40 would starve the plain body and no early answer
  // would come.
  constexpr std::size_t kWaiting = 40;  // more than the workers and the blocking pool together
  for (std::size_t i = 0; i < kWaiting; ++i) call("main", "auth_access_token");
  call("main", "auth_refresh");
  call("main", "recorder_status");
  // The throwing body and the plain one answer while all 40 coroutines still wait on the gate;
  // their order is free, hence the multiset.
  auto early = wait_answers(2);
  ASSERT_EQ(early.size(), 2u);
  std::multiset<std::string> seen;
  for (const auto& a : early) seen.insert(a.value.dump());
  EXPECT_EQ(seen, (std::multiset<std::string>{R"("Command auth_refresh failed: boom")", R"("status")"}));

  // Opening the gate lets each waiter take the lock in turn and answer "token".
  closed.release();
  auto all = wait_answers(kWaiting + 2);
  ASSERT_EQ(all.size(), kWaiting + 2);
  for (std::size_t i = 2; i < all.size(); ++i) {
    EXPECT_TRUE(all[i].ok);
    EXPECT_EQ(all[i].value, "token");
  }
}

TEST_F(Dispatch, EveryCallIsAnsweredExactlyOnce) {
  app_->commands().set("recorder_stop", [](zelqo::App&, const CommandArgs&) -> CommandResult {
    return zelqo::err(json{{"code", "write"}, {"message", "no"}});
  });
  call("main", "recorder_stop");
  call("main", "recorder_stop");
  auto a = wait_answers(2);
  // The short pause lets any duplicate answer arrive before the count is checked under the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard lock(mu_);
  ASSERT_EQ(answers_.size(), 2u);
  EXPECT_FALSE(answers_[0].ok);
  // An err result is passed on unchanged as a failed answer holding the JSON object.
  EXPECT_EQ(answers_[0].value.dump(), R"({"code":"write","message":"no"})");
}

TEST_F(Dispatch, AnExceptionFromABodyIsAnsweredAndTheProgramGoesOn) {
  // An inline body and a spawned one, each throwing the JSON reader's error and something that
  // is no std::exception at all.
  auto reader_error = [](zelqo::App&, const CommandArgs&) -> CommandResult {
    // Turning a null value into a string throws, so the body fails from inside the JSON library.
    return json(json(nullptr).get<std::string>());
  };
  auto odd_throw = [](zelqo::App&, const CommandArgs&) -> CommandResult { throw 42; };
  for (const char* cmd : {"recorder_sessions", "recorder_stop"}) {
    app_->commands().set(cmd, reader_error);
    auto a = one("main", cmd);
    EXPECT_FALSE(a.ok) << cmd;
    // rfind with position 0 is a prefix test: the text must start with "Command <name> failed: ".
    EXPECT_EQ(a.value.get<std::string>().rfind(std::string("Command ") + cmd + " failed: ", 0), 0u) << a.value.dump();
    app_->commands().set(cmd, odd_throw);
    a = one("main", cmd);
    EXPECT_FALSE(a.ok) << cmd;
    // A thrown value that is not a std::exception still gets an answer with a fixed text.
    EXPECT_EQ(a.value, std::string("Command ") + cmd + " failed: an unknown exception");
  }
  app_->commands().set("recorder_stop", echo_body());
  // After four throwing calls the app still answers a normal call.
  EXPECT_TRUE(one("main", "recorder_stop").ok);
}

// Lines through the headless host, as a page's calls arrive: the answers as the host writes them.
class DispatchLines : public Dispatch {
 protected:
  // The cast is valid because SetUp always builds the app on a HeadlessHost.
  void send(const std::string& line) { static_cast<zelqo::HeadlessHost&>(app_->host()).handle_line(*app_, line); }
  // The host's answer line to the call `id`, as its text.
  std::optional<std::string> answer_line(int id) { return zelqo::test::answer_line_in(sink_, id); }
};

// A key repeated inside the start options is refused, while repeats elsewhere are folded into one.
TEST_F(DispatchLines, AKeyGivenTwiceRefusesTheStartOptionsOnly) {
  std::atomic<int> started{0};
  app_->commands().set("recorder_start", [&](zelqo::App&, const CommandArgs& a) -> CommandResult {
    ++started;
    return json(a.values);
  });
  app_->commands().set("recorder_set_draft", echo_body());
  struct Case {
    const char* line;
    const char* answer;
  } cases[] = {
      {R"({"id":1,"cmd":"recorder_start","args":{"options":{"title":"a","captureSystem":true,"title":"b"}}})",
       R"({"id":1,"err":"invalid args `options` for command `recorder_start`: duplicate field `title`"})"},
      {R"({"id":2,"cmd":"recorder_start","args":{"options":{"captureSystem":true,"captureSystem":true}}})",
       R"({"id":2,"err":"invalid args `options` for command `recorder_start`: duplicate field `captureSystem`"})"},
      // An unknown member is skipped with whatever it holds.
      {R"({"id":3,"cmd":"recorder_start","args":{"options":{"title":"a","extra":{"k":1,"k":1}}}})",
       R"({"id":3,"ok":{"options":{"title":"a","extra":{"k":1}}}})"},
      {R"({"id":4,"cmd":"recorder_start","args":{"options":{"title":"a","captureSystem":false}}})",
       R"({"id":4,"ok":{"options":{"title":"a","captureSystem":false}}})"},
      // Other records read as before.
      {R"({"id":5,"cmd":"recorder_set_draft","args":{"draft":{"title":"a","title":"a"}}})",
       R"({"id":5,"ok":{"draft":{"title":"a"}}})"},
  };
  for (const auto& c : cases) {
    send(c.line);
    // Every line begins with {"id": (6 characters), so for {"id":1,... substr(6) starts at "1,"
    // and stoi reads 1.
    auto a = answer_line(std::stoi(std::string(c.line).substr(6)));
    ASSERT_TRUE(a) << c.line;
    EXPECT_EQ(*a, c.answer) << c.line;
  }
  // Only the two accepted start calls, ids 3 and 4, reached the body.
  EXPECT_EQ(started.load(), 2);
}

TEST_F(DispatchLines, ARecordAnsweredAsItsOwnTextLeavesTheHostAsItIs) {
  app_->commands().set("recorder_stop", [](zelqo::App&, const CommandArgs&) -> CommandResult {
    // The answer text is written as given, so number forms such as 0.00001, 1e16 and 0.0 come back
    // as they were written rather than reformatted.
    return zelqo::raw_json(R"({"durationSeconds":0.00001,"n":[1e16,0.0]})");
  });
  send(R"({"id":7,"cmd":"recorder_stop"})");
  auto a = answer_line(7);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, R"({"id":7,"ok":{"durationSeconds":0.00001,"n":[1e16,0.0]}})");
}

// The App here gets no call to register_managed_states, so a body that needs the recorder state
// cannot run.
TEST(DispatchWithoutStates, AStateArgumentWhoseTypeIsNotRegistered) {
  std::FILE* sink = std::tmpfile();
  {
    zelqo::App app(std::make_unique<zelqo::HeadlessHost>(nullptr, sink));
    app.commands().set("recorder_sessions", [](zelqo::App&, const CommandArgs&) -> CommandResult { return json(); });
    std::optional<json> got;
    app.handle_invoke(InvokeCall{"recorder_sessions", json::object(), std::nullopt, "main", true,
                                 Resolver([&](bool ok, const json& v) { if (!ok) got = v; })});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got,
              "state not managed for field `recorder` on command `recorder_sessions`. You must call `.manage()` before "
              "using this command");
  }
  // The file is closed only after the block has destroyed the app that writes to it.
  std::fclose(sink);
}

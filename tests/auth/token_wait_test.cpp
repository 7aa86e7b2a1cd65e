// Token calls that wait for a slow or failing refresh, through the program: they hold no thread
// while they wait, so the recorder's commands still answer at once, and a refresh that fails
// ends every call that waited for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/headless_client.h"
#include "support/standin_program.h"

using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWaiters = 20;

// The program, with every answer it wrote kept by id with the time it was read.
class Program {
 public:
  Program(const std::filesystem::path& root, const std::map<std::string, std::string>& env) : client_(root, {}, env) {}

  bool ready() {
    return client_.wait_within([](const ordered_json& j) { return j.contains("ready"); }, std::chrono::seconds(30))
        .has_value();
  }
  void send(int id, const std::string& cmd, const ordered_json& args = ordered_json::object()) {
    client_.send({{"id", id}, {"window", "main"}, {"cmd", cmd}, {"args", args}});
  }
  // Reads until every id in [first, last] has an answer or `limit` has passed.
  bool collect(int first, int last, std::chrono::milliseconds limit) {
    auto done = [&] {
      for (int id = first; id <= last; ++id)
        if (!answers_.count(id)) return false;
      return true;
    };
    if (done()) return true;
    client_.wait_within(
        [&](const ordered_json& j) {
          if (j.contains("id") && j["id"].is_number_integer()) answers_[j["id"].get<int>()] = {j, Clock::now()};
          return done();
        },
        limit, std::chrono::milliseconds(50));
    return done();
  }
  struct Answer {
    ordered_json line;
    Clock::time_point at;
  };
  const Answer* answer(int id) const {
    auto it = answers_.find(id);
    return it == answers_.end() ? nullptr : &it->second;
  }
  zelqo::test::HeadlessClient& client() { return client_; }

 private:
  zelqo::test::HeadlessClient client_;
  std::map<int, Answer> answers_;
};

double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

class TokenWaits : public zelqo::test::StandinProgramTest {
 protected:
  void SetUp() override {
    StandinProgramTest::SetUp();
    if (HasFatalFailure()) return;
    // Tokens that live 30 s are stale at once (the margin is 60 s): every token call refreshes.
    standin.configure({{"access_ttl_seconds", 30}});
    const std::string code = standin.seed_account("waits@example.test");
    program = std::make_unique<Program>(tmp.path(), program_env());
    ASSERT_TRUE(program->ready());
    program->send(1, "auth_verify_otp", {{"email", "waits@example.test"}, {"code", code}});
    ASSERT_TRUE(program->collect(1, 1, std::chrono::seconds(30)));
    ASSERT_TRUE(program->answer(1)->line.contains("ok")) << program->answer(1)->line.dump();
    standin.clear_requests();
  }
  void TearDown() override {
    standin.clear_faults();
    if (program) {
      program->send(2, "auth_sign_out");
      program->collect(2, 2, std::chrono::seconds(10));
      program->client().write_line(R"({"close": "main"})");
      EXPECT_EQ(program->client().wait(std::chrono::seconds(15)), 0);
    }
  }

  // Sends the token calls (ids 100...) and gives them a moment to reach the refresh lock (the
  // stand-in logs a request only once it has answered it).
  Clock::time_point start_waiters() {
    const auto sent = Clock::now();
    for (int i = 0; i < kWaiters; ++i) program->send(100 + i, "auth_access_token");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return sent;
  }

  // recorder_status and recorder_stop while the token calls wait: both answer within a second.
  void expect_recorder_answers_at_once(int first_id) {
    const auto asked = Clock::now();
    program->send(first_id, "recorder_status");
    program->send(first_id + 1, "recorder_stop");
    ASSERT_TRUE(program->collect(first_id, first_id + 1, std::chrono::seconds(20)));
    for (int id : {first_id, first_id + 1}) {
      const double took = seconds_between(asked, program->answer(id)->at);
      RecordProperty("recorder_answer_" + std::to_string(id) + "_s", std::to_string(took));
      EXPECT_LT(took, 1.0) << program->answer(id)->line.dump();
    }
    EXPECT_TRUE(program->answer(first_id)->line.contains("ok")) << program->answer(first_id)->line.dump();
    // Nothing is recording, so the stop answers the recorder's error (an answer all the same).
    EXPECT_TRUE(program->answer(first_id + 1)->line.contains("err")) << program->answer(first_id + 1)->line.dump();
  }

  std::unique_ptr<Program> program;
};

TEST_F(TokenWaits, ASlowRefreshLeavesTheRecorderAnswering) {
  standin.fault({{"route", "refresh"}, {"delay_ms", 8000}, {"count", 1}});
  const auto sent = start_waiters();
  ASSERT_NO_FATAL_FAILURE(expect_recorder_answers_at_once(200));
  // The waiters still wait for the refresh meanwhile.
  EXPECT_FALSE(program->answer(100));

  ASSERT_TRUE(program->collect(100, 100 + kWaiters - 1, std::chrono::seconds(30)));
  const std::string token = program->answer(100)->line["ok"].get<std::string>();
  for (int i = 0; i < kWaiters; ++i) {
    const auto* a = program->answer(100 + i);
    ASSERT_TRUE(a->line.contains("ok")) << a->line.dump();
    EXPECT_EQ(a->line["ok"], token) << "call " << i;
    EXPECT_GT(seconds_between(sent, a->at), 7.0);
  }
  EXPECT_EQ(standin.requests_of("refresh").size(), 1u);
}

TEST_F(TokenWaits, AFailedRefreshEndsEveryWaiterWithItsFailure) {
  standin.fault({{"route", "refresh"}, {"status", 503}, {"count", 1000}});
  const auto sent = start_waiters();
  ASSERT_NO_FATAL_FAILURE(expect_recorder_answers_at_once(300));

  ASSERT_TRUE(program->collect(100, 100 + kWaiters - 1, std::chrono::seconds(60)));
  Clock::time_point first = Clock::time_point::max(), last = Clock::time_point::min();
  for (int i = 0; i < kWaiters; ++i) {
    const auto* a = program->answer(100 + i);
    EXPECT_EQ(a->line["err"], ordered_json({{"code", "network"}})) << a->line.dump();
    first = std::min(first, a->at);
    last = std::max(last, a->at);
  }
  // One refresh: three attempts, 1 s and 3 s apart. Every waiter ends with it, not one refresh
  // after another.
  const double one_refresh = seconds_between(sent, first);
  const double all_done = seconds_between(sent, last);
  RecordProperty("one_refresh_s", std::to_string(one_refresh));
  RecordProperty("all_waiters_s", std::to_string(all_done));
  EXPECT_GE(one_refresh, 4.0);
  EXPECT_LT(all_done, one_refresh + 1.0);
  EXPECT_EQ(standin.requests_of("refresh").size(), 3u);
}

}  // namespace

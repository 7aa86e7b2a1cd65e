// The recording's tick loop and its toasts in the real program: a silent recording on a private
// sound server is asked "Still recording?" and then stopped, the toasts reach the notification
// service on the test's bus, and a service that never answers holds up neither the ticks nor the
// stop. The recording's time runs 20 times faster (the silence limit of a minute passes in 3 s,
// the minute of warning in another 3 s).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "notify/silent_service.h"
#include "support/headless_client.h"
#include "support/notification_server.h"
#include "support/pulse_suite.h"

using nlohmann::ordered_json;
using zelqo::test::HeadlessClient;
using zelqo::test::NotificationServer;

namespace {

constexpr double kSpeed = 20;
using Clock = std::chrono::steady_clock;

struct Tick {
  Clock::time_point at;
  double elapsed;
  bool counting_down;
};

class TickToasts : public zelqo::test::PulseSuite<> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon_->ok()) << daemon_->error();
    use_default_devices();
  }
  void start(bool with_service) {
    server_ = std::make_unique<NotificationServer>(with_service);
    ASSERT_TRUE(server_->ready()) << server_->error();
    auto env = server_->env();
    env["ZELQO_HEADLESS_TICK_SPEED"] = std::to_string(kSpeed);
    env["ZELQO_API_BASE_URL"] = "https://127.0.0.1:9";
    env["GSETTINGS_BACKEND"] = "memory";
    program_ = std::make_unique<HeadlessClient>(tmp_.path(), std::vector<std::string>{}, env);
    ASSERT_TRUE(program_->wait_ready());
  }
  void TearDown() override {
    if (!program_) return;
    program_->close_stdin();
    EXPECT_EQ(program_->wait(std::chrono::seconds(20)), 0);
  }
  ordered_json call(const std::string& cmd, ordered_json args = ordered_json::object()) {
    const int id = next_id_++;
    program_->send({{"id", id}, {"window", "main"}, {"cmd", cmd}, {"args", args}});
    auto a = program_->answer(id);
    return a ? *a : ordered_json();
  }
  // Starts a recording of the silent microphone with a silence limit of a minute and reads its
  // ticks until the tick loop stopped it; the moment of the stop in `stopped_at`. `mid_countdown`
  // runs once, a second into the countdown.
  std::vector<Tick> record_until_stopped(Clock::time_point& stopped_at,
                                         const std::function<void()>& mid_countdown = nullptr) {
    EXPECT_EQ(call("meeting_settings_set", {{"patch", {{"silenceStopMinutes", 1}}}})["ok"]["silenceStopMinutes"], 1);
    auto started = call("recorder_start", {{"options", {{"captureSystem", false}}}});
    EXPECT_TRUE(started.contains("ok")) << started.dump();
    std::vector<Tick> ticks;
    std::optional<Clock::time_point> first_countdown;
    bool mid_done = !mid_countdown;
    auto stop = program_->wait_within(
        [&](const ordered_json& j) {
          const std::string event = j.value("event", "");
          if (event == "recorder://tick") {
            ticks.push_back({Clock::now(), j["payload"]["elapsedSeconds"].get<double>(),
                             !j["payload"]["autoStop"].is_null()});
            if (ticks.back().counting_down && !first_countdown) first_countdown = ticks.back().at;
            if (!mid_done && first_countdown && Clock::now() - *first_countdown >= std::chrono::seconds(1)) {
              mid_done = true;
              mid_countdown();
            }
          }
          return event == "recorder://event" && j["payload"].value("code", "") == "auto_stopped_silence";
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50));
    EXPECT_TRUE(stop) << "the tick loop never stopped the silent recording";
    stopped_at = Clock::now();
    return ticks;
  }

  zelqo::test::TempDir tmp_;
  std::unique_ptr<NotificationServer> server_;
  std::unique_ptr<HeadlessClient> program_;
  int next_id_ = 1;
};

// The ticks of the countdown: the first one that counts down to the last.
std::vector<Tick> countdown(const std::vector<Tick>& ticks) {
  std::vector<Tick> out;
  for (const auto& t : ticks)
    if (t.counting_down) out.push_back(t);
  return out;
}

TEST_F(TickToasts, TheWarningThenTheStopNoticeInItsPlace) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  Clock::time_point stopped_at;
  std::optional<int> during;
  auto ticks = record_until_stopped(stopped_at, [&] { during = server_->displayed(); });
  ASSERT_FALSE(countdown(ticks).empty()) << "no countdown before the stop";
  EXPECT_EQ(during, 1) << "the warning is on screen during the countdown";

  // The stop notice is shown by the tick thread itself before it ends; it takes the warning's
  // place, so one toast is on screen.
  ASSERT_TRUE(zelqo::test::wait_until(
      [&] {
        auto shown = server_->displayed();
        return shown && *shown == 1 && server_->close_all() && !server_->history().empty();
      },
      std::chrono::seconds(10)));
  auto history = server_->history();
  ASSERT_EQ(history.size(), 1u) << "the warning was replaced, not shown beside the notice";
  EXPECT_EQ(history[0].appname, "Zelqo");
  EXPECT_EQ(history[0].summary, "Recording stopped");
  // Escaped for the service's body markup, so it shows as written.
  EXPECT_EQ(history[0].body, "Zelqo hasn&apos;t heard anything for 1 minute. Your notes are on the way.");
}

TEST_F(TickToasts, AServiceThatNeverAnswersDelaysNeitherTheTicksNorTheStop) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  zelqo::test::SilentService silent(server_->bus_address());
  ASSERT_TRUE(silent.owned());
  Clock::time_point stopped_at;
  auto ticks = record_until_stopped(stopped_at);
  auto down = countdown(ticks);
  ASSERT_GE(down.size(), 2u);

  // The warning's call waits up to its bound (3 s) for the silent service: the ticks go on at
  // their pace meanwhile, and the recording's time with them.
  double longest_gap = 0;
  for (std::size_t i = 1; i < down.size(); ++i) {
    longest_gap = std::max(longest_gap, std::chrono::duration<double>(down[i].at - down[i - 1].at).count());
    EXPECT_GT(down[i].elapsed, down[i - 1].elapsed);
  }
  EXPECT_LT(longest_gap, 1.0) << "a tick waited for the toast";
  // A minute of warning on the recording's time, 3 s here; the stop is not 3 s late.
  const double warned_for = std::chrono::duration<double>(stopped_at - down.front().at).count();
  EXPECT_GT(warned_for, 60 / kSpeed * 0.8);
  EXPECT_LT(warned_for, 60 / kSpeed + 2.0);
  EXPECT_GT(down.size(), static_cast<std::size_t>(60 / kSpeed * 10 / 2)) << "ticks went missing";
  EXPECT_EQ(call("recorder_status")["ok"]["state"], "idle");
}

}  // namespace

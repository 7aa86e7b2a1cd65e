// The exit routine: the running recording is taken, its capture stopped on a worker with a
// 3-second bound, and it is stored "stopped" with the time read before the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "app/exit.h"
#include "framework/main_window.h"
#include "note/session_store.h"
#include "recorder/exit_stop.h"
#include "recorder/recorder_state.h"
#include "support/dock_host_loop.h"
#include "support/temp_dir.h"

using namespace zelqo_desktop_lib;
using recorder::ExitEngine;
using recorder::stop_recording_on_exit;
using zelqo::on_second_instance;
using zelqo::test::HostLoop;
using zelqo::test::TempDir;

namespace {

// Used both as the folder name under sessions_ and as the ActiveRecording's id, so the routine
// finds the record that store_recording wrote.
constexpr const char* kId = "7f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";

// Time that moves only by the sleeps of the code under test.
class SteppingClock : public zelqo::Clock {
 public:
  // Starts at 100.0, so a test measures how long the routine slept as steady_seconds() minus 100;
  // the mutex guards now_ because the routine and its worker may use the clock from different
  // threads.
  double steady_seconds() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Derived from the stepping time, so 100.0 seconds reads as 100000 milliseconds.
  std::int64_t unix_millis() override { return static_cast<std::int64_t>(steady_seconds() * 1000); }
  // Each sleep adds its full length at once instead of waiting, so a 3-second bound passes with no
  // real delay; the yield gives other threads a turn between steps.
  void sleep_for(std::chrono::duration<double> d) override {
    {
      std::lock_guard lock(mu_);
      now_ += d.count();
    }
    std::this_thread::yield();
  }

 private:
  std::mutex mu_;
  double now_ = 100.0;
};

class ExitRoutine : public ::testing::Test {
 protected:
  // Only the path is set here; the folder is not created, so a test can check that the routine
  // never makes it.
  void SetUp() override { sessions_ = tmp_ / "sessions"; }

  // Writes a record in the Recording state with a duration of 5 and a title, so the tests can see
  // the status and duration change while the title stays.
  void store_recording(const std::string& title = "Standup") {
    note::Session s;
    s.id = kId;
    s.status = note::SessionStatus::Recording;
    s.started_at = "2026-12-15T06:00:00Z";
    s.duration_seconds = 5;
    s.title = title;
    std::filesystem::create_directories(sessions_ / kId);
    ASSERT_TRUE(note::write_session_file(sessions_ / kId, s).ok());
  }
  // Puts the recording in RecorderState::running under running_mu, as a running recorder would;
  // the test later reads the stop flag through the returned copy and expects to see the flag the
  // routine set.
  recorder::ActiveRecording run_recording() {
    recorder::ActiveRecording rec{kId};
    auto& rs = loop_.app().state<recorder::RecorderState>();
    std::lock_guard lock(rs.running_mu);
    rs.running = rec;
    return rec;
  }
  // Reads the slot under the same mutex that run_recording and the routine use.
  bool slot_empty() {
    auto& rs = loop_.app().state<recorder::RecorderState>();
    std::lock_guard lock(rs.running_mu);
    return !rs.running.has_value();
  }
  // On a failed read the failure is recorded and a default Session is returned, so the checks that
  // follow fail instead of reading an error value.
  note::Session stored() {
    auto s = note::read_session_file(sessions_ / kId);
    EXPECT_TRUE(s.ok());
    return s.ok() ? s.value() : note::Session{};
  }

  TempDir tmp_;
  std::filesystem::path sessions_;
  HostLoop loop_;
  SteppingClock clock_;
};

TEST_F(ExitRoutine, WithoutARecordingReturnsAtOnceAndWritesNothing) {
  std::atomic<int> calls{0};
  // The comma expression counts the call and still returns 1.0 as the elapsed seconds.
  ExitEngine engine{[&] { return ++calls, 1.0; }, [&] { ++calls; }};
  const double before = clock_.steady_seconds();
  stop_recording_on_exit(loop_.app(), engine, sessions_, clock_);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(clock_.steady_seconds(), before);
  EXPECT_FALSE(std::filesystem::exists(sessions_));
}

TEST_F(ExitRoutine, StoresStoppedWithTheTimeReadBeforeTheStop) {
  store_recording();
  auto rec = run_recording();
  std::mutex mu;
  std::vector<std::string> order;
  bool stop_flag_seen = false;
  ExitEngine engine{[&] {
                      std::lock_guard lock(mu);
                      order.push_back("elapsed");
                      return 42.5;
                    },
                    [&] {
                      std::lock_guard lock(mu);
                      order.push_back("stop");
                      stop_flag_seen = rec.stop->load();
                    }};
  // Real time here: a stop that ends at once must be waited for, not timed out.
  stop_recording_on_exit(loop_.app(), engine, sessions_, zelqo::system_clock());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<std::string>{"elapsed", "stop"}));
    EXPECT_TRUE(stop_flag_seen) << "the tick thread's flag is set before the capture stops";
  }
  EXPECT_TRUE(slot_empty());
  auto s = stored();
  EXPECT_EQ(s.status, note::SessionStatus::Stopped);
  EXPECT_EQ(s.duration_seconds, 42.5);
  EXPECT_EQ(s.title, "Standup") << "the rest of the record stays";

  // A second run (the loop's exit event after a close) finds nothing.
  stop_recording_on_exit(loop_.app(), engine, sessions_, clock_);
  // A size of 2 shows that the second run called neither function, because the first run emptied
  // the slot.
  std::lock_guard lock(mu);
  EXPECT_EQ(order.size(), 2u);
}

TEST_F(ExitRoutine, AStopThatHangsIsWaitedForThreeSecondsOnly) {
  store_recording();
  run_recording();
  // The promise and the flag live in shared_ptrs that the stop function copies, because the worker
  // keeps running after the routine returns and must not touch this test's stack.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  ExitEngine engine{[] { return 61.25; }, [released, finished] {
                      released.wait();
                      finished->store(true);
                    }};
  stop_recording_on_exit(loop_.app(), engine, sessions_, clock_);
  // With the stepping clock, a wait of at least 3.0 and under 3.05 seconds means the routine gave
  // up shortly after the 3-second bound.
  const double waited = clock_.steady_seconds() - 100.0;
  EXPECT_GE(waited, 3.0);
  EXPECT_LT(waited, 3.05);
  EXPECT_FALSE(finished->load()) << "the routine went on while the worker still runs";
  auto s = stored();
  EXPECT_EQ(s.status, note::SessionStatus::Stopped);
  EXPECT_EQ(s.duration_seconds, 61.25);
  EXPECT_EQ(loop_.app().threads().running(), 1u) << "the application still owns the worker";
  // Releasing the worker lets it end; the count is polled in real time for up to 10 seconds before
  // stop_and_join is expected to have nothing left to report.
  release->set_value();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (loop_.app().threads().running() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(loop_.app().threads().running(), 0u);
  EXPECT_TRUE(loop_.app().threads().stop_and_join(std::chrono::milliseconds(100)).empty());
}

// The capture is still stopped and the slot emptied, but a record that cannot be parsed keeps its
// bytes unchanged.
TEST_F(ExitRoutine, AnUnreadableRecordIsLeftAsItIs) {
  std::filesystem::create_directories(sessions_ / kId);
  zelqo::test::write_file(sessions_ / kId / "session.json", "{ not json");
  run_recording();
  std::atomic<bool> stopped{false};
  stop_recording_on_exit(loop_.app(), ExitEngine{[] { return 3.0; }, [&] { stopped = true; }}, sessions_,
                         zelqo::system_clock());
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(slot_empty());
  EXPECT_EQ(zelqo::test::read_file(sessions_ / kId / "session.json"), "{ not json");
}

TEST_F(ExitRoutine, ClosingTheMainWindowStoresTheRecordingAndExitsWithZero) {
  store_recording();
  recorder::RecorderHooks hooks;
  hooks.sessions_folder = sessions_;
  // The hooks point the exit routine at this test's sessions folder.
  loop_.app().state<recorder::RecorderState>().set_hooks(hooks);
  std::atomic<int> exit_events{0};
  loop_.start([&](zelqo::App& app) {
    zelqo::WindowConfig c;
    c.label = "main";
    zelqo::WindowHooks h;
    h.on_event = [&app](const zelqo::WindowEvent& e) { on_main_window_event(app, e); };
    ASSERT_TRUE(app.host().build_window(app, c, std::move(h)).ok());
    // exit_events counts the exit handler's runs; a count of 1 shows that closing the main window
    // reached the exit event once.
    app.host().set_exit_handler([&app, &exit_events] {
      ++exit_events;
      on_run_event(app, RunEvent::Exit);
    });
  });
  run_recording();
  loop_.send(R"({"close": "main"})");
  EXPECT_EQ(loop_.wait_exit(), 0);
  EXPECT_EQ(exit_events, 1);
  EXPECT_TRUE(slot_empty());
  EXPECT_EQ(stored().status, note::SessionStatus::Stopped);
}

// A link is handed on only when exactly one argument follows the program path and it uses the
// hollarn scheme, in any case; with no argument, two arguments or another scheme nothing is handed
// on, while the main window still comes forward each time.
TEST(SecondInstance, HandsTheLinkOnAndBringsTheMainWindowForward) {
  struct Case {
    std::vector<std::string> args;
    bool link;
  } cases[] = {
      {{"/usr/bin/zelqo", "hollarn://auth/callback?code=abc"}, true},
      {{"/usr/bin/zelqo", "HOLLARN://integrations/callback"}, true},
      {{"/usr/bin/zelqo"}, false},
      {{"/usr/bin/zelqo", "hollarn://a", "hollarn://b"}, false},
      {{"/usr/bin/zelqo", "https://example.com/"}, false},
  };
  HostLoop loop;
  loop.start([](zelqo::App& app) {
    zelqo::WindowConfig c;
    c.label = "main";
    ASSERT_TRUE(app.host().build_window(app, c, {}).ok());
  });
  for (const auto& c : cases) {
    std::vector<std::string> links;
    // A listener per case, removed after the case, because it holds a reference to this
    // iteration's vector.
    int id = loop.app().listen("deep-link://new-url", [&](const nlohmann::json& p) {
      for (const auto& l : p) links.push_back(l.get<std::string>());
    });
    // Drops earlier output, so ops_of sees only the lines from this call.
    loop.take_lines();
    loop.on_main([&] { on_second_instance(loop.app(), c.args, "/home"); });
    auto lines = loop.take_lines();
    loop.app().unlisten(id);
    EXPECT_EQ(HostLoop::ops_of(lines, "main"), (std::vector<std::string>{"unminimize", "show", "set_focus"}));
    if (c.link) EXPECT_EQ(links, std::vector<std::string>{c.args[1]});
    else EXPECT_TRUE(links.empty()) << c.args.size();
  }
  // Without a main window nothing is shown; the link still goes on.
  loop.on_main([&] { loop.host().remove_window("main"); });
  std::vector<std::string> links;
  loop.app().listen("deep-link://new-url", [&](const nlohmann::json& p) { links.push_back(p[0]); });
  loop.take_lines();
  // The link still arrives, and an empty working folder is accepted.
  loop.on_main([&] { on_second_instance(loop.app(), {"zelqo", "hollarn://x"}, ""); });
  EXPECT_TRUE(HostLoop::ops_of(loop.take_lines(), "main").empty());
  EXPECT_EQ(links, std::vector<std::string>{"hollarn://x"});
}

}  // namespace

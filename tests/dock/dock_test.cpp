// The dock on the headless host: creation, presenting, the three commands through the
// dispatcher, and the delayed hide.
#include <gtest/gtest.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "dock/dock.h"
#include "framework_core/log.h"
#include "meeting_state/meeting_state.h"
#include "recorder/recorder_state.h"
#include "support/dock_host_loop.h"
#include "support/temp_dir.h"

using namespace zelqo_desktop_lib;
using zelqo::Monitor;
using zelqo::Rect;
using zelqo::test::HostLoop;
using json_t = nlohmann::ordered_json;

namespace {

// A clock whose sleeps wait until the test lets them end.
class GateClock : public zelqo::Clock {
 public:
  // Time stands still in this clock: `steady_seconds` and `unix_millis` always return zero, so
  // only the sleeps can hold a test up.
  double steady_seconds() override { return 0; }
  std::int64_t unix_millis() override { return 0; }
  // Each caller counts itself as a sleeper, records the requested length in seconds, and then
  // blocks until `open()` is called. The gate never closes again, so once it is open every later
  // sleep returns at once.
  void sleep_for(std::chrono::duration<double> d) override {
    std::unique_lock lock(mu_);
    ++sleepers_;
    last_ = d.count();
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --sleepers_;
    cv_.notify_all();
  }
  // Blocks the test until at least n threads are inside `sleep_for`. This lets it check that
  // nothing happened while every delay was still running.
  void wait_sleeping(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleepers_ >= n; });
  }
  // Releases all current sleepers together. `notify_all` is needed because sleepers and test-side
  // waiters share the one condition variable.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until every thread that entered `sleep_for` has left it again.
  void wait_awake() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleepers_ == 0; });
  }
  // Length of the most recent sleep in seconds, or -1 if nothing has slept yet.
  double last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int sleepers_ = 0;
  bool open_ = false;
  double last_ = -1;
};

// Drives a `HostLoop`: commands go in as JSON lines, and the host's window operations and events
// come back as output lines.
class Dock : public ::testing::Test {
 protected:

  // Starts the loop with a main window on the given monitors.
  void start(std::vector<Monitor> monitors, std::optional<std::pair<double, double>> cursor = std::nullopt) {
    // The host's monitors and cursor, and the dock's commands, are all set up before the loop
    // starts.
    loop_.host().set_monitors(std::move(monitors));
    loop_.host().set_cursor_position(cursor);
    loop_.app().commands().bind(dock::commands());
    loop_.start([](zelqo::App& app) {
      zelqo::WindowConfig c;
      c.label = "main";
      c.url = "index.html";
      ASSERT_TRUE(app.host().build_window(app, c, {}).ok());
    });
    // Drops the main window's creation output, so later `take_lines` calls see only what the test
    // itself caused.
    loop_.take_lines();
  }

  // A command from a window's page, answered through the host's output.
  json_t call(const std::string& window, const std::string& cmd, json_t args = json_t::object()) {
    // The id rises with each call, so each answer can be matched to its own request among the
    // output lines.
    int id = ++next_id_;
    loop_.send(json_t({{"id", id}, {"window", window}, {"cmd", cmd}, {"args", args}}).dump());
    // Waits up to ten seconds for the line with this id. On a timeout the test fails and gets an
    // empty object back.
    auto a = loop_.wait_line([id](const json_t& j) { return j.contains("id") && j["id"] == id; },
                             std::chrono::seconds(10), false);
    EXPECT_TRUE(a);
    return a ? *a : json_t::object();
  }

  std::vector<json_t> present(dock::DockLayout layout) {
    // `present_dock` runs on the loop's main thread; the lines it produced are collected
    // afterwards.
    loop_.on_main([&] { dock::present_dock(loop_.app(), layout); });
    return loop_.take_lines();
  }

  // Returns the first line for this window and operation, or null. The pointer points into `lines`
  // and is only valid while `lines` lives.
  static const json_t* find_op(const std::vector<json_t>& lines, const std::string& window, const std::string& op) {
    for (const auto& l : lines)
      if (l.value("window", "") == window && l.value("op", "") == op) return &l;
    return nullptr;
  }
  // Rebuilds the dock's last requested bounds from the latest `set_size` and `set_position` lines,
  // and is empty unless both appeared. For example, size 300x72 then position 1620,0 gives {1620,
  // 0, 300, 72}.
  static std::optional<Rect> last_rect(const std::vector<json_t>& lines) {
    std::optional<Rect> r;
    Rect cur;
    bool size = false, pos = false;
    for (const auto& l : lines) {
      if (l.value("window", "") != "dock") continue;
      if (l.value("op", "") == "set_size") cur.width = l["width"], cur.height = l["height"], size = true;
      if (l.value("op", "") == "set_position") cur.x = l["x"], cur.y = l["y"], pos = true;
    }
    if (size && pos) r = cur;
    return r;
  }

  HostLoop loop_;
  int next_id_ = 0;
};

// Physical work area 3840x2080 at scale 2 is 1920x1040 logical. A 300-wide dock flush right
// therefore sits at x = 1920 - 300 = 1620, y = 0.
const Monitor kHiDpi{"hidpi", {0, 0, 3840, 2160}, {0, 0, 3840, 2080}, 2.0};       // logical work 1920 x 1040
// Starts at physical x 3840, which is logical 1920, so its logical work area runs from 1920 to
// 3200 across.
const Monitor kSecond{"second", {3840, 0, 2560, 1440}, {3840, 0, 2560, 1400}, 2.0};  // logical work 1920.., 1280 x 700

TEST_F(Dock, FirstPresentCreatesTheDockHiddenUnfocusableAndShowsItWithoutFocus) {
  start({kHiDpi});
  auto lines = present(dock::DockLayout::Recording);
  const json_t* create = find_op(lines, "dock", "create");
  ASSERT_TRUE(create) << "no dock created";
  EXPECT_EQ((*create)["url"], "dock.html");
  EXPECT_EQ((*create)["title"], "Zelqo recorder");
  EXPECT_EQ((*create)["width"], 300);
  EXPECT_EQ((*create)["height"], 72);
  EXPECT_EQ((*create)["x"], 1620);
  EXPECT_EQ((*create)["y"], 0);
  for (const char* off : {"visible", "decorations", "focus", "focusable", "resizable", "shadow"})
    EXPECT_EQ((*create)[off], false) << off;
  for (const char* on : {"always_on_top", "skip_taskbar", "transparent", "visible_on_all_workspaces"})
    EXPECT_EQ((*create)[on], true) << on;

  // This is the same order as the "with a handle" case further down.
  EXPECT_EQ(HostLoop::ops_of(lines, "dock"),
            (std::vector<std::string>{"create", "set_always_on_top", "set_skip_taskbar", "set_focusable",
                                      "set_utility_hint", "set_size", "set_position", "show_inactive",
                                      "set_always_on_top"}));
  EXPECT_EQ((*find_op(lines, "dock", "set_focusable"))["value"], false);
  EXPECT_EQ((*find_op(lines, "dock", "set_utility_hint"))["value"], true);
  EXPECT_EQ(last_rect(lines), (Rect{1620, 0, 300, 72}));
  // The page hears it is collapsed; nothing asks for the focus.
  bool told = false;
  for (const auto& l : lines)
    if (l.value("event", "") == "dock://expanded") told = l["target"] == "dock" && l["payload"] == false;
  EXPECT_TRUE(told);
  EXPECT_TRUE(HostLoop::ops_of(lines, "main").empty());
}

// The first present and every later one put the dock on screen the same way, with a native
// handle (X11) and without one (Wayland, where the compositor places and stacks the windows).
struct ShowCase {
  const char* name;
  bool handles;
  std::vector<std::string> created;  // the first present's dock operations
  std::vector<std::string> shown;    // a later present's
};

// Lets gtest print a parameter by its name instead of dumping the struct's bytes.
void PrintTo(const ShowCase& c, std::ostream* os) { *os << c.name; }

class DockShow : public Dock, public ::testing::WithParamInterface<ShowCase> {};

TEST_P(DockShow, FromTheFirstPresentOn) {
  const auto& c = GetParam();
  zelqo::test::TempDir logs;
  // Logging goes to a temporary folder so the test can read `Zelqo.log` afterwards.
  zelqo::log::init({logs.path()});
  loop_.host().set_native_handles(c.handles);
  start({kHiDpi});
  auto lines = present(dock::DockLayout::Recording);
  EXPECT_EQ(HostLoop::ops_of(lines, "dock"), c.created);
  EXPECT_TRUE(loop_.app().window("dock")->is_visible());
  // Two rounds of hide and re-present, first with the Meeting layout and then Recording, show that
  // a later show uses the same operations whichever layout it gets.
  for (int round = 0; round < 2; ++round) {
    call("dock", "dock_hide");
    loop_.take_lines();
    EXPECT_FALSE(loop_.app().window("dock")->is_visible());
    lines = present(round == 0 ? dock::DockLayout::Meeting : dock::DockLayout::Recording);
    EXPECT_EQ(HostLoop::ops_of(lines, "dock"), c.shown) << round;
    EXPECT_TRUE(loop_.app().window("dock")->is_visible()) << round;
  }
  zelqo::log::shutdown();
  const std::string log = zelqo::test::read_file(logs.path() / "Zelqo.log");
  EXPECT_EQ(log.find("could not create the recorder dock"), std::string::npos) << log;
  // The missing-handle message must appear exactly when the host offers no native handles.
  EXPECT_EQ(log.find("has no window handle") != std::string::npos, !c.handles) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DockShow,
    ::testing::Values(
        ShowCase{"with a handle", true,
                 {"create", "set_always_on_top", "set_skip_taskbar", "set_focusable", "set_utility_hint", "set_size",
                  "set_position", "show_inactive", "set_always_on_top"},
                 {"set_size", "set_position", "show_inactive", "set_always_on_top"}},
        ShowCase{"without a handle", false,
                 {"create", "set_always_on_top", "set_skip_taskbar", "set_size", "set_position", "show"},
                 {"set_size", "set_position", "show"}}),
    [](const auto& info) { return info.param.handles ? std::string("WithAHandle") : std::string("WithoutAHandle"); });

TEST_F(Dock, WithoutMonitorsTheDockSitsAtTheFallbackCorner) {
  start({});
  auto lines = present(dock::DockLayout::Recording);
  // With an empty monitor list the collapsed 300x72 dock lands at the fixed point 1140,25.
  EXPECT_EQ(last_rect(lines), (Rect{1140, 25, 300, 72}));
}

TEST_F(Dock, ExpandAndCollapseKeepTheTopRightCornerAndToggleFocus) {
  start({kHiDpi});
  present(dock::DockLayout::Recording);
  // The person drags the pill somewhere inside the area.
  loop_.on_main([&] { (void)loop_.app().window("dock")->set_position(1000, 300); });
  loop_.take_lines();

  auto a = call("dock", "dock_set_expanded", {{"expanded", true}});
  EXPECT_EQ(a.dump(), json_t({{"id", a["id"]}, {"ok", nullptr}}).dump());
  auto lines = loop_.take_lines();
  // Collapsed at x 1000 with width 300, the right edge is 1300. Expanding to 600x470 keeps that
  // right edge and the top: x = 1300 - 600 = 700, y = 300.
  EXPECT_EQ(last_rect(lines), (Rect{700, 300, 600, 470}));
  ASSERT_TRUE(find_op(lines, "dock", "set_focusable"));
  EXPECT_EQ((*find_op(lines, "dock", "set_focusable"))["value"], true);
  for (const auto& l : lines) EXPECT_NE(l.value("event", ""), "dock://expanded") << "no event on expand";

  call("dock", "dock_set_expanded", {{"expanded", false}});
  lines = loop_.take_lines();
  // Collapsing keeps the same corner: x = 1300 - 300 = 1000.
  EXPECT_EQ(last_rect(lines), (Rect{1000, 300, 300, 72}));
  ASSERT_TRUE(find_op(lines, "dock", "set_focusable"));
  EXPECT_EQ((*find_op(lines, "dock", "set_focusable"))["value"], false);

  // The anchor holds the right edge and the top rather than x, which is why both sizes share one
  // corner.
  auto anchor = loop_.app().state<dock::DockState>().anchor;
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->right, 1300);
  EXPECT_EQ(anchor->top, 300);
}

TEST_F(Dock, EveryPresentSaysCollapsedAndReusesTheWindowAsItIs) {
  start({kHiDpi});
  present(dock::DockLayout::Recording);
  call("dock", "dock_set_expanded", {{"expanded", true}});
  loop_.take_lines();
  auto lines = present(dock::DockLayout::Recording);
  // The existing dock window is reused, not created again.
  EXPECT_FALSE(find_op(lines, "dock", "create"));
  // Presenting leaves the focus style alone: an expanded dock keeps taking typing.
  EXPECT_FALSE(find_op(lines, "dock", "set_focusable"));
  int told = 0;
  for (const auto& l : lines)
    if (l.value("event", "") == "dock://expanded" && l["payload"] == false) ++told;
  // Exactly one collapsed event is sent per present, even though the dock was expanded.
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(find_op(lines, "dock", "show_inactive"));
}

TEST_F(Dock, MeetingLayoutGoesUnderTheCursorAndLeavesTheAnchor) {
  // The cursor at physical 4000,100 lies inside `kSecond`, which spans physical x 3840 to 6400.
  start({kHiDpi, kSecond}, std::make_pair(4000.0, 100.0));
  present(dock::DockLayout::Recording);
  auto before = loop_.app().state<dock::DockState>().anchor;
  ASSERT_TRUE(before);
  auto lines = present(dock::DockLayout::Meeting);
  // The Meeting dock is 412x96 at the top right of `kSecond`'s logical work area: x = 3200 - 412 =
  // 2788, y = 0.
  EXPECT_EQ(last_rect(lines), (Rect{2788, 0, 412, 96}));
  auto after = loop_.app().state<dock::DockState>().anchor;
  ASSERT_TRUE(after);
  // The Meeting placement leaves the anchor as it was, so the Recording layout can return to its
  // own corner.
  EXPECT_EQ(after->right, before->right);
  EXPECT_EQ(after->top, before->top);
}

TEST_F(Dock, CommandsWithoutADockAnswerNullAndTouchNothing) {
  start({kHiDpi});
  // Both commands are sent before any present, so no dock window exists yet.
  for (auto [cmd, args] : {std::pair<const char*, json_t>{"dock_hide", json_t::object()},
                           {"dock_set_expanded", {{"expanded", true}}}}) {
    auto a = call("dock", cmd, args);
    EXPECT_EQ(a.dump(), json_t({{"id", a["id"]}, {"ok", nullptr}}).dump()) << cmd;
  }
  EXPECT_TRUE(HostLoop::ops_of(loop_.take_lines(), "dock").empty());
  // The pages' other window may not use them.
  auto refused = call("main", "dock_hide");
  // The same command sent from the main window is refused by the ACL with this exact message.
  EXPECT_EQ(refused["err"], "Command dock_hide not allowed by ACL");
}

TEST_F(Dock, OpenNoteBringsTheMainWindowForwardAndNavigates) {
  start({kHiDpi});
  present(dock::DockLayout::Recording);
  auto a = call("dock", "dock_open_note");
  EXPECT_EQ(a.dump(), json_t({{"id", a["id"]}, {"ok", nullptr}}).dump());
  auto lines = loop_.take_lines();
  // The main window is first restored, then shown, then given focus, in this order.
  EXPECT_EQ(HostLoop::ops_of(lines, "main"), (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  EXPECT_TRUE(HostLoop::ops_of(lines, "dock").empty()) << "the dock stays as it is";
  bool navigated = false;
  for (const auto& l : lines)
    if (l.value("event", "") == "app://navigate") navigated = l["target"] == "main" && l["payload"] == "/record";
  EXPECT_TRUE(navigated);
}

TEST_F(Dock, DockHideHidesEvenWhileRecording) {
  start({kHiDpi});
  present(dock::DockLayout::Recording);
  {
    // A running recording is set directly in the recorder state, under its mutex.
    auto& rs = loop_.app().state<recorder::RecorderState>();
    std::lock_guard lock(rs.running_mu);
    rs.running = recorder::ActiveRecording{"5b7c0f0e-8d59-4a55-9d1e-3f0f7b6f1a10"};
  }
  call("dock", "dock_hide");
  // The only dock operation is a hide: an active recording does not block an explicit `dock_hide`.
  EXPECT_EQ(HostLoop::ops_of(loop_.take_lines(), "dock"), (std::vector<std::string>{"hide"}));
}

// What the hide decides once its delay has passed.
struct HideCase {
  const char* name;
  bool recording_when_due;
  bool prompt_when_due;
  bool hides;
};

// Sleeps that change the world while they last: the state at the time of the call does not
// count, only the state when the delay ends.
class WorldClock : public zelqo::Clock {
 public:
  // Runs inside each sleep, standing in for whatever changes while the delay lasts.
  std::function<void()> during_sleep;
  double slept = -1;
  double steady_seconds() override { return 0; }
  std::int64_t unix_millis() override { return 0; }
  // Returns immediately after recording the length in seconds and running the hook, so the whole
  // delay happens synchronously in the test thread.
  void sleep_for(std::chrono::duration<double> d) override {
    slept = d.count();
    if (during_sleep) during_sleep();
  }
};

class DockHideWhenDue : public Dock, public ::testing::WithParamInterface<HideCase> {};

TEST_P(DockHideWhenDue, DecidesWhenTheDelayHasPassed) {
  const auto& c = GetParam();
  start({kHiDpi});
  present(dock::DockLayout::Recording);
  WorldClock clock;
  // At call time every case is idle. Only what this hook changes during the sleep differs between
  // the cases.
  clock.during_sleep = [&] {
    if (c.recording_when_due) {
      auto& rs = loop_.app().state<recorder::RecorderState>();
      std::lock_guard lock(rs.running_mu);
      rs.running = recorder::ActiveRecording{"1d2c3b4a-0000-4000-8000-000000000001"};
    }
    if (c.prompt_when_due) {
      auto& ms = loop_.app().state<meeting_detector::MeetingState>();
      std::lock_guard lock(ms.mu);
      meeting_detector::DetectedMeeting m;
      m.meeting_id = "m1";
      m.prompt = meeting_detector::MeetingPrompt{"m1", "zoom.exe", "Zoom"};
      ms.inner.current_meeting = m;
    }
  };
  // The 1800 ms delay reaches the clock as 1.8 seconds.
  dock::hide_dock_when_due(loop_.app(), std::chrono::milliseconds(1800), clock);
  EXPECT_DOUBLE_EQ(clock.slept, 1.8);
  loop_.on_main([] {});  // runs after anything the decision posted
  auto ops = HostLoop::ops_of(loop_.take_lines(), "dock");
  // Only the idle case hides; a recording or a pending prompt at the end of the delay keeps the
  // dock on screen.
  EXPECT_EQ(ops, c.hides ? std::vector<std::string>{"hide"} : std::vector<std::string>{}) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, DockHideWhenDue,
                         ::testing::Values(HideCase{"idle", false, false, true},
                                           HideCase{"a new recording started within the delay", true, false, false},
                                           HideCase{"a meeting prompt is pending", false, true, false}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(DockHideAfter, ReturnsAtOnceAndEachThreadWaitsOnItsOwn) {
  // Left alive on purpose: the detached threads may still be leaving them when the test ends.
  auto* loop = new HostLoop();
  auto* clock = new GateClock();
#ifdef __SANITIZE_ADDRESS__
  // Tells LeakSanitizer not to report these two deliberately leaked objects.
  __lsan_ignore_object(loop);
  __lsan_ignore_object(clock);
#endif
  loop->host().set_monitors({kHiDpi});
  loop->start([](zelqo::App& app) {
    zelqo::WindowConfig c;
    c.label = "main";
    ASSERT_TRUE(app.host().build_window(app, c, {}).ok());
  });
  loop->on_main([&] { dock::present_dock(loop->app(), dock::DockLayout::Recording); });
  loop->take_lines();
  // Even a zero delay goes through the clock's sleep. Both calls returning here, while the gate is
  // still shut, shows they do not block the caller.
  dock::hide_dock_after(loop->app(), std::chrono::seconds(0), *clock);
  dock::hide_dock_after(loop->app(), std::chrono::milliseconds(1800), *clock);
  // Two sleepers at once means each call waits on its own thread rather than queuing behind the
  // other.
  clock->wait_sleeping(2);
  EXPECT_TRUE(HostLoop::ops_of(loop->take_lines(), "dock").empty()) << "nothing happens before the delay";
  clock->open();
  auto is_hide = [](const json_t& j) { return j.value("window", "") == "dock" && j.value("op", "") == "hide"; };
  // One hide line is expected for each of the two calls.
  EXPECT_TRUE(loop->wait_line(is_hide));
  EXPECT_TRUE(loop->wait_line(is_hide));
}

}  // namespace

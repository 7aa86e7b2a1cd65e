// show_toast and the D-Bus backend in this process: replacement by tag on dunst, and the bound
// on a service that owns the name but never answers.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "notify/toast.h"
#include "platform/linux/notify/dbus_notifications.h"
#include "notify/silent_service.h"
#include "support/notification_server.h"

namespace notify = zelqo_desktop_lib::notify;
namespace freedesktop = zelqo_desktop_lib::platform::freedesktop;
using zelqo_desktop_lib::platform::NotificationPermission;
using zelqo_desktop_lib::platform::ToastContent;
using zelqo::test::NotificationServer;
using zelqo::test::SilentService;

namespace {

// Showing a second toast with an earlier launch text replaces the one on screen. The on-screen
// count stays at 2, and the process-wide shown list still has two entries.
TEST(NotifyService, ASameLaunchTextReplacesTheToastOnScreen) {
  NotificationServer server;
  ASSERT_TRUE(server.ready()) << server.error();
  // show_toast uses the session bus: this process's is the test's own; the identity step writes
  // the desktop entry into a data folder of the test's own, and the scheme's handler into a
  // config folder of its own.
  zelqo::test::TempDir data, config;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", server.bus_address().c_str(), 1);
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  // Kind, a dot, then a UUID. At under 64 characters the whole text is its tag.
  const std::string launch = "still-recording.6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  ASSERT_TRUE(notify::show_toast(launch, "Still recording?",
                                 "Zelqo hasn't heard anything for 5 minutes. Zelqo stops it in a minute. Open Zelqo "
                                 "to keep recording."));
  ASSERT_TRUE(notify::show_toast("notes-ready.3f2504e0-4f89-11d3-9a0c-0305e82c3301", "Meeting notes ready", "Sync"));
  EXPECT_EQ(server.displayed(), 2);
  ASSERT_TRUE(notify::show_toast(launch, "Recording stopped",
                                 "Zelqo hasn't heard anything for 5 minutes. Your notes are on the way."));
  EXPECT_EQ(server.displayed(), 2) << "the stop notice takes the warning's place";
  auto entries = notify::shown_toasts().entries();
  ASSERT_EQ(entries.size(), 2u);
  // The replaced entry moves to the back of the shown list.
  EXPECT_EQ(entries.back().launch, launch);

  ASSERT_TRUE(server.close_all());
  auto shown = server.history();
  ASSERT_EQ(shown.size(), 2u);
  // Counted after closing everything: the replaced warning never reaches the history, only its
  // replacement does.
  int stopped = 0, warnings = 0;
  for (const auto& s : shown) {
    stopped += s.summary == "Recording stopped";
    warnings += s.summary == "Still recording?";
  }
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(warnings, 0);
  // The identity step writes a desktop entry with the display name into XDG_DATA_HOME.
  EXPECT_NE(zelqo::test::read_file(data / "applications/ai.hollarn.desktop.desktop").find("\nName=Zelqo\n"),
            std::string::npos);
}

// The bus has no real notification service, and SilentService owns the name but drops every call.
// The 400 ms bound must turn both show and setting into failures well within 2 s.
TEST(NotifyService, AServiceThatNeverAnswersIsAFailureWithinTheBound) {
  NotificationServer bus(false);
  ASSERT_TRUE(bus.ready()) << bus.error();
  SilentService silent(bus.bus_address());
  ASSERT_TRUE(silent.owned());
  freedesktop::DbusNotifications service({bus.bus_address(), std::chrono::milliseconds(400)});
  ToastContent toast{"Zelqo", "ai.hollarn.desktop", "zelqo", "t", "b", "b", std::nullopt};

  auto begin = std::chrono::steady_clock::now();
  auto shown = service.show(toast);
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_FALSE(shown.ok());
  EXPECT_LT(took, std::chrono::seconds(2));

  begin = std::chrono::steady_clock::now();
  EXPECT_EQ(service.setting("ai.hollarn.desktop"), NotificationPermission::Unavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
}

TEST(NotifyService, NoBusAtAllIsAFailureNotAHang) {
  // The socket path does not exist, so connecting fails. Show returns a non-empty error, and
  // setting reports Unavailable instead of waiting.
  freedesktop::DbusNotifications service({"unix:path=/nonexistent/bus", std::chrono::milliseconds(400)});
  ToastContent toast{"Zelqo", "ai.hollarn.desktop", "zelqo", "t", "b", "b", std::nullopt};
  auto shown = service.show(toast);
  ASSERT_FALSE(shown.ok());
  EXPECT_FALSE(shown.error().empty());
  EXPECT_EQ(service.setting("ai.hollarn.desktop"), NotificationPermission::Unavailable);
}

}  // namespace

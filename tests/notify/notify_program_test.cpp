// Toasts of the real program (zelqo-headless) on a real notification service: dunst on the test
// display, on a private bus of each test.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/headless_client.h"
#include "support/notification_server.h"

using nlohmann::ordered_json;
using zelqo::test::HeadlessClient;
using zelqo::test::NotificationServer;

namespace {

constexpr const char* kMeeting = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
constexpr const char* kMeetingLower = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

class NotifyProgram : public ::testing::Test {
 protected:
  // Builds a fresh notification server and then the program, because the program is started with
  // the server's environment (its bus) plus `extra`. The ASSERTs here only return from this
  // helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test.
  void start(bool with_service, std::map<std::string, std::string> extra = {}) {
    server_ = std::make_unique<NotificationServer>(with_service);
    ASSERT_TRUE(server_->ready()) << server_->error();
    auto env = server_->env();
    env.insert(extra.begin(), extra.end());
    program_ = std::make_unique<HeadlessClient>(tmp_.path(), std::vector<std::string>{}, env);
    ASSERT_TRUE(program_->wait_ready());
  }
  // Sends one request for the main window and waits for the answer carrying the same id. A missing
  // answer becomes a null JSON value, so the caller's comparison fails instead of dereferencing an
  // empty optional.
  ordered_json call(int id, const std::string& cmd, ordered_json args = ordered_json::object()) {
    program_->send({{"id", id}, {"window", "main"}, {"cmd", cmd}, {"args", args}});
    auto a = program_->answer(id);
    return a ? *a : ordered_json();
  }
  // The program writes its log under the temp directory's state folder. Tests read it only after
  // the program has exited.
  std::string log_text() { return zelqo::test::read_file(tmp_.path() / "state/ai.hollarn.desktop/logs/Zelqo.log"); }

  zelqo::test::TempDir tmp_;
  std::unique_ptr<NotificationServer> server_;
  std::unique_ptr<HeadlessClient> program_;
};

// The title mixes &, tags and both quote kinds, so the final body check shows that each one is
// escaped exactly once.
TEST_F(NotifyProgram, NotesReadyShowsOneLiteralToastOncePerMeetingAndItsClickOpensTheMeeting) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  const std::string title = "Q3 & <b>plans</b> \"draft\" 'v2'";
  EXPECT_EQ(call(1, "app_notify_notes_ready", {{"meetingId", kMeeting}, {"title", title}}).dump(),
            R"({"id":1,"ok":true})");
  // The same meeting in other forms: no second toast.
  EXPECT_EQ(call(2, "app_notify_notes_ready", {{"meetingId", kMeetingLower}})["ok"], false);
  // The braced form also counts as the meeting already notified. The answer is ok false, not an
  // "err" answer, so a repeat is a quiet no-op.
  EXPECT_EQ(call(3, "app_notify_notes_ready", {{"meetingId", std::string("{") + kMeetingLower + "}"}})["ok"], false);
  // Three calls for one meeting leave a single toast on screen.
  EXPECT_EQ(server_->displayed(), 1);

  // Activating the toast makes the program report window operations and then a navigate event. The
  // predicate collects every main-window "op" seen before the navigate event arrives.
  ASSERT_TRUE(server_->click_toast());
  std::vector<std::string> ops;
  auto nav = program_->wait_for([&](const ordered_json& j) {
    if (j.value("window", "") == "main" && j.contains("op")) ops.push_back(j["op"]);
    return j.value("event", "") == "app://navigate";
  });
  ASSERT_TRUE(nav) << "no navigation after the click";
  EXPECT_EQ((*nav)["target"], "main");
  EXPECT_EQ((*nav)["payload"], std::string("/meetings/") + kMeetingLower);
  // The window is brought forward in this order before it navigates.
  EXPECT_EQ(ops, (std::vector<std::string>{"unminimize", "show", "set_focus"}));

  // The click closed it into the history: what the service was given.
  auto shown = server_->history();
  // The history holds only closed toasts, and the click closed the only one, so the size is 1.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].appname, "Zelqo");
  EXPECT_EQ(shown[0].summary, "Meeting notes ready");
  EXPECT_EQ(shown[0].category, "zelqo");
  // dunst reads markup in bodies ("body-markup"): the text arrives escaped, so it shows as typed.
  EXPECT_EQ(shown[0].body, "Q3 &amp; &lt;b&gt;plans&lt;/b&gt; &quot;draft&quot; &apos;v2&apos;");
}

TEST_F(NotifyProgram, NotesReadyDefaultsTheBodyAndRefusesWhatIsNotAMeeting) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  // An id that is not a UUID gets an error answer with no "ok" field.
  EXPECT_EQ(call(1, "app_notify_notes_ready", {{"meetingId", "abc"}}).dump(),
            R"({"id":1,"err":"That isn't a meeting."})");
  // A blank title and a null title (next call) both fall back to the default body. The next call
  // also shows that a 32-digit hex id without dashes is accepted as a meeting.
  EXPECT_EQ(call(2, "app_notify_notes_ready", {{"meetingId", kMeeting}, {"title", "   "}})["ok"], true);
  EXPECT_EQ(call(3, "app_notify_notes_ready", {{"meetingId", "6ba7b8109dad11d180b400c04fd430c8"}, {"title", nullptr}})["ok"],
            true);
  // With a service present and no desktop settings, both status and request report authorized.
  EXPECT_EQ(call(4, "app_notifications_status")["ok"], "authorized");
  EXPECT_EQ(call(5, "app_notifications_request")["ok"], "authorized");
  // Closing both toasts moves them into the history, where their bodies can be read.
  ASSERT_TRUE(server_->close_all());
  auto shown = server_->history();
  ASSERT_EQ(shown.size(), 2u);
  for (const auto& s : shown) EXPECT_EQ(s.body, "Your notes are ready.");
}

TEST_F(NotifyProgram, WithoutANotificationServiceTheCommandsAnswerAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(call(1, "app_notifications_status")["ok"], "unavailable");
  EXPECT_EQ(call(2, "app_notifications_request")["ok"], "unavailable");
  EXPECT_EQ(call(3, "app_notify_notes_ready", {{"meetingId", kMeeting}})["ok"], false);
  // Notified all the same: the meeting does not get a toast later.
  EXPECT_EQ(call(4, "app_notify_notes_ready", {{"meetingId", kMeeting}})["ok"], false);
  // Each of the four calls must return promptly, so together they stay well under 3 s.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3)) << "a missing service is no wait";
  // Closing stdin and waiting for the exit lets the program finish writing its log before the test
  // reads it.
  program_->close_stdin();
  (void)program_->wait();
  const std::string log = log_text();
  // The warning carries the log's target and WARN level. The next check shows that the D-Bus error
  // text is appended after the colon.
  EXPECT_NE(log.find("][zelqo_desktop_lib::platform::linux::notify][WARN] could not show a toast: "), std::string::npos)
      << log;
  EXPECT_NE(log.find("org.freedesktop.Notifications"), std::string::npos) << "the D-Bus error's text";
}

// Each case points GLib's keyfile settings backend at its own config folder. Denial comes only
// from this application's key (its id with dots turned into dashes) or from the global
// show-banners switch. Another application's key changes nothing, and an empty file means
// authorized.
TEST_F(NotifyProgram, TheDesktopsSettingsDenyNotifications) {
  struct Case {
    std::string keyfile, answer;
  };
  const std::vector<Case> cases = {
      {"", "authorized"},
      {"[org/gnome/desktop/notifications/application/ai-hollarn-desktop]\nenable=false\n", "denied"},
      {"[org/gnome/desktop/notifications/application/another-app]\nenable=false\n", "authorized"},
      {"[org/gnome/desktop/notifications]\nshow-banners=false\n", "denied"},
  };
  int n = 0;
  for (const auto& c : cases) {
    zelqo::test::TempDir config;
    zelqo::test::write_file(config / "glib-2.0/settings/keyfile", c.keyfile);
    ASSERT_NO_FATAL_FAILURE(
        start(true, {{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", config.path().string()}}));
    EXPECT_EQ(call(++n, "app_notifications_status")["ok"], c.answer) << c.keyfile;
    program_->close_stdin();
    (void)program_->wait();
    // The program is stopped before the server and its bus are torn down. The next case's start
    // then builds fresh ones.
    program_.reset();
    server_.reset();
  }
}

}  // namespace

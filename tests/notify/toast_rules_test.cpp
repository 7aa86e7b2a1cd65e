// The portable rules of toasts: escaping, tags, the shown list, click routes and the
// notes-ready toast's list and body.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/headless/headless_host.h"
#include "notify/activation.h"
#include "notify/commands.h"
#include "notify/toast.h"
#include "platform/linux/notify/dbus_notifications.h"

namespace notify = zelqo_desktop_lib::notify;
using zelqo_desktop_lib::platform::ToastHandle;

namespace {

TEST(ToastText, EscapesAndDropsAsTheTableSays) {
  struct Case {
    std::string in, escaped, plain;
  };
  const std::vector<Case> cases = {
      {"a & b", "a &amp; b", "a & b"},
      {"<b>x</b>", "&lt;b&gt;x&lt;/b&gt;", "<b>x</b>"},
      {"\"q\" 'a'", "&quot;q&quot; &apos;a&apos;", "\"q\" 'a'"},
      {"tab\there\nline\rcr", "tab\there\nline\rcr", "tab\there\nline\rcr"},
      {std::string("nul\0x", 5), "nulx", "nulx"},
      {"form\ffeed\x01\x1f", "formfeed", "formfeed"},
      {"\xEF\xBF\xBE\xEF\xBF\xBFok", "ok", "ok"},            // U+FFFE, U+FFFF
      {"\xEF\xBF\xBD caf\xC3\xA9 \xF0\x9F\x8E\x99", "\xEF\xBF\xBD caf\xC3\xA9 \xF0\x9F\x8E\x99",
       "\xEF\xBF\xBD caf\xC3\xA9 \xF0\x9F\x8E\x99"},         // U+FFFD, é, an emoji: copied
      {"\x7f del", "\x7f del", "\x7f del"},                 // only below U+0020 is dropped
      {"&amp;", "&amp;amp;", "&amp;"},                      // an entity in the text is text
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notify::escape_toast_xml(c.in), c.escaped) << c.in;
    EXPECT_EQ(notify::plain_toast_text(c.in), c.plain) << c.in;
  }
}

TEST(ToastTag, IsTheFirst64CharactersOfTheLaunchText) {
  const std::string id = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
  const std::string launch = "still-recording." + id;  // 52 characters: the whole text
  EXPECT_EQ(notify::toast_tag(launch), launch);
  const std::string long_launch = "notes-ready." + id + "-and-more-than-sixty-four";
  EXPECT_EQ(notify::toast_tag(long_launch), long_launch.substr(0, 64));
  // Two texts that agree in their first 64 characters share a tag.
  EXPECT_EQ(notify::toast_tag(std::string(64, 'k') + "one"), notify::toast_tag(std::string(64, 'k') + "two"));
  // Characters, not bytes: 70 two-byte characters give 64 characters (128 bytes).
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(notify::toast_tag(wide).size(), 128u);
}

ToastHandle handle(std::uint32_t id) { return {id, ":1.7"}; }

TEST(ShownToasts, TheThirtyThirdPushesOutTheFirst) {
  notify::ShownToasts list;
  for (std::uint32_t i = 1; i <= 33; ++i) list.record({"tag" + std::to_string(i), "launch" + std::to_string(i), handle(i)});
  auto entries = list.entries();
  ASSERT_EQ(entries.size(), 32u);
  EXPECT_EQ(entries.front().tag, "tag2");
  EXPECT_EQ(entries.back().tag, "tag33");
  EXPECT_FALSE(list.launch_for(handle(1)));
  EXPECT_FALSE(list.handle_for_tag("tag1"));
  EXPECT_EQ(list.launch_for(handle(2)), "launch2");
}

TEST(ShownToasts, ASameTagTakesTheEarlierOnesPlaceAtTheBack) {
  notify::ShownToasts list;
  list.record({"a", "still-recording.1", handle(1)});
  list.record({"b", "notes-ready.2", handle(2)});
  EXPECT_EQ(list.handle_for_tag("a"), handle(1));
  list.record({"a", "still-recording.1", handle(1)});  // the service kept the id it replaced
  auto entries = list.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].tag, "b");
  EXPECT_EQ(entries[1].tag, "a");
  // A handle of another service is another toast.
  EXPECT_FALSE(list.launch_for(ToastHandle{1, ":1.99"}));
}

TEST(ToastRoute, RoutesByKindWithAUuidId) {
  struct Case {
    std::string launch;
    std::optional<std::string> route;
  };
  const std::string id = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
  const std::vector<Case> cases = {
      {"notes-ready." + id, "/meetings/" + id},
      {"notes-ready.3F2504E0-4F89-11D3-9A0C-0305E82C3301", "/meetings/" + id},
      {"notes-ready.{3F2504E0-4F89-11D3-9A0C-0305E82C3301}", "/meetings/{" + id + "}"},  // as written
      {"notes-ready.3f2504e04f8911d39a0c0305e82c3301", "/meetings/3f2504e04f8911d39a0c0305e82c3301"},
      {"taking-notes." + id, "/record"},
      {"still-recording." + id, "/record"},
      {"still-recording.urn:uuid:" + id, "/record"},
      {"notes-ready.abc", std::nullopt},                 // id not a UUID
      {"notes-ready." + id + ".x", std::nullopt},        // split at the first "." only
      {"notes-ready" + id, std::nullopt},                // no "."
      {"meeting." + id, std::nullopt},                   // unknown kind
      {"." + id, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(notify::toast_route(c.launch), c.route) << c.launch;
}

// A click before the application is stored does nothing, not even later once it is stored; a
// click afterwards brings the main window forward and navigates it, once. (The handle is set once
// per process: this is the only test here that sets it.)
TEST(ToastActivation, DoesNothingBeforeTheApplicationIsStored) {
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  ASSERT_TRUE(in && out);
  int shown = 0;
  std::vector<nlohmann::ordered_json> routes;
  {
    zelqo::App app(std::make_unique<zelqo::HeadlessHost>(in, out));
    app.listen("app://navigate", [&routes](const nlohmann::ordered_json& p) { routes.push_back(p); });
    const int code = app.host().run(app, [&] {
      notify::on_toast_activated("still-recording.3f2504e0-4f89-11d3-9a0c-0305e82c3301");
      ASSERT_TRUE(notify::set_toast_app_handle(app, [&shown](zelqo::App&) { ++shown; }));
      EXPECT_FALSE(notify::set_toast_app_handle(app, [&shown](zelqo::App&) { shown += 100; }));
      notify::on_toast_activated("notes-ready.3F2504E0-4F89-11D3-9A0C-0305E82C3301");
      notify::on_toast_activated("no-such-kind.3f2504e0-4f89-11d3-9a0c-0305e82c3301");
      // Runs after the clicks' work on the main thread.
      app.post_main([&app] { (void)app.host().request_exit(0); });
    });
    EXPECT_EQ(code, 0);
  }
  std::fclose(in);
  std::fclose(out);
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(routes, std::vector<nlohmann::ordered_json>{"/meetings/3f2504e0-4f89-11d3-9a0c-0305e82c3301"});
}

TEST(NotesReady, TheListKeepsThe32NewestMeetings) {
  std::vector<std::string> ids;
  EXPECT_TRUE(notify::note_meeting_notified(ids, "m0"));
  EXPECT_FALSE(notify::note_meeting_notified(ids, "m0"));
  for (int i = 1; i <= 32; ++i) EXPECT_TRUE(notify::note_meeting_notified(ids, "m" + std::to_string(i)));
  ASSERT_EQ(ids.size(), 32u);
  EXPECT_EQ(ids.front(), "m1");
  // After 32 other meetings the first can be notified again.
  EXPECT_TRUE(notify::note_meeting_notified(ids, "m0"));
  EXPECT_EQ(ids.front(), "m2");
  EXPECT_EQ(ids.back(), "m0");
}

TEST(NotesReady, BodyIsTheTrimmedTitleOrTheDefault) {
  struct Case {
    std::optional<std::string> title;
    std::string body;
  };
  const std::string ready = "Your notes are ready.";
  const std::vector<Case> cases = {
      {std::nullopt, ready},
      {"", ready},
      {"   \t\n", ready},
      {"\xE3\x80\x80Weekly sync\xC2\xA0", "Weekly sync"},  // ideographic space, no-break space
      {std::string(200, 'x'), std::string(120, 'x')},
      {std::string(119, 'x') + " y", std::string(119, 'x')},  // cut, then trimmed again
  };
  for (const auto& c : cases) EXPECT_EQ(notify::notes_ready_body(c.title), c.body) << c.title.value_or("<null>");
}

TEST(GnomeSettings, ApplicationKeyIsTheCanonicalId) {
  using zelqo_desktop_lib::platform::freedesktop::gnome_notification_app_key;
  EXPECT_EQ(gnome_notification_app_key("ai.hollarn.desktop"), "ai-hollarn-desktop");
  EXPECT_EQ(gnome_notification_app_key("Org.Example..App_2"), "org-example-app-2");
}

}  // namespace

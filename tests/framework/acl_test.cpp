/*
 * Checks the access rules against the command table: which of the windows "main" and "dock" may
 * call each app command and each framework command, and what an unknown window, a non-local call
 * or an unknown name gets. acl::allowed, acl::grants and acl::known are queried for every row of
 * acl::app_commands(), and the permission set and capabilities are cross-checked with
 * command_table(). The sets below list the commands the dock may call; every other command is
 * main's alone.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "framework/acl.h"
#include "framework/commands.h"

using namespace zelqo;

namespace {
// Commands both windows may call; with the three dock-only ones this gives the dock its 17
// commands.
const std::set<std::string> kBoth = {
    "calendar_events", "meeting_respond", "meeting_status", "recorder_add_attachments", "recorder_discard",
    "recorder_draft", "recorder_keep_recording", "recorder_live_transcript", "recorder_pause",
    "recorder_remove_attachment", "recorder_resume", "recorder_set_draft", "recorder_status", "recorder_stop"};
// Commands only the dock may call; main is refused exactly these three.
const std::set<std::string> kDockOnly = {"dock_hide", "dock_open_note", "dock_set_expanded"};
}  // namespace

TEST(Permissions, EveryCommandFromBothWindows) {
  // Main's count is 40 minus the 3 dock-only commands, so 37; the dock's count is the 14 shared
  // commands plus the 3 of its own, so 17.
  ASSERT_EQ(acl::app_commands().size(), 40u);
  int main_count = 0, dock_count = 0;
  for (auto cmd : acl::app_commands()) {
    std::string c(cmd);
    bool expect_dock = kBoth.count(c) || kDockOnly.count(c);
    bool expect_main = !kDockOnly.count(c);
    EXPECT_EQ(acl::allowed("dock", c), expect_dock) << c;
    EXPECT_EQ(acl::allowed("main", c), expect_main) << c;
    // A label that is not a known window is refused every command.
    EXPECT_FALSE(acl::allowed("other", c)) << c;
    // A call that does not come from a local origin is refused even from main, for every command.
    EXPECT_FALSE(acl::allowed("main", c, /*local_origin=*/false)) << c;
    // The bool result is added as 0 or 1, counting the grants per window.
    main_count += acl::allowed("main", c);
    dock_count += acl::allowed("dock", c);
  }
  EXPECT_EQ(main_count, 37);
  EXPECT_EQ(dock_count, 17);
}

TEST(Permissions, FrameworkCommands) {
  struct Case {
    const char* cmd;
    bool main, dock;
  } cases[] = {
      {"event.listen", true, true},          {"event.unlisten", true, true},
      {"window.start_dragging", true, true}, {"window.close", true, false},
      {"window.minimize", true, false},      {"window.toggle_maximize", true, false},
      {"window.internal_toggle_maximize", true, false}, {"window.is_maximized", true, false},
      {"window.set_theme", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(acl::allowed("main", c.cmd), c.main) << c.cmd;
    EXPECT_EQ(acl::allowed("dock", c.cmd), c.dock) << c.cmd;
  }
  // Nothing else of the framework is granted.
  EXPECT_FALSE(acl::allowed("main", "window.set_size"));
  // The framework name is not merely refused: it is unknown to the check altogether.
  EXPECT_FALSE(acl::known("window.set_size"));
}

TEST(Permissions, PermissionSetAndGrants) {
  const auto& set = acl::app_permission_set();
  // Each of the 40 commands has one allow and one deny permission, which gives 80.
  ASSERT_EQ(set.size(), 80u);
  std::set<std::string> ids;
  for (const auto& p : set) {
    ids.insert(p.identifier);
    // Every permission covers exactly one command, in either its allow list or its deny list.
    EXPECT_EQ(p.allow.size() + p.deny.size(), 1u) << p.identifier;
  }
  // No identifier is repeated, because the set of ids is just as large as the list.
  EXPECT_EQ(ids.size(), 80u);
  for (auto id : {"allow-app-config", "deny-recorder-set-draft", "allow-app-notify-notes-ready"})
    EXPECT_TRUE(ids.count(id)) << id;
  // A command granted to both windows carries two grants, the dock's first.
  EXPECT_EQ(acl::grants("recorder_stop"), (std::vector<std::string>{"dock", "main"}));
  // Commands granted to main alone carry a single grant.
  EXPECT_EQ(acl::grants("app_config"), (std::vector<std::string>{"main"}));
  EXPECT_EQ(acl::grants("dock_hide"), (std::vector<std::string>{"dock"}));
}

// The permission set, the capabilities and the check are all read from the command table: each
// row has exactly its two permissions, every grant names a permission of the set, and a name
// that is not a row is granted nowhere.
TEST(Permissions, TheTableAgainstThePermissionSets) {
  // The table is the same 40 names that acl::app_commands() lists.
  const auto& table = command_table();
  ASSERT_EQ(table.size(), 40u);
  std::set<std::string> names, set_ids;
  for (const auto& p : acl::app_permission_set()) set_ids.insert(p.identifier);
  for (const auto& row : table) {
    std::string name(row.name);
    EXPECT_TRUE(names.insert(name).second) << "twice: " << name;
    // The stored ids must equal what permission_id computes from the name, so the two cannot drift
    // apart.
    EXPECT_EQ(row.allow_id, acl::permission_id(true, row.name));
    EXPECT_EQ(row.deny_id, acl::permission_id(false, row.name));
    EXPECT_TRUE(set_ids.count(row.allow_id) && set_ids.count(row.deny_id)) << name;
    // The lookup returns the address of this very row, not of a copy or of another row with the
    // same name.
    EXPECT_EQ(find_command(name), &row);
    EXPECT_FALSE(acl::grants(name).empty()) << name << " is callable from no window";
  }
  for (const auto& p : acl::app_permission_set()) {
    // Only one of the two lists is filled, so the command is read from whichever one is not empty.
    const auto& cmds = p.allow.empty() ? p.deny : p.allow;
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_TRUE(names.count(cmds[0])) << p.identifier;
  }
  for (const auto& cap : acl::capabilities())
    for (const auto& id : cap.permissions) EXPECT_TRUE(set_ids.count(id)) << cap.identifier << " grants " << id;
  // The framework's rows are a table of their own; no name is in both.
  for (const auto& f : framework_command_table()) EXPECT_EQ(find_command(f.name), nullptr) << f.name;
}

TEST(Permissions, ANameTheTableDoesNotKnowIsRefusedEverywhere) {
  // Near misses of a real name (wrong case, a prefix, a trailing space, the empty string) and
  // foreign forms are all refused, so the match is exact.
  for (const char* name : {"recorder_stop_all", "RECORDER_STOP", "recorder_sto", "recorder_stop ", "window.set_size",
                           "plugin:opener|open_url", ""}) {
    EXPECT_FALSE(acl::known(name)) << name;
    EXPECT_TRUE(acl::grants(name).empty()) << name;
    for (const char* window : {"main", "dock", "other"}) EXPECT_FALSE(acl::allowed(window, name)) << name;
  }
}

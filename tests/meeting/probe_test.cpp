// The probe's logic on synthetic sessions and process snapshots: the ancestry walk, the table
// match and the order of the entries.
#include <gtest/gtest.h>

#include "meeting_detector/probe.h"
#include "platform/processes.h"

namespace zelqo_desktop_lib::meeting_detector {
namespace {

using platform::audio::ActiveSessionPids;
using platform::processes::ProcessInfo;
using platform::processes::ProcessSnapshot;

constexpr std::uint32_t kSelf = 100;

// A chain of n processes below `top`, ids from `first` on; the last one is the leaf.
void chain(ProcessSnapshot& s, std::uint32_t top, std::uint32_t first, int n, const std::string& leaf_name) {
  std::uint32_t parent = top;
  for (int i = 0; i < n; ++i) {
    s[first + i] = ProcessInfo{i == n - 1 ? leaf_name : "sh.exe", parent};
    parent = first + i;
  }
}

TEST(MeetingProbe, AncestryWalk) {
  ProcessSnapshot s;
  s[1] = {"systemd.exe", 0};
  s[kSelf] = {"zelqo-headless.exe", 1};
  s[200] = {"zoom.exe", 1};
  chain(s, kSelf, 300, 5, "zoom.exe");   // 304 descends from us through 4 others
  chain(s, kSelf, 400, 31, "zoom.exe");  // 430: 31 steps from the leaf up to us
  chain(s, kSelf, 500, 32, "zoom.exe");  // 531: us is 32 steps away, past the walk's reach
  s[600] = {"zoom.exe", 601};            // a loop of parents
  s[601] = {"sh.exe", 600};
  s[700] = {"zoom.exe", 999};            // parent not in the snapshot

  const std::pair<std::uint32_t, bool> rows[] = {
      {kSelf, false}, {200, true}, {304, false}, {430, false}, {531, true}, {600, true}, {700, true}, {12345, true},
  };
  for (auto [pid, kept] : rows) EXPECT_EQ(keep_session_process(pid, s, kSelf), kept) << pid;
  EXPECT_FALSE(keep_session_process(200, ProcessSnapshot{}, kSelf));
}

TEST(MeetingProbe, EntriesByNameThenIdWithFlagsMerged) {
  ProcessSnapshot s;
  s[kSelf] = {"zelqo.exe", 1};
  s[10] = {"chrome.exe", 1};
  s[11] = {"Chrome.EXE", 10};
  s[20] = {"ms-teams.exe", 1};
  s[21] = {"teams.exe", 1};
  s[30] = {"ZOOM.exe", kSelf};  // ours: never reported
  s[40] = {"paplay.exe", 1};
  s[50] = {"firefox.exe", 1};
  ActiveSessionPids sessions{{11, 20, 21, 30, 30}, {10, 40, 50, kSelf}};
  int snapshots = 0;
  auto out = probe_sessions(sessions, kSelf, [&] {
    ++snapshots;
    return std::optional<ProcessSnapshot>(s);
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(snapshots, 1);
  const std::vector<ProbeEntry> want = {
      {"firefox.exe", "Firefox", false, false, true},
      {"chrome.exe", "Google Chrome", false, true, true},
      {"ms-teams.exe", "Microsoft Teams", true, true, false},
      {"teams.exe", "Microsoft Teams", true, true, false},
  };
  EXPECT_EQ(*out, want);
}

TEST(MeetingProbe, OnlyOurSessionsTakeNoSnapshot) {
  int snapshots = 0;
  auto never = [&] {
    ++snapshots;
    return std::optional<ProcessSnapshot>();
  };
  auto empty = probe_sessions(ActiveSessionPids{{kSelf}, {kSelf}}, kSelf, never);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(probe_sessions(ActiveSessionPids{}, kSelf, never)->empty());
  EXPECT_EQ(snapshots, 0);
  // Someone else's session and a snapshot that fails: a failed probe, not an empty one.
  EXPECT_FALSE(probe_sessions(ActiveSessionPids{{7}, {}}, kSelf, never));
}

TEST(MeetingProbe, TableMatch) {
  EXPECT_EQ(std::size(KNOWN_APPS), 22u);
  ASSERT_TRUE(find_known_app("ZOOM.EXE"));
  EXPECT_EQ(find_known_app("ZOOM.EXE")->exe, "zoom.exe");
  EXPECT_FALSE(find_known_app("zoom.ex"));
  EXPECT_FALSE(find_known_app("zoom.exe "));
  EXPECT_FALSE(find_known_app("zoom"));
}

// Linux executables reach the table's ids: the browsers' real binaries and the call
// applications' Linux clients by name, anything else lower-cased with ".exe".
TEST(MeetingProbe, LinuxExecutableNamesReachTheTable) {
  const struct {
    const char* linux_name;
    const char* table_id;
  } cases[] = {
      {"firefox-esr", "firefox.exe"}, {"firefox-bin", "firefox.exe"},   {"chromium-browser", "chromium.exe"},
      {"vivaldi-bin", "vivaldi.exe"}, {"teams-for-linux", "teams.exe"}, {"telegram-desktop", "telegram.exe"},
      {"zoom", "zoom.exe"},           {"Slack", "slack.exe"},           {"chrome", "chrome.exe"},
      {"Discord", "discord.exe"},     {"msedge", "msedge.exe"},
  };
  for (const auto& c : cases) {
    const auto name = platform::processes::table_name(c.linux_name);
    EXPECT_EQ(name, c.table_id) << c.linux_name;
    const auto* row = find_known_app(name);
    ASSERT_TRUE(row) << c.linux_name;
    EXPECT_EQ(row->exe, c.table_id);
  }
  EXPECT_EQ(platform::processes::table_name("parecord"), "parecord.exe");
  EXPECT_FALSE(find_known_app(platform::processes::table_name("firefox-esr-wrapper")));
}

}  // namespace
}  // namespace zelqo_desktop_lib::meeting_detector

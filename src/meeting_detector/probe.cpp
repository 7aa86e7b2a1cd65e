/*
 * Turns the platform's lists of process ids with active capture and render audio sessions into
 * meeting candidates. Pids are merged into per-pid flags and filtered by ancestry to drop this
 * program's own process tree. They are then matched case-insensitively against KNOWN_APPS by
 * executable name and merged into one entry per table row. probe_meeting_audio supplies the real
 * platform calls, while probe_sessions takes them as parameters so fixed data can drive it.
 * nullopt means the platform data could not be read; an empty vector means no other process has
 * audio.
 */
#include "meeting_detector/probe.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace zelqo_desktop_lib::meeting_detector {

// Rows with native false rank below native rows when observe picks a candidate. Executables
// sharing a display name remain separate entries, because entries are keyed by executable.
const KnownApp KNOWN_APPS[22] = {
    {"zoom.exe", "Zoom", true},
    {"teams.exe", "Microsoft Teams", true},
    {"ms-teams.exe", "Microsoft Teams", true},
    {"ciscocollabhost.exe", "Webex", true},
    {"atmgr.exe", "Webex", true},
    {"webexmta.exe", "Webex", true},
    {"goto.exe", "GoTo", true},
    {"g2mcomm.exe", "GoTo", true},
    {"discord.exe", "Discord", true},
    {"discordptb.exe", "Discord", true},
    {"discordcanary.exe", "Discord", true},
    {"slack.exe", "Slack", true},
    {"whatsapp.exe", "WhatsApp", true},
    {"telegram.exe", "Telegram", true},
    {"chrome.exe", "Google Chrome", false},
    {"msedge.exe", "Microsoft Edge", false},
    {"firefox.exe", "Firefox", false},
    {"brave.exe", "Brave", false},
    {"arc.exe", "Arc", false},
    {"opera.exe", "Opera", false},
    {"vivaldi.exe", "Vivaldi", false},
    {"chromium.exe", "Chromium", false},
};

namespace {

// Lowers only ASCII A to Z, so the result does not depend on the locale.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct Flags {
  bool capture = false, render = false;
};

}  // namespace

// Linear scan where the first matching row wins; the returned pointer refers to the static table.
const KnownApp* find_known_app(std::string_view exe_name) {
  for (const auto& row : KNOWN_APPS)
    if (ascii_iequal(row.exe, exe_name)) return &row;
  return nullptr;
}

// Walks the parent chain from pid, and any link equal to self_pid excludes the process, including
// pid itself. The process is kept on a cycle, a parent missing from the snapshot, a parent id of
// 0, or after kMaxAncestrySteps. An empty snapshot excludes it.
bool keep_session_process(std::uint32_t pid, const platform::processes::ProcessSnapshot& snapshot,
                          std::uint32_t self_pid) {
  std::unordered_set<std::uint32_t> visited;
  std::uint32_t current = pid;
  for (int steps = 0;; ++steps) {
    if (steps >= kMaxAncestrySteps) return true;
    if (current == self_pid) return false;
    if (!visited.insert(current).second) return true;  // a loop
    if (snapshot.empty()) return false;
    auto it = snapshot.find(current);
    if (it == snapshot.end()) return true;
    if (it->second.parent_id == 0) return true;
    current = it->second.parent_id;
  }
}

std::optional<std::vector<ProbeEntry>> probe_sessions(
    const platform::audio::ActiveSessionPids& sessions, std::uint32_t self_pid,
    const std::function<std::optional<platform::processes::ProcessSnapshot>()>& snapshot) {
  std::unordered_map<std::uint32_t, Flags> flags;
  for (auto pid : sessions.capture) flags[pid].capture = true;
  for (auto pid : sessions.render) flags[pid].render = true;
  // When only this program has sessions, or none exist, the process snapshot is never taken.
  bool others = std::any_of(flags.begin(), flags.end(), [&](const auto& f) { return f.first != self_pid; });
  if (!others) return std::vector<ProbeEntry>{};

  auto procs = snapshot();
  if (!procs) return std::nullopt;

  // Keys point into the static table. Two zoom.exe pids merge into one entry with their flags
  // OR-ed, while teams.exe and ms-teams.exe stay separate.
  std::map<std::string_view, ProbeEntry> found;  // by the row's executable name
  for (const auto& [pid, f] : flags) {
    if (!keep_session_process(pid, *procs, self_pid)) continue;
    auto it = procs->find(pid);
    if (it == procs->end()) continue;  // exited since the sessions were listed
    const KnownApp* row = find_known_app(it->second.exe_name);
    if (!row) continue;
    auto [e, added] = found.try_emplace(row->exe);
    if (added) {
      e->second.id = std::string(row->exe);
      e->second.name = std::string(row->name);
      e->second.native = row->native;
    }
    e->second.capture_active |= f.capture;
    e->second.render_active |= f.render;
  }
  std::vector<ProbeEntry> out;
  for (auto& [exe, entry] : found) out.push_back(std::move(entry));
  // Sorted by display name, then by id, rather than by the map's executable-name order.
  std::stable_sort(out.begin(), out.end(), [](const ProbeEntry& a, const ProbeEntry& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.id < b.id;
  });
  return out;
}

// nullopt when the session list cannot be read; the process snapshot is taken only inside
// probe_sessions, when it is needed.
std::optional<std::vector<ProbeEntry>> probe_meeting_audio() {
  auto sessions = platform::audio::active_session_pids();
  if (!sessions) return std::nullopt;
  return probe_sessions(*sessions, platform::processes::current_process_id(),
                        [] { return platform::processes::process_snapshot(); });
}

}  // namespace zelqo_desktop_lib::meeting_detector

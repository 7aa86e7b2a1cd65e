// The probe: which known meeting applications and browsers hold an active audio session on
// the default input and the default output, leaving out this program and everything it started.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_sessions.h"
#include "platform/processes.h"

namespace zelqo_desktop_lib::meeting_detector {

struct KnownApp {
  std::string_view exe;  // lower-case; the application id
  std::string_view name;
  bool native;  // a meeting application, not a browser
};

extern const KnownApp KNOWN_APPS[22];

// The row of an executable name (ASCII case-insensitive, whole name), or none.
const KnownApp* find_known_app(std::string_view exe_name);

struct ProbeEntry {
  std::string id;
  std::string name;
  bool native = false;
  bool capture_active = false;
  bool render_active = false;
  bool operator==(const ProbeEntry&) const = default;
};

inline constexpr int kMaxAncestrySteps = 32;

// Whether a session process is kept: false when its ancestry, walked at most 32 steps through
// the snapshot, reaches our own process (or the snapshot is empty).
bool keep_session_process(std::uint32_t pid, const platform::processes::ProcessSnapshot& snapshot,
                          std::uint32_t self_pid);

// The probe over given sessions; the snapshot is taken only when some session is not ours.
// None when the snapshot fails.
std::optional<std::vector<ProbeEntry>> probe_sessions(
    const platform::audio::ActiveSessionPids& sessions, std::uint32_t self_pid,
    const std::function<std::optional<platform::processes::ProcessSnapshot>()>& snapshot);

// The probe on the platform; none when the sound server or the process list fails.
std::optional<std::vector<ProbeEntry>> probe_meeting_audio();

}  // namespace zelqo_desktop_lib::meeting_detector

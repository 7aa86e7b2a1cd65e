// The meeting phase machine: one pure step from an observation of which applications use audio
// to the next phase, its next deadline and the events the step produced.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "meeting_state/meeting_state.h"

namespace zelqo_desktop_lib::meeting_detector {

inline constexpr std::uint64_t kConfirmMs = 3000;
// An application whose grace never exceeds 8 s, whatever the settings say.
inline constexpr std::string_view kShortGraceAppId = "us.zoom.xos";
inline constexpr std::uint64_t kShortGraceMs = 8000;

struct PhaseObservation {
  std::optional<DetectedApp> candidate;
  std::set<std::string> capturing;  // ids, byte order
  bool any_audio = false;
};

struct PhaseRules {
  std::uint64_t confirm_ms = kConfirmMs;
  std::uint64_t grace_ms = 0;
  std::map<std::string, MeetingMode> overrides;
  MeetingMode default_mode = MeetingMode::Ask;
};

// The rules of a round from the settings.
PhaseRules phase_rules(const MeetingSettings& s);

struct PhaseEvent {
  struct Detected {
    DetectedApp app;
    MeetingMode mode = MeetingMode::Ask;  // never off
    bool operator==(const Detected&) const = default;
  };
  struct Ended {
    DetectedApp app;
    bool operator==(const Ended&) const = default;
  };
  std::variant<Detected, Ended> v;
  bool operator==(const PhaseEvent&) const = default;
};

struct PhaseStep {
  std::optional<std::uint64_t> deadline;
  MeetingPhase phase;
  std::vector<PhaseEvent> events;
};

// Pure; time differences saturate at 0.
PhaseStep step_meeting_phase(const MeetingPhase& phase, const PhaseObservation& obs, std::uint64_t now,
                             const PhaseRules& rules);

}  // namespace zelqo_desktop_lib::meeting_detector

/*
 * Small helpers of the meeting model: spellings of a mode for pages and logs, the phase's name and
 * application, whether detection is on, per-application mode lookup, and the locked prompt check.
 */
#include "meeting_state/meeting_state.h"

namespace zelqo_desktop_lib::meeting_detector {

// A value outside the three enumerators, such as one cast from 3, falls through the switch to
// "ask".
std::string_view mode_json(MeetingMode m) {
  switch (m) {
    case MeetingMode::Off: return "off";
    case MeetingMode::Ask: return "ask";
    case MeetingMode::Auto: return "auto";
  }
  return "ask";
}

std::string_view mode_log(MeetingMode m) {
  switch (m) {
    case MeetingMode::Off: return "Off";
    case MeetingMode::Ask: return "Ask";
    case MeetingMode::Auto: return "Auto";
  }
  return "Ask";
}

std::optional<DetectedApp> MeetingPhase::app() const {
  if (auto c = std::get_if<Candidate>(&v)) return c->app;
  if (auto a = std::get_if<Active>(&v)) return a->app;
  if (auto e = std::get_if<Ending>(&v)) return e->app;
  return std::nullopt;
}

std::string_view MeetingPhase::name() const {
  // Indexed by the variant's index, so this order must match Idle, Candidate, Active, Ending in
  // MeetingPhase::v.
  static constexpr std::string_view kNames[] = {"idle", "candidate", "active", "ending"};
  return kNames[v.index()];
}

bool meeting_detection_enabled(const MeetingSettings& s) {
  if (s.mode != MeetingMode::Off) return true;
  for (const auto& [id, mode] : s.app_overrides)
    if (mode != MeetingMode::Off) return true;
  return false;
}

// Exact lookup with no normalising: an id without an entry gets the fallback.
MeetingMode effective_mode(const std::map<std::string, MeetingMode>& overrides, MeetingMode fallback,
                           const std::string& app_id) {
  auto it = overrides.find(app_id);
  return it == overrides.end() ? fallback : it->second;
}

// Takes mu itself, so a caller already holding it would deadlock on the non-recursive mutex.
bool prompt_pending(MeetingState& state) {
  std::lock_guard lock(state.mu);
  return state.inner.current_meeting && state.inner.current_meeting->prompt.has_value();
}

}  // namespace zelqo_desktop_lib::meeting_detector

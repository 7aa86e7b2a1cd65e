/*
 * Advances the meeting phase by one observation with no side effects. Idle and Candidate wait
 * until one candidate has been seen for confirm_ms, then become Active and produce Detected unless
 * its mode is off; Active moves to Ending when its app stops capturing; Ending returns to Active
 * on capture, or after the grace, or as soon as another app is the candidate, produces Ended
 * followed by a fresh step from Idle. Each returned deadline tells the caller when a step is due
 * even without a new observation.
 */
#include "meeting_state/phase.h"

#include <algorithm>
#include <limits>

namespace zelqo_desktop_lib::meeting_detector {

namespace {

using Idle = MeetingPhase::Idle;
using Candidate = MeetingPhase::Candidate;
using Active = MeetingPhase::Active;
using Ending = MeetingPhase::Ending;

// Zero when now is at or before since, so a clock behind the stored time never wraps.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

// Saturates at the largest value instead of wrapping.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// For the short-grace id, a 2-minute setting (120000 ms) becomes min(120000, 8000) = 8000 ms;
// other apps keep the full grace.
std::uint64_t grace(const DetectedApp& app, const PhaseRules& rules) {
  return app.id == kShortGraceAppId ? std::min(rules.grace_ms, kShortGraceMs) : rules.grace_ms;
}

bool captures(const PhaseObservation& obs, const DetectedApp& app) { return obs.capturing.count(app.id) > 0; }

PhaseStep from_candidate(const Candidate& c, const PhaseObservation& obs, std::uint64_t now, const PhaseRules& rules) {
  if (!obs.candidate) {
    // Audio with no candidate keeps an empty Candidate, so the confirm timer restarts.
    if (obs.any_audio) return {std::nullopt, MeetingPhase{Candidate{}}, {}};
    return {std::nullopt, MeetingPhase{Idle{}}, {}};
  }
  const DetectedApp& cand = *obs.candidate;
  // The timer carries on only for the same app with a start time; a switch restarts it. Example:
  // since 1000, now 3500, confirm 3000 gives 2500 < 3000, so the phase stays Candidate with
  // deadline 4000.
  std::uint64_t start = (c.app && c.app->id == cand.id && c.since) ? *c.since : now;
  if (elapsed(now, start) < rules.confirm_ms)
    return {add(start, rules.confirm_ms), MeetingPhase{Candidate{start, cand}}, {}};
  PhaseStep out{std::nullopt, MeetingPhase{Active{cand}}, {}};
  MeetingMode mode = effective_mode(rules.overrides, rules.default_mode, cand.id);
  // An app whose mode is off still becomes Active, but produces no Detected event.
  if (mode != MeetingMode::Off) out.events.push_back(PhaseEvent{PhaseEvent::Detected{cand, mode}});
  return out;
}

PhaseStep from_idle(const PhaseObservation& obs, std::uint64_t now, const PhaseRules& rules) {
  if (!obs.candidate && !obs.any_audio) return {std::nullopt, MeetingPhase{Idle{}}, {}};
  return from_candidate(Candidate{}, obs, now, rules);
}

}  // namespace

PhaseRules phase_rules(const MeetingSettings& s) {
  PhaseRules r;
  r.confirm_ms = kConfirmMs;
  // 2 minutes gives 120000 ms.
  r.grace_ms = static_cast<std::uint64_t>(s.end_grace_minutes) * 60000;
  r.overrides = s.app_overrides;
  r.default_mode = s.mode;
  return r;
}

PhaseStep step_meeting_phase(const MeetingPhase& phase, const PhaseObservation& obs, std::uint64_t now,
                             const PhaseRules& rules) {
  if (std::holds_alternative<Idle>(phase.v)) return from_idle(obs, now, rules);
  if (auto c = std::get_if<Candidate>(&phase.v)) return from_candidate(*c, obs, now, rules);
  if (auto a = std::get_if<Active>(&phase.v)) {
    // Still capturing: the phase is unchanged and no deadline is needed.
    if (captures(obs, a->app)) return {std::nullopt, phase, {}};
    return {add(now, grace(a->app, rules)), MeetingPhase{Ending{a->app, now}}, {}};
  }
  const auto& e = std::get<Ending>(phase.v);
  if (captures(obs, e.app)) return {std::nullopt, MeetingPhase{Active{e.app}}, {}};
  const std::uint64_t g = grace(e.app, rules);
  // Another app as candidate ends the grace early.
  const bool no_other = !obs.candidate || obs.candidate->id == e.app.id;
  if (elapsed(now, e.since) < g && no_other) return {add(e.since, g), phase, {}};
  PhaseStep next = from_idle(obs, now, rules);
  // Ended goes first, so a Detected for the next app follows it in the same step.
  next.events.insert(next.events.begin(), PhaseEvent{PhaseEvent::Ended{e.app}});
  return next;
}

}  // namespace zelqo_desktop_lib::meeting_detector

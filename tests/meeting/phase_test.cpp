// The phase machine as one table of steps.
#include <gtest/gtest.h>

#include "meeting_state/phase.h"

namespace zelqo_desktop_lib::meeting_detector {
namespace {

using P = MeetingPhase;
// A DetectedApp holds id, display name and whether it is a browser; kMacZoom's id gets a short
// grace, 8000 ms where zoom.exe gets 120000 under the same two-minute rules.
const DetectedApp kZoom{"zoom.exe", "Zoom", false};
const DetectedApp kTeams{"teams.exe", "Microsoft Teams", false};
const DetectedApp kChrome{"chrome.exe", "Google Chrome", true};
const DetectedApp kMacZoom{"us.zoom.xos", "Zoom", false};

// An observation is the candidate app, the ids that capture, and whether any audio plays; here one
// app captures with audio.
PhaseObservation capturing(const DetectedApp& a) { return {a, {a.id}, true}; }
// Audio, but no capture and no candidate.
PhaseObservation only_playing() { return {std::nullopt, {}, true}; }
PhaseObservation nothing() { return {}; }
// The held app and another both capture, with the held one as candidate.
PhaseObservation both(const DetectedApp& held, const DetectedApp& other) { return {held, {held.id, other.id}, true}; }

PhaseEvent detected(const DetectedApp& a, MeetingMode m) { return {PhaseEvent::Detected{a, m}}; }
PhaseEvent ended(const DetectedApp& a) { return {PhaseEvent::Ended{a}}; }

// Two minutes of grace gives the 120000 ms Ending deadlines below; the mode defaults to Ask.
PhaseRules rules(std::uint32_t grace_minutes = 2, std::map<std::string, MeetingMode> overrides = {},
                 MeetingMode mode = MeetingMode::Ask) {
  MeetingSettings s;
  s.end_grace_minutes = grace_minutes;
  s.app_overrides = std::move(overrides);
  s.mode = mode;
  return phase_rules(s);
}

// Expected result of one step: the phase, the deadline for the next look (none for Idle, Active or
// an empty Candidate) and the events emitted.
struct Row {
  const char* name;
  MeetingPhase from;
  PhaseObservation obs;
  std::uint64_t now;
  PhaseRules rules;
  MeetingPhase to;
  std::optional<std::uint64_t> deadline;
  std::vector<PhaseEvent> events;
};

// A Candidate becomes Active once it has held the same app for 3000 ms, emitting Detected with the
// app's override mode if it has one, else the global mode, and nothing when that is Off; another
// app restarts the count, silence returns to Idle, and playback alone gives an empty Candidate
// without deadline. Active going quiet starts Ending at now with deadline now plus grace; the app
// returning restores Active, while grace running out or another app capturing emits Ended.
TEST(MeetingPhaseMachine, Transitions) {
  // t is large enough that rows can ask for t - 5000.
  const std::uint64_t t = 100000;
  const Row rows[] = {
      {"idle stays idle", P{P::Idle{}}, nothing(), t, rules(), P{P::Idle{}}, {}, {}},
      {"idle, zoom captures", P{P::Idle{}}, capturing(kZoom), t, rules(), P{P::Candidate{t, kZoom}}, t + 3000, {}},
      {"held 1 s", P{P::Candidate{t, kZoom}}, capturing(kZoom), t + 1000, rules(), P{P::Candidate{t, kZoom}}, t + 3000, {}},
      {"held 2.999 s", P{P::Candidate{t, kZoom}}, capturing(kZoom), t + 2999, rules(), P{P::Candidate{t, kZoom}}, t + 3000, {}},
      {"held 3 s", P{P::Candidate{t, kZoom}}, capturing(kZoom), t + 3000, rules(), P{P::Active{kZoom}}, {},
       {detected(kZoom, MeetingMode::Ask)}},
      {"held 3 s, mode auto", P{P::Candidate{t, kZoom}}, capturing(kZoom), t + 3000, rules(2, {}, MeetingMode::Auto),
       P{P::Active{kZoom}}, {}, {detected(kZoom, MeetingMode::Auto)}},
      {"held 3 s, override off", P{P::Candidate{t, kZoom}}, capturing(kZoom), t + 3000,
       rules(2, {{"zoom.exe", MeetingMode::Off}}), P{P::Active{kZoom}}, {}, {}},
      {"held 3 s, mode off, override ask", P{P::Candidate{t, kZoom}}, capturing(kZoom), t + 3000,
       rules(2, {{"zoom.exe", MeetingMode::Ask}}, MeetingMode::Off), P{P::Active{kZoom}}, {},
       {detected(kZoom, MeetingMode::Ask)}},
      {"another app restarts the count", P{P::Candidate{t, kZoom}}, capturing(kTeams), t + 2000, rules(),
       P{P::Candidate{t + 2000, kTeams}}, t + 5000, {}},
      {"candidate, silence", P{P::Candidate{t, kZoom}}, nothing(), t + 1000, rules(), P{P::Idle{}}, {}, {}},
      {"candidate, only playback", P{P::Candidate{t, kZoom}}, only_playing(), t + 1000, rules(), P{P::Candidate{}}, {}, {}},
      {"idle, only playback", P{P::Idle{}}, only_playing(), t, rules(), P{P::Candidate{}}, {}, {}},
      {"playback forever", P{P::Candidate{}}, only_playing(), t + 999999, rules(), P{P::Candidate{}}, {}, {}},
      {"candidate without since", P{P::Candidate{std::nullopt, kZoom}}, capturing(kZoom), t, rules(),
       P{P::Candidate{t, kZoom}}, t + 3000, {}},
      {"now before since saturates", P{P::Candidate{t, kZoom}}, capturing(kZoom), t - 5000, rules(),
       P{P::Candidate{t, kZoom}}, t + 3000, {}},
      {"active, zoom captures", P{P::Active{kZoom}}, capturing(kZoom), t, rules(), P{P::Active{kZoom}}, {}, {}},
      {"active while teams also captures", P{P::Active{kZoom}}, both(kZoom, kTeams), t, rules(), P{P::Active{kZoom}}, {}, {}},
      {"active, zoom stops", P{P::Active{kZoom}}, nothing(), t, rules(), P{P::Ending{kZoom, t}}, t + 120000, {}},
      {"short grace app", P{P::Active{kMacZoom}}, nothing(), t, rules(2), P{P::Ending{kMacZoom, t}}, t + 8000, {}},
      {"ending, back", P{P::Ending{kZoom, t}}, capturing(kZoom), t + 60000, rules(), P{P::Active{kZoom}}, {}, {}},
      {"ending, within grace", P{P::Ending{kZoom, t}}, only_playing(), t + 119999, rules(), P{P::Ending{kZoom, t}},
       t + 120000, {}},
      {"ending, grace over", P{P::Ending{kZoom, t}}, nothing(), t + 120000, rules(), P{P::Idle{}}, {}, {ended(kZoom)}},
      {"ending, grace over, music plays", P{P::Ending{kZoom, t}}, only_playing(), t + 120000, rules(),
       P{P::Candidate{}}, {}, {ended(kZoom)}},
      {"ending, another app takes the microphone", P{P::Ending{kZoom, t}}, capturing(kTeams), t + 5000, rules(),
       P{P::Candidate{t + 5000, kTeams}}, t + 8000, {ended(kZoom)}},
      {"ending, now before since saturates", P{P::Ending{kZoom, t}}, nothing(), t - 1, rules(), P{P::Ending{kZoom, t}},
       t + 120000, {}},
      {"browser call", P{P::Candidate{t, kChrome}}, capturing(kChrome), t + 3000, rules(), P{P::Active{kChrome}}, {},
       {detected(kChrome, MeetingMode::Ask)}},
  };
  // Rows with now before the recorded time show elapsed time taken as zero, not wrapped: the
  // deadline stays at t + 3000 or t + 120000.
  for (const auto& r : rows) {
    PhaseStep s = step_meeting_phase(r.from, r.obs, r.now, r.rules);
    EXPECT_EQ(s.phase, r.to) << r.name << ": " << s.phase.name();
    EXPECT_EQ(s.deadline, r.deadline) << r.name;
    EXPECT_EQ(s.events, r.events) << r.name;
  }
}

// Ending at max - 10 with 30 minutes of grace would overflow; the deadline is held at the largest
// value instead.
TEST(MeetingPhaseMachine, DeadlinesSaturate) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  auto s = step_meeting_phase(P{P::Active{kZoom}}, nothing(), max - 10, rules(30));
  EXPECT_EQ(s.deadline, max);
}

}  // namespace
}  // namespace zelqo_desktop_lib::meeting_detector

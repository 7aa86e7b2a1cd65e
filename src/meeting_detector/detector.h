// The meeting detector: one long-lived loop that looks at the audio sessions about once a
// second while it watches, steps the phase machine, acts on detected and ended calls, expires
// prompts, publishes the status, and otherwise waits (cut short by the state's wake-up).
//
// Time and waits come from a DetectorTime, so tests drive minutes of calls in milliseconds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "framework/runtime.h"
#include "meeting_state/meeting_state.h"
#include "meeting_state/phase.h"
#include "meeting_detector/probe.h"

namespace zelqo {
class App;
}

namespace zelqo_desktop_lib::meeting_detector {

class DetectorTime {
 public:
  virtual ~DetectorTime() = default;
  // The wall clock in 100-nanosecond units.
  virtual std::uint64_t wall_100ns() = 0;
  // Monotonic milliseconds from an arbitrary origin.
  virtual std::uint64_t mono_ms() = 0;
  // Returns when the time has passed or the signal was given (a pending one ends it at once).
  virtual void wait(std::chrono::milliseconds d, zelqo::Notify& wake) = 0;
};

// The real clocks; with a speed above 1 both run that much faster (the headless host's tests).
std::shared_ptr<DetectorTime> system_detector_time(double speed = 1.0);

struct DetectorClock {
  std::uint64_t slept_ms = 0;
  std::uint64_t last_wall = 0;
  std::uint64_t start = 0;
  std::uint64_t last_mono = 0;
};

struct ClockReading {
  std::uint64_t now = 0;
  bool slept = false;
  std::uint64_t gap = 0;
};

inline constexpr std::uint64_t kSleepGapMs = 10000;

DetectorClock start_detector_clock(DetectorTime& time);
// One reading: a wall clock that ran more than 10 s ahead of the monotonic one counts as sleep.
ClockReading advance_detector_clock(DetectorClock& clock, DetectorTime& time);

inline constexpr std::uint64_t kMinWaitMs = 50;
// The base wait shortened by each set deadline; a deadline 50 ms away or past counts as 50 ms.
std::uint64_t detector_wait_ms(std::uint64_t base_ms, std::uint64_t now,
                               std::initializer_list<std::optional<std::uint64_t>> deadlines);

// The earliest of the pending prompt's expiry and the queued detection's time.
std::optional<std::uint64_t> next_meeting_deadline(const MeetingInner& inner);

struct DetectorDeps {
  std::shared_ptr<DetectorTime> time;
  std::function<std::optional<std::vector<ProbeEntry>>()> probe;
  // Whether a refresh token is stored; none when the store failed.
  std::function<std::optional<bool>()> signed_in_check;
  // launch text, title, body -> shown.
  std::function<bool(const std::string&, const std::string&, const std::string&)> show_toast;
};

// The platform probe, the credential store and the recorder's toast hook, on the real clocks
// running at the default speed.
DetectorDeps default_detector_deps(zelqo::App& app);
// The headless host's tests run the detector's clock faster (1 by default).
void set_default_detector_speed(double speed);

// The observation of a probe given the phase's application.
PhaseObservation observe(const std::vector<ProbeEntry>& entries, const MeetingPhase& phase);

enum class OfferDecision { LeaveAlone, MicrophoneOff, Prompt, StartAutomatically };
// What to do with a detected call, first rule that holds: a recording runs or the mode is off,
// the microphone is blocked, auto, ask (a prompt without the permission question).
OfferDecision decide_meeting_offer(MeetingMode mode, bool recording_runs, bool mic_denied);

inline constexpr std::uint64_t kPromptLifetimeMs = 60000;
inline constexpr std::uint64_t kSettleMs = 4000;

class MeetingDetector {
 public:
  MeetingDetector(zelqo::App& app, DetectorDeps deps);
  // One round; answers how long to wait before the next.
  std::uint64_t round();
  // Rounds and waits until the stop flag is set (and the wake-up given).
  void run(const std::atomic<bool>& stop);

  DetectorTime& time() { return *deps_.time; }

  void handle_detected_meeting(const DetectedApp& app, MeetingMode mode, std::uint64_t now);

 private:
  void end_of_call(const DetectedApp& app, std::uint64_t now);
  void expire_meeting_prompt(std::uint64_t now);
  void emit_meeting_prompt(const std::string& meeting_id, bool needs_permission, std::uint64_t now);
  void automatic_start(const std::string& meeting_id, const DetectedApp& app, std::uint64_t now);
  std::uint64_t with_deadlines(std::uint64_t base, std::uint64_t now, std::optional<std::uint64_t> step_deadline);

  zelqo::App& app_;
  MeetingState& state_;
  DetectorDeps deps_;
  DetectorClock clock_;
  std::optional<std::uint64_t> last_signed_in_check_;
};

// Starts the detector (once) on a thread the application owns: the application's end stops and
// joins it within its bound. stop_meeting_detector asks it to end its rounds now, without
// waiting for it.
void start_meeting_detector(zelqo::App& app, DetectorDeps deps);
void stop_meeting_detector(zelqo::App& app);

}  // namespace zelqo_desktop_lib::meeting_detector

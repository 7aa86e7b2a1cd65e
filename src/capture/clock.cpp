/*
 * Keeps recording time as a ClockRecord behind a mutex: the friend functions change it under that
 * lock, each clamping its time to no earlier than the start it depends on, and the pure
 * clock_elapsed reads a record, so a snapshot and the live clock answer alike.
 */
#include "capture/clock.h"

#include <algorithm>

#include "base/monotonic_time.h"

namespace zelqo_desktop_lib::capture {


double perf_counter_seconds() { return zelqo::monotonic_seconds(); }

double clock_elapsed(const ClockRecord& c, double t) {
  if (c.state == ClockState::NotStarted) return 0.0;
  if (c.state == ClockState::Stopped) t = std::min(t, c.stop);
  // Also 0 for t at or before the start, and for a NaN t, since the comparison is then false.
  if (!(c.start < t)) return 0.0;
  double paused = 0.0;
  for (const ClockPause& p : c.pauses) {
    // The scan ends at the first pause starting at or after t, which takes pauses in ascending
    // start order. Start 10, pause 12–15, t 20: 20 − 10 − 3 = 7; were that pause still open, 20 −
    // 10 − 8 = 2.
    if (!(p.start < t)) break;
    const double end = p.closed ? std::min(p.end, t) : t;
    const double amount = end - p.start;
    if (amount > 0.0) paused += amount;
  }
  return std::max(0.0, t - c.start - paused);
}

ClockRecord RecordingClock::snapshot() const {
  std::lock_guard lock(mutex_);
  return record_;
}

void recording_clock_reset(RecordingClock& clock, double t) {
  std::lock_guard lock(clock.mutex_);
  clock.record_ = ClockRecord{ClockState::Running, t, 0.0, {}};
}

void clock_pause(RecordingClock& clock, double t) {
  std::lock_guard lock(clock.mutex_);
  ClockRecord& c = clock.record_;
  if (c.state != ClockState::Running) return;
  if (!c.pauses.empty() && !c.pauses.back().closed) return;
  c.pauses.push_back(ClockPause{false, 0.0, std::max(t, c.start)});
}

void clock_resume(RecordingClock& clock, double t) {
  std::lock_guard lock(clock.mutex_);
  ClockRecord& c = clock.record_;
  if (c.state != ClockState::Running || c.pauses.empty() || c.pauses.back().closed) return;
  ClockPause& p = c.pauses.back();
  p.closed = true;
  p.end = std::max(t, p.start);
}

void clock_stop(RecordingClock& clock, double t) {
  std::lock_guard lock(clock.mutex_);
  ClockRecord& c = clock.record_;
  if (c.state != ClockState::Running) return;
  c.stop = std::max(t, c.start);
  if (!c.pauses.empty() && !c.pauses.back().closed) {
    ClockPause& p = c.pauses.back();
    p.closed = true;
    p.end = std::max(c.stop, p.start);
  }
  c.state = ClockState::Stopped;
}

double clock_elapsed(const RecordingClock& clock, double t) {
  std::lock_guard lock(clock.mutex_);
  return clock_elapsed(clock.record_, t);
}

double elapsed_seconds(const RecordingClock& clock) { return clock_elapsed(clock, perf_counter_seconds()); }

}  // namespace zelqo_desktop_lib::capture

// The recording clock: recording time is performance-counter time since the start, less the
// pauses. All times are seconds on perf_counter_seconds().
#pragma once

#include <mutex>
#include <vector>

namespace zelqo_desktop_lib::capture {

// The one clock of capture times, the recording clock and pauses (CLOCK_MONOTONIC, seconds).
double perf_counter_seconds();

enum class ClockState { NotStarted, Running, Stopped };

struct ClockPause {
  bool closed = false;
  double end = 0.0;
  double start = 0.0;
};

struct ClockRecord {
  ClockState state = ClockState::NotStarted;
  double start = 0.0;
  double stop = 0.0;  // meaningful when stopped
  std::vector<ClockPause> pauses;
};

// Pure rule: the recording time of performance-counter time t.
double clock_elapsed(const ClockRecord& clock, double t);

// A mutex-guarded ClockRecord.
class RecordingClock {
 public:
  ClockRecord snapshot() const;

 private:
  friend void recording_clock_reset(RecordingClock&, double);
  friend void clock_pause(RecordingClock&, double);
  friend void clock_resume(RecordingClock&, double);
  friend void clock_stop(RecordingClock&, double);
  friend double clock_elapsed(const RecordingClock&, double);

  mutable std::mutex mutex_;
  ClockRecord record_;
};

// Running from t with no pauses.
void recording_clock_reset(RecordingClock& clock, double t);
// Opens a pause at max(t, start) when running and the last pause (if any) is closed.
void clock_pause(RecordingClock& clock, double t);
// Closes an open last pause at max(t, its start) when running.
void clock_resume(RecordingClock& clock, double t);
// When running: stop time max(t, start), an open last pause closed at max(stop, its start).
void clock_stop(RecordingClock& clock, double t);
double clock_elapsed(const RecordingClock& clock, double t);
// clock_elapsed(clock, perf_counter_seconds()).
double elapsed_seconds(const RecordingClock& clock);

}  // namespace zelqo_desktop_lib::capture

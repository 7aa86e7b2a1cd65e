// Level meters: the capture threads move them, the tick loop reads them as dBFS.
#pragma once

#include <mutex>
#include <optional>

#include "capture/clock.h"
#include "capture/events.h"

namespace zelqo_desktop_lib::capture {

// Linear level (full scale 1.0) and the performance-counter time of its last update.
class LevelMeter {
 public:
  struct Reading {
    float level = 0.0f;
    std::optional<double> stamp;
  };

  Reading read() const;

 private:
  friend void meter_reset(LevelMeter&);
  friend void meter_update(LevelMeter&, float, double, double);

  mutable std::mutex mutex_;
  float level_ = 0.0f;
  std::optional<double> stamp_;
};

// Level 0, no time stamp.
void meter_reset(LevelMeter& meter);

// One packet of duration `duration` s with level `rms`: the level becomes
// max(rms, old × exp(−max(duration, 0) / 0.3)) (rms when that is not a number), stamped `now`.
void meter_update(LevelMeter& meter, float rms, double duration, double now);

// −160 without a stamp, for a level not above 0, or for a stamp more than 0.5 s before `now`
// (exactly 0.5 s is fresh); otherwise 20 × log10(level) limited to −160..0.
double meter_level_dbfs(const LevelMeter& meter, double now);
double meter_level_dbfs(const LevelMeter& meter);  // at perf_counter_seconds()

// Phase recording and the capture event {type "state", code "recording"}; the recorder calls it
// once both captures have started.
void mark_recording_started(PhaseByte& phase, CaptureEventQueue& events);

// What one recorder shares with its audio pipeline. The recorder's managed state owns it, so
// two applications in one process never share a recording's phase, events, clock or levels.
struct RecordingValues {
  PhaseByte phase{0};
  CaptureEventQueue events;
  RecordingClock clock;
  LevelMeter mic_meter;
  LevelMeter system_meter;
};

}  // namespace zelqo_desktop_lib::capture

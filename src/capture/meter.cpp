/*
 * Keeps one level and its time stamp per meter behind that meter's own mutex. Capture threads call
 * meter_update for each piece of audio, the tick loop turns a read into dBFS, and meter_reset
 * clears both values. mark_recording_started sets the recording phase and queues its state event.
 */
#include "capture/meter.h"

#include <algorithm>
#include <cmath>

namespace zelqo_desktop_lib::capture {

LevelMeter::Reading LevelMeter::read() const {
  std::lock_guard lock(mutex_);
  return Reading{level_, stamp_};
}

void meter_reset(LevelMeter& meter) {
  std::lock_guard lock(meter.mutex_);
  meter.level_ = 0.0f;
  meter.stamp_.reset();
}

void meter_update(LevelMeter& meter, float rms, double duration, double now) {
  // The decay uses no shared state, so it is computed before the lock is taken; a 10 ms piece
  // gives exp(−0.01 / 0.3) ≈ 0.967.
  const float decay = static_cast<float>(std::exp(-std::max(duration, 0.0) / 0.3));
  std::lock_guard lock(meter.mutex_);
  const float decayed = meter.level_ * decay;
  if (std::isnan(decayed)) {
    meter.level_ = rms;
  } else {
    meter.level_ = std::isnan(rms) ? decayed : std::max(rms, decayed);
  }
  meter.stamp_ = now;
}

double meter_level_dbfs(const LevelMeter& meter, double now) {
  const auto r = meter.read();
  // Written as a negated test so that a NaN level also reads as −160.
  if (!r.stamp || !(r.level > 0.0f) || now - *r.stamp > 0.5) return -160.0;
  const double db = 20.0 * std::log10(static_cast<double>(r.level));
  if (std::isnan(db)) return -160.0;
  return std::clamp(db, -160.0, 0.0);
}

double meter_level_dbfs(const LevelMeter& meter) { return meter_level_dbfs(meter, perf_counter_seconds()); }

void mark_recording_started(PhaseByte& phase, CaptureEventQueue& events) {
  set_recorder_phase(phase, RecorderPhase::Recording);
  push_capture_event(events, "state", "recording");
}

}  // namespace zelqo_desktop_lib::capture

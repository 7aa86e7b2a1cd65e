// The capture threads: one per source turns the platform stream's blocks into mono float
// samples with capture times, moves its level meter and feeds its track writer. It follows the
// default device (checked every 0.5 s), reopening with a back-off and reporting through capture
// events; it never logs.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>
#include <thread>

#include "capture/events.h"
#include "capture/meter.h"
#include "capture/track.h"
#include "framework/clock.h"
#include "framework/result.h"
#include "platform/audio.h"

namespace zelqo_desktop_lib::capture {

using platform::audio::CaptureSource;
using platform::audio::CaptureStartError;

// "zelqo-capture-mic" or "zelqo-capture-system".
std::string_view capture_thread_name(CaptureSource source);

// What a capture thread writes to: Mic feeds the "mic" track and the microphone meter, System
// the "system" track and the system meter.
struct CaptureTargets {
  CaptureSender sender;    // the track writer's channel
  DroppedCounter dropped;  // raised for every packet that did not fit
  LevelMeter* meter = nullptr;
  CaptureEventQueue* events = nullptr;  // required
  // Waits of the reopening back-off and the device-check and heartbeat timers.
  zelqo::Clock* clock = &zelqo::system_clock();
};

// The targets of a track writer with the given meter and event queue.
CaptureTargets targets_for(const TrackWriterHandle& writer, LevelMeter& meter, CaptureEventQueue& events);

// A running capture thread. Releasing the handle stops the thread and joins it.
class CaptureHandle {
 public:
  CaptureHandle() = default;
  CaptureHandle(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&& other) noexcept {
    if (this != &other) {
      stop();
      stop_ = std::move(other.stop_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~CaptureHandle() { stop(); }

  // Sets the stop flag and joins the thread; the thread has then ended its last stream
  // (StreamEnd acknowledged by the writer). Safe to call twice.
  void stop() {
    if (stop_) stop_->exchange(true);
    if (thread_.joinable()) thread_.join();
  }
  bool active() const { return thread_.joinable(); }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

// Starts the source's thread and waits, without a time limit, for its first open: the handle,
// or the error the thread reported ("capture thread ended" when it ended without a report).
zelqo::Result<CaptureHandle, CaptureStartError> spawn_capture_thread(CaptureSource source, CaptureTargets targets);

inline void stop_capture_thread(CaptureHandle& handle) { handle.stop(); }

}  // namespace zelqo_desktop_lib::capture

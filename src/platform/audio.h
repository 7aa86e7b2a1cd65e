// Audio capture from the default devices: one thread per source turns the device's packets
// into mono float samples with capture times, moves its level meter and feeds its track writer.
// It follows the default device (checked every 0.5 s), reopening with a back-off and reporting
// through capture events; it never logs. Also the two questions the recorder asks of the audio
// side: is the microphone denied by the desktop's privacy setting, and does the default output
// play through loudspeakers.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "capture/events.h"
#include "capture/meter.h"
#include "capture/track.h"
#include "framework/clock.h"
#include "framework/result.h"

namespace zelqo_desktop_lib::platform::audio {

// Mic: the default input device (an output's monitor is none: "no microphone"), "mic" track,
// the microphone meter. System: the loopback of the default output device, "system" track, the
// system meter.
enum class CaptureSource { Mic, System };

// "zelqo-capture-mic" or "zelqo-capture-system".
std::string_view capture_thread_name(CaptureSource source);

// Why a capture thread did not start.
struct CaptureStartError {
  enum class Kind { AccessDenied, Failed };
  Kind kind = Kind::Failed;
  std::string message;  // the platform's text for Failed

  static CaptureStartError access_denied() { return {Kind::AccessDenied, {}}; }
  static CaptureStartError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  bool operator==(const CaptureStartError&) const = default;
};

// "access denied" for AccessDenied, otherwise the message (the events' {} text).
std::string capture_error_text(const CaptureStartError& error);

// What a capture thread writes to.
struct CaptureTargets {
  capture::CaptureSender sender;    // the track writer's channel
  capture::DroppedCounter dropped;  // raised for every packet that did not fit
  capture::LevelMeter* meter = nullptr;
  capture::CaptureEventQueue* events = nullptr;  // required
  // Waits of the reopening back-off and the device-check and heartbeat timers.
  zelqo::Clock* clock = &zelqo::system_clock();
};

// The targets of a track writer with the given meter and event queue.
CaptureTargets targets_for(const capture::TrackWriterHandle& writer, capture::LevelMeter& meter,
                           capture::CaptureEventQueue& events);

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

// True when the default output device is a loudspeaker: its active port is of the speaker
// type, or, when the port type is unknown, its form factor is "speaker" or "internal". Every
// failure gives false.
bool default_output_is_speakers();

// True when the desktop's privacy setting turns the microphone off (GNOME's
// org.gnome.desktop.privacy "disable-microphone", when that schema is installed).
bool mic_consent_denied();

}  // namespace zelqo_desktop_lib::platform::audio

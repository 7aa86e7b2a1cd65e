// Audio capture from the default devices: a backend opens a stream on a source's default
// device and hands over what the device gave, as interleaved frames with the time each was
// read. Following the default device, reopening with a back-off, the levels and the track
// writer's feed are portable (capture/source_thread.h). Also the two questions the recorder
// asks of the audio side: is the microphone denied by the desktop's privacy setting, and does
// the default output play through loudspeakers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zelqo_desktop_lib::platform::audio {

// Mic: the default input device (an output's monitor is none: "no microphone"). System: the
// loopback of the default output device.
enum class CaptureSource { Mic, System };

// Why a stream did not open.
struct CaptureStartError {
  enum class Kind { AccessDenied, Failed };
  Kind kind = Kind::Failed;
  std::string message;  // the platform's text for Failed

  static CaptureStartError access_denied() { return {Kind::AccessDenied, {}}; }
  static CaptureStartError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  bool operator==(const CaptureStartError&) const = default;
};

// "access denied" for AccessDenied, otherwise the message (the events' {} text).
inline std::string capture_error_text(const CaptureStartError& error) {
  return error.kind == CaptureStartError::Kind::AccessDenied ? std::string("access denied") : error.message;
}

// 16-bit little-endian integers or 32-bit floats, full scale ±1.0.
enum class SampleKind { Pcm16, Float32 };

// Interleaved frames of `channels` samples at `rate` Hz.
struct CaptureFormat {
  std::uint32_t rate = 0;
  std::uint32_t channels = 1;
  SampleKind kind = SampleKind::Float32;
};

// One piece of the stream as the device gave it.
struct CapturedBlock {
  std::vector<std::byte> data;  // interleaved frames; empty for a hole in the stream
  std::size_t frames = 0;
  double read_time = 0.0;         // zelqo::monotonic_seconds() when it was read
  std::optional<double> latency;  // seconds from the first frame's capture to read_time
};

// A stream on the default device of one source, opened stopped. Releasing it closes the stream
// and lets the device go.
class CaptureStream {
 public:
  enum class Health { Ok, Invalidated, Failed };

  virtual ~CaptureStream() = default;

  virtual CaptureFormat format() const = 0;
  // The device followed (the input for Mic, the output for System): its identifier, its
  // friendly name ("unknown" when it has none), and whether it is a loudspeaker.
  virtual const std::string& device_id() const = 0;
  virtual const std::string& device_name() const = 0;
  virtual bool device_is_speakers() const = 0;

  // Starts the flow of audio; false when the device refused.
  virtual bool start() = 0;
  // Waits up to `timeout` for 100 ms of audio, a failure or `stop`, then appends every block
  // read meanwhile to `out`. The next piece of audio after `stop` is set ends the wait at once.
  virtual void wait_and_take(std::chrono::milliseconds timeout, std::deque<CapturedBlock>& out,
                             const std::atomic<bool>& stop) = 0;
  // Ok while streaming; Invalidated when the device went away; Failed for any other failure.
  virtual Health health() = 0;
  // The identifier of the source's default device now, none when it cannot be read.
  virtual std::optional<std::string> current_default_device() = 0;
};

// Opens a stream on the source's default device at that device's own rate and channel layout.
zelqo::Result<std::unique_ptr<CaptureStream>, CaptureStartError> open_capture_stream(CaptureSource source);

// True when the default output device is a loudspeaker: its active port is of the speaker
// type, or, when the port type is unknown, its form factor is "speaker" or "internal". Every
// failure gives false.
bool default_output_is_speakers();

// True when the desktop's privacy setting turns the microphone off (GNOME's
// org.gnome.desktop.privacy "disable-microphone", when that schema is installed).
bool mic_consent_denied();

}  // namespace zelqo_desktop_lib::platform::audio

// One record stream on a source, opened corked at the device's own rate and channel layout.
// The main loop's read callback moves each fragment, with its capture latency, into a queue
// that the capture thread takes with a bounded wait.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/audio.h"
#include "platform/linux/pulse/pulse_connection.h"

namespace zelqo_desktop_lib::platform::audio::pulse {

enum class SampleKind { Pcm16, Float32 };

// The stream format for a device: its rate, channel count and layout; 16-bit samples when the
// device itself is 16-bit, 32-bit float otherwise (the server converts other depths).
struct StreamFormat {
  pa_sample_spec spec{};
  pa_channel_map map{};
  SampleKind kind = SampleKind::Float32;
  std::size_t frame_bytes = 0;
};
std::optional<StreamFormat> stream_format_for(const DeviceInfo& source);

// What the capture thread takes: read_time is zelqo::monotonic_seconds() at the read, latency
// the seconds from the fragment's first sample's capture to then.
using Packet = CapturedBlock;

class RecordStream {
 public:
  enum class Health { Ok, Invalidated, Failed };

  // Connects a corked stream to the source and waits (bounded) until it is ready.
  static zelqo::Result<std::unique_ptr<RecordStream>, PulseError> open(PulseConnection& connection,
                                                                       const std::string& source,
                                                                       const StreamFormat& format);
  ~RecordStream();
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  // Uncorks the stream.
  zelqo::Status<PulseError> start();

  // Waits up to `timeout` for 100 ms of audio, a failure or `stop`, then appends every queued
  // packet to `out`. The next piece of audio after `stop` is set ends the wait at once.
  void wait_and_take(std::chrono::milliseconds timeout, std::deque<Packet>& out, const std::atomic<bool>& stop);

  // Ok while streaming; Invalidated when the device went away (killed or gone); Failed for any
  // other failure, including the server connection.
  Health health(PulseError* error = nullptr);

 private:
  RecordStream(PulseConnection& c, const StreamFormat& f);
  static void on_state(pa_stream* s, void* self);
  static void on_read(pa_stream* s, std::size_t nbytes, void* self);

  PulseConnection& connection_;
  StreamFormat format_;
  pa_stream* stream_ = nullptr;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Packet> queue_;
  std::size_t queued_frames_ = 0;
  std::size_t wake_frames_ = 1;
  const std::atomic<bool>* stop_ = nullptr;  // the waiting capture thread's stop flag
  pa_stream_state_t state_ = PA_STREAM_UNCONNECTED;
  int error_code_ = 0;
  bool read_failed_ = false;
};

}  // namespace zelqo_desktop_lib::platform::audio::pulse

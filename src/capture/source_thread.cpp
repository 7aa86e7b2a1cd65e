/*
 * Runs one capture thread per source. spawn_capture_thread starts capture_main, then blocks until
 * the thread reports whether its first open succeeded. capture_main then repeats a cycle: open a
 * stream, announce its rate, run stream_loop until stop, device change, invalidation or error,
 * release the device and send stream end. Failed reopens back off and end with an event once the
 * attempt count reaches kGiveUpAttempts. Each wake-up's blocks are converted, metered and sent to
 * the writer in batches of contiguous audio. The handle and the thread share the stop flag.
 */
#include "capture/source_thread.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <future>
#include <optional>
#include <span>
#include <system_error>

#include "capture/clock.h"
#include "capture/pcm.h"
#include "platform/threads.h"

namespace zelqo_desktop_lib::capture {
namespace {

namespace pa = platform::audio;
using Report = std::promise<std::optional<CaptureStartError>>;

constexpr int kGiveUpAttempts = 5;

// Waits in steps of 50 ms, looking at the stop flag after each; true when the whole time
// passed without it.
bool sleep_unless_stopped(zelqo::Clock& clock, std::chrono::duration<double> total, const std::atomic<bool>& stop) {
  using namespace std::chrono_literals;
  std::chrono::duration<double> left = total;
  while (left > 0s) {
    if (stop.load()) return false;
    // Capping each sleep at 50 ms bounds how late a stop is noticed; a 2 s wait takes 40 sleeps.
    auto step = std::min<std::chrono::duration<double>>(left, 50ms);
    clock.sleep_for(step);
    left -= step;
  }
  // A stop set during the last sleep still counts as stopped.
  return !stop.load();
}

enum class EndReason { Stop, DeviceChanged, Invalidated, Error };

// Packets whose capture times follow on each other within this much are sent as one message:
// the writer lets such a gap pass without inserting anything, so it writes the same samples.
constexpr double kJoinSeconds = 0.1;

// Converts and meters the blocks of one wake-up and offers them to the writer, those that follow
// on each other as one message (one wake-up of the writer rather than one per block).
void handle_blocks(const std::deque<pa::CapturedBlock>& blocks, const pa::CaptureFormat& format,
                   const CaptureTargets& t) {
  const std::uint32_t channels = format.channels;
  const double rate = format.rate;
  std::vector<float> mono, batch;
  double batch_time = 0.0, batch_end = 0.0;
  auto offer = [&] {
    if (batch.empty()) return;
    try_send_samples(t.sender, t.dropped, std::move(batch), batch_time);
    // A moved-from vector is left in an unspecified state, so it is reset to empty, which the
    // empty() checks rely on.
    batch = {};
  };
  for (const auto& p : blocks) {
    mono.clear();
    // A block with no data becomes silence of its frame count, so the timeline keeps its length.
    if (p.data.empty()) {
      pcm::silence(p.frames, mono);
    } else if (format.kind == pa::SampleKind::Pcm16) {
      pcm::pcm16_to_mono(p.data.data(), p.frames, channels, mono);
    } else {
      pcm::float_to_mono(p.data.data(), p.frames, channels, mono);
    }
    const double d = static_cast<double>(p.frames) / rate;
    // Capture time of the block's first frame: the read time minus the reported latency, or minus
    // the block's own duration when there is none. For example, 480 frames at 48 kHz read at 10.00
    // s give 9.99 s.
    const double time = p.latency ? p.read_time - *p.latency : p.read_time - d;
    if (t.meter) {
      // The meter moves in steps of 10 ms whatever the block size, so that a level reads the
      // same as it would from 10 ms packets.
      const double now = perf_counter_seconds();
      // Gives 480 frames at 48 kHz, so a 1024-frame block updates the meter three times (480, 480,
      // 64). The max(1) keeps a rate under 100 Hz from giving a step of 0, which would never
      // advance the loop.
      const std::size_t step = std::max<std::size_t>(1, static_cast<std::size_t>(rate / 100));
      const std::span<const float> all(mono);
      for (std::size_t at = 0; at < all.size(); at += step) {
        const auto piece = all.subspan(at, std::min(step, all.size() - at));
        meter_update(*t.meter, pcm::packet_rms(piece), static_cast<double>(piece.size()) / rate, now);
      }
      // An empty block still decays the meter by its duration, with an rms of 0.
      if (all.empty()) meter_update(*t.meter, 0.0f, d, now);
    }
    // A block starting more than 0.1 s from the batch's end, in either direction, closes the
    // batch. A batch ending at 5.000 s and a block at 5.150 s go as two messages.
    if (!batch.empty() && std::fabs(time - batch_end) > kJoinSeconds) offer();
    // A message carries the start time of its first block.
    if (batch.empty()) batch_time = time;
    batch.insert(batch.end(), mono.begin(), mono.end());
    batch_end = time + d;
  }
  offer();
}

EndReason stream_loop(CaptureSource source, pa::CaptureStream& stream, const CaptureTargets& t,
                      const std::atomic<bool>& stop) {
  using namespace std::chrono_literals;
  zelqo::Clock& clock = *t.clock;
  // Both streams signal their data (a loopback stream too), so neither polls: the wait only
  // bounds how late the stop flag, the device check and the heartbeat are looked at.
  const auto wait = 100ms;
  // The format is read once, and every block of this stream is converted with it.
  const pa::CaptureFormat format = stream.format();
  double device_timer = clock.steady_seconds();
  double packet_timer = device_timer;
  std::deque<pa::CapturedBlock> blocks;
  while (true) {
    stream.wait_and_take(wait, blocks, stop);
    const double now = clock.steady_seconds();
    // Checked every 0.5 s of steady time. A default device that is gone or differs from the
    // stream's device ends the loop, so capture_main reopens on the new default.
    if (now - device_timer >= 0.5) {
      device_timer = now;
      auto id = stream.current_default_device();
      if (!id || *id != stream.device_id()) return EndReason::DeviceChanged;
    }
    const bool any = !blocks.empty();
    // Blocks are handled before the health check, so data taken in the same wake-up as a failure
    // is still delivered.
    handle_blocks(blocks, format, t);
    blocks.clear();
    switch (stream.health()) {
      case pa::CaptureStream::Health::Ok: break;
      case pa::CaptureStream::Health::Invalidated: return EndReason::Invalidated;
      case pa::CaptureStream::Health::Failed: return EndReason::Error;
    }
    // Only the system stream sends heartbeats: after 0.5 s with no block, it sends one stamped
    // with performance-counter time, at most once every 0.5 s.
    if (source == CaptureSource::System) {
      if (any) {
        packet_timer = now;
      } else if (now - packet_timer >= 0.5) {
        packet_timer = now;
        send_heartbeat(t.sender, perf_counter_seconds());
      }
    }
    // Stop is checked last, so the blocks of the final wake-up are sent first.
    if (stop.load()) return EndReason::Stop;
  }
}

// The microphone raises one warning. The output raises one, plus a speaker warning when the new
// device is the speakers.
void raise_device_changed(CaptureSource source, const pa::CaptureStream& stream, const CaptureTargets& t) {
  if (source == CaptureSource::Mic) {
    push_capture_event(*t.events, "warning", "input_device_changed", "microphone is now " + stream.device_name());
    return;
  }
  push_capture_event(*t.events, "warning", "output_device_changed", "output is now " + stream.device_name());
  if (stream.device_is_speakers()) {
    push_capture_event(*t.events, "warning", "speaker_mode",
                       "Audio is playing through the PC's speakers; the microphone will also pick up "
                       "the other side.");
  }
}

// Losing the microphone is an error; losing system audio is a warning, since the microphone keeps
// recording.
void give_up(CaptureSource source, const CaptureStartError& error, const CaptureTargets& t) {
  const std::string text = pa::capture_error_text(error);
  if (source == CaptureSource::Mic) {
    push_capture_event(*t.events, "error", "mic_failed", "microphone stopped: " + text);
  } else {
    push_capture_event(*t.events, "warning", "system_audio_unavailable", text + "; recording microphone only");
  }
}

void capture_main(CaptureSource source, CaptureTargets t, std::shared_ptr<std::atomic<bool>> stop, Report report) {
  platform::set_current_thread_name(std::string(capture_thread_name(source)));
  // Returning before any report destroys the promise unset, and the spawner's get() then fails
  // with "capture thread ended".
  if (stop->load()) return;
  bool reported = false;
  std::optional<std::string> previous_name;
  int attempt = 0;
  while (true) {
    if (stop->load()) return;
    auto opened = pa::open_capture_stream(source);
    if (!opened) {
      // A failure on the first open goes to the spawner and ends the thread, with no retry.
      if (!reported) {
        report.set_value(opened.error());
        return;
      }
      if (attempt + 1 >= kGiveUpAttempts) {
        give_up(source, opened.error(), t);
        return;
      }
      // Backs off 500 ms × 2^attempt: 0.5, 1, 2 and 4 s for attempts 0–3.
      if (!sleep_unless_stopped(*t.clock, std::chrono::milliseconds(500) * (1 << attempt), *stop)) return;
      ++attempt;
      continue;
    }
    std::unique_ptr<pa::CaptureStream> stream = std::move(*opened);
    // Each opened stream announces its rate before any of its samples are sent.
    send_format(t.sender, static_cast<double>(stream->format().rate));
    if (!reported) {
      report.set_value(std::nullopt);
      reported = true;
    } else if (!previous_name || *previous_name != stream->device_name()) {
      raise_device_changed(source, *stream, t);
    }
    previous_name = stream->device_name();

    EndReason reason = EndReason::Error;
    // A stream that fails to start is handled like a loop that ended in error.
    if (stream->start()) reason = stream_loop(source, *stream, t, *stop);

    // End of the stream, always: release the device, then let the writer finish its segment.
    stream.reset();
    send_stream_end(t.sender);

    switch (reason) {
      case EndReason::Stop:
        return;
      case EndReason::DeviceChanged:
      case EndReason::Invalidated:
        // A device change resets the backoff. An error waits 500 ms and sets attempt to 1, so the
        // next failed open sleeps 1 s and one retry fewer remains.
        attempt = 0;
        break;
      case EndReason::Error:
        if (!sleep_unless_stopped(*t.clock, std::chrono::milliseconds(500), *stop)) return;
        attempt = 1;
        break;
    }
  }
}

}  // namespace

std::string_view capture_thread_name(CaptureSource source) {
  return source == CaptureSource::Mic ? "zelqo-capture-mic" : "zelqo-capture-system";
}

CaptureTargets targets_for(const TrackWriterHandle& writer, LevelMeter& meter, CaptureEventQueue& events) {
  CaptureTargets t;
  t.sender = writer.sender;
  t.dropped = writer.dropped;
  t.meter = &meter;
  t.events = &events;
  return t;
}

zelqo::Result<CaptureHandle, CaptureStartError> spawn_capture_thread(CaptureSource source, CaptureTargets targets) {
  // Every give-up and device-change path dereferences the event queue, so its absence is refused
  // before any thread starts.
  if (!targets.events) return zelqo::err(CaptureStartError::failed("no capture event queue"));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  Report report;
  auto reported = report.get_future();
  std::thread thread;
  try {
    thread = std::thread(capture_main, source, std::move(targets), stop, std::move(report));
  } catch (const std::system_error& e) {
    return zelqo::err(CaptureStartError::failed(e.what()));
  }
  std::optional<CaptureStartError> outcome;
  try {
    // Blocks until the thread's first open has either succeeded or failed.
    outcome = reported.get();
  } catch (const std::future_error&) {
    outcome = CaptureStartError::failed("capture thread ended");
  }
  if (outcome) {
    // A thread that reported failure has already returned or is returning, so the join ends
    // promptly.
    thread.join();
    return zelqo::err(std::move(*outcome));
  }
  return CaptureHandle(std::move(stop), std::move(thread));
}

}  // namespace zelqo_desktop_lib::capture

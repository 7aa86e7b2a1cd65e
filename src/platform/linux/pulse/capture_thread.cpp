// The capture threads on the sound server: the default source for the microphone, the monitor
// of the default sink for everything played.
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <future>
#include <optional>
#include <span>
#include <system_error>

#include "capture/clock.h"
#include "capture/meter.h"
#include "capture/pcm.h"
#include "platform/audio.h"
#include "platform/linux/pulse/devices.h"
#include "platform/linux/pulse/pulse_connection.h"
#include "platform/linux/pulse/record_stream.h"

namespace zelqo_desktop_lib::platform::audio {
namespace {

using pulse::DeviceInfo;
using pulse::PulseConnection;
using pulse::PulseError;
using pulse::RecordStream;
using pulse::start_error;

using Report = std::promise<std::optional<CaptureStartError>>;

constexpr int kGiveUpAttempts = 5;

struct OpenStream {
  std::unique_ptr<PulseConnection> connection;
  std::unique_ptr<RecordStream> stream;
  std::string device_id;  // the source (Mic) or the sink (System) followed
  std::string name;       // its description, "unknown" when it has none
  DeviceInfo device;      // the followed device itself
  pulse::StreamFormat format;
};

zelqo::Result<OpenStream, CaptureStartError> open_stream(CaptureSource source) {
  OpenStream os;
  auto conn = PulseConnection::connect(source == CaptureSource::Mic ? "Zelqo microphone" : "Zelqo system audio");
  if (!conn) return zelqo::err(start_error(conn.error()));
  os.connection = std::move(*conn);
  auto server = os.connection->server_info();
  if (!server) return zelqo::err(start_error(server.error()));

  std::string source_name;
  DeviceInfo source_device;
  if (source == CaptureSource::Mic) {
    auto info = os.connection->source_info(server->default_source);
    if (!info) return zelqo::err(start_error(info.error()));
    // A server without an input device may name an output's monitor as the default source;
    // that is what the computer plays, not a microphone.
    if (info->is_monitor) return zelqo::err(CaptureStartError::failed("no microphone"));
    os.device = *info;
    source_device = *info;
    source_name = info->name;
  } else {
    auto sink = os.connection->sink_info(server->default_sink);
    if (!sink) return zelqo::err(start_error(sink.error()));
    os.device = *sink;
    auto monitor = os.connection->source_info(sink->monitor_source);
    if (!monitor) return zelqo::err(start_error(monitor.error()));
    source_device = *monitor;
    source_name = monitor->name;
  }
  os.device_id = os.device.name;
  os.name = os.device.description.empty() ? "unknown" : os.device.description;

  auto format = pulse::stream_format_for(source_device);
  if (!format) {
    char described[PA_SAMPLE_SPEC_SNPRINT_MAX];
    pa_sample_spec_snprint(described, sizeof described, &source_device.spec);
    return zelqo::err(CaptureStartError::failed(std::string("unsupported audio format (") + described + ")"));
  }
  os.format = *format;
  auto stream = RecordStream::open(*os.connection, source_name, os.format);
  if (!stream) return zelqo::err(start_error(stream.error()));
  os.stream = std::move(*stream);
  return os;
}

// Waits in steps of 50 ms, looking at the stop flag after each; true when the whole time
// passed without it.
bool sleep_unless_stopped(zelqo::Clock& clock, std::chrono::duration<double> total, const std::atomic<bool>& stop) {
  using namespace std::chrono_literals;
  std::chrono::duration<double> left = total;
  while (left > 0s) {
    if (stop.load()) return false;
    auto step = std::min<std::chrono::duration<double>>(left, 50ms);
    clock.sleep_for(step);
    left -= step;
  }
  return !stop.load();
}

enum class EndReason { Stop, DeviceChanged, Invalidated, Error };

// The default device's identifier now, or none when it cannot be read.
std::optional<std::string> current_default(CaptureSource source, PulseConnection& c) {
  auto server = c.server_info();
  if (!server) return std::nullopt;
  const std::string& id = source == CaptureSource::Mic ? server->default_source : server->default_sink;
  if (id.empty()) return std::nullopt;
  return id;
}

// Packets whose capture times follow on each other within this much are sent as one message:
// the writer lets such a gap pass without inserting anything, so it writes the same samples.
constexpr double kJoinSeconds = 0.1;

// Converts and meters the packets of one wake-up and offers them to the writer, those that follow
// on each other as one message (one wake-up of the writer rather than one per packet).
void handle_packets(const std::deque<pulse::Packet>& packets, const OpenStream& os, const CaptureTargets& t) {
  const std::uint32_t channels = os.format.spec.channels;
  const double rate = os.format.spec.rate;
  std::vector<float> mono, batch;
  double batch_time = 0.0, batch_end = 0.0;
  auto offer = [&] {
    if (batch.empty()) return;
    capture::try_send_samples(t.sender, t.dropped, std::move(batch), batch_time);
    batch = {};
  };
  for (const auto& p : packets) {
    mono.clear();
    if (p.data.empty()) {
      capture::pcm::silence(p.frames, mono);
    } else if (os.format.kind == pulse::SampleKind::Pcm16) {
      capture::pcm::pcm16_to_mono(p.data.data(), p.frames, channels, mono);
    } else {
      capture::pcm::float_to_mono(p.data.data(), p.frames, channels, mono);
    }
    const double d = static_cast<double>(p.frames) / rate;
    const double time = p.latency ? p.read_time - *p.latency : p.read_time - d;
    if (t.meter) {
      // The meter moves in steps of 10 ms whatever the packet size, so that a level reads the
      // same as it would from 10 ms packets.
      const double now = capture::perf_counter_seconds();
      const std::size_t step = std::max<std::size_t>(1, static_cast<std::size_t>(rate / 100));
      const std::span<const float> all(mono);
      for (std::size_t at = 0; at < all.size(); at += step) {
        const auto piece = all.subspan(at, std::min(step, all.size() - at));
        capture::meter_update(*t.meter, capture::pcm::packet_rms(piece), static_cast<double>(piece.size()) / rate, now);
      }
      if (all.empty()) capture::meter_update(*t.meter, 0.0f, d, now);
    }
    if (!batch.empty() && std::fabs(time - batch_end) > kJoinSeconds) offer();
    if (batch.empty()) batch_time = time;
    batch.insert(batch.end(), mono.begin(), mono.end());
    batch_end = time + d;
  }
  offer();
}

EndReason stream_loop(CaptureSource source, OpenStream& os, const CaptureTargets& t, const std::atomic<bool>& stop) {
  using namespace std::chrono_literals;
  zelqo::Clock& clock = *t.clock;
  // Both streams signal their data (a monitor stream too), so neither polls: the wait only bounds
  // how late the stop flag, the device check and the heartbeat are looked at.
  const auto wait = 100ms;
  double device_timer = clock.steady_seconds();
  double packet_timer = device_timer;
  std::deque<pulse::Packet> packets;
  while (true) {
    os.stream->wait_and_take(wait, packets, stop);
    const double now = clock.steady_seconds();
    if (now - device_timer >= 0.5) {
      device_timer = now;
      auto id = current_default(source, *os.connection);
      if (!id || *id != os.device_id) return EndReason::DeviceChanged;
    }
    const bool any = !packets.empty();
    handle_packets(packets, os, t);
    packets.clear();
    switch (os.stream->health()) {
      case RecordStream::Health::Ok: break;
      case RecordStream::Health::Invalidated: return EndReason::Invalidated;
      case RecordStream::Health::Failed: return EndReason::Error;
    }
    if (source == CaptureSource::System) {
      if (any) {
        packet_timer = now;
      } else if (now - packet_timer >= 0.5) {
        packet_timer = now;
        capture::send_heartbeat(t.sender, capture::perf_counter_seconds());
      }
    }
    if (stop.load()) return EndReason::Stop;
  }
}

void raise_device_changed(CaptureSource source, const OpenStream& os, const CaptureTargets& t) {
  if (source == CaptureSource::Mic) {
    capture::push_capture_event(*t.events, "warning", "input_device_changed", "microphone is now " + os.name);
    return;
  }
  capture::push_capture_event(*t.events, "warning", "output_device_changed", "output is now " + os.name);
  if (pulse::is_speakers(os.device)) {
    capture::push_capture_event(*t.events, "warning", "speaker_mode",
                                "Audio is playing through the PC's speakers; the microphone will also pick up "
                                "the other side.");
  }
}

void give_up(CaptureSource source, const CaptureStartError& error, const CaptureTargets& t) {
  const std::string text = capture_error_text(error);
  if (source == CaptureSource::Mic) {
    capture::push_capture_event(*t.events, "error", "mic_failed", "microphone stopped: " + text);
  } else {
    capture::push_capture_event(*t.events, "warning", "system_audio_unavailable", text + "; recording microphone only");
  }
}

void set_thread_name(std::string_view name) {
  // The kernel keeps 15 bytes of a thread's name.
  std::string shortened(name.substr(0, 15));
  pthread_setname_np(pthread_self(), shortened.c_str());
}

void capture_main(CaptureSource source, CaptureTargets t, std::shared_ptr<std::atomic<bool>> stop, Report report) {
  set_thread_name(capture_thread_name(source));
  if (stop->load()) return;
  bool reported = false;
  std::optional<std::string> previous_name;
  int attempt = 0;
  while (true) {
    if (stop->load()) return;
    auto opened = open_stream(source);
    if (!opened) {
      if (!reported) {
        report.set_value(opened.error());
        return;
      }
      if (attempt + 1 >= kGiveUpAttempts) {
        give_up(source, opened.error(), t);
        return;
      }
      if (!sleep_unless_stopped(*t.clock, std::chrono::milliseconds(500) * (1 << attempt), *stop)) return;
      ++attempt;
      continue;
    }
    OpenStream& os = *opened;
    capture::send_format(t.sender, static_cast<double>(os.format.spec.rate));
    if (!reported) {
      report.set_value(std::nullopt);
      reported = true;
    } else if (!previous_name || *previous_name != os.name) {
      raise_device_changed(source, os, t);
    }
    previous_name = os.name;

    EndReason reason = EndReason::Error;
    if (os.stream->start()) reason = stream_loop(source, os, t, *stop);

    // End of the stream, always: release the device, then let the writer finish its segment.
    os.stream.reset();
    os.connection.reset();
    capture::send_stream_end(t.sender);

    switch (reason) {
      case EndReason::Stop:
        return;
      case EndReason::DeviceChanged:
      case EndReason::Invalidated:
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

std::string capture_error_text(const CaptureStartError& error) {
  return error.kind == CaptureStartError::Kind::AccessDenied ? std::string("access denied") : error.message;
}

CaptureTargets targets_for(const capture::TrackWriterHandle& writer, capture::LevelMeter& meter,
                           capture::CaptureEventQueue& events) {
  CaptureTargets t;
  t.sender = writer.sender;
  t.dropped = writer.dropped;
  t.meter = &meter;
  t.events = &events;
  return t;
}

zelqo::Result<CaptureHandle, CaptureStartError> spawn_capture_thread(CaptureSource source, CaptureTargets targets) {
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
    outcome = reported.get();
  } catch (const std::future_error&) {
    outcome = CaptureStartError::failed("capture thread ended");
  }
  if (outcome) {
    thread.join();
    return zelqo::err(std::move(*outcome));
  }
  return CaptureHandle(std::move(stop), std::move(thread));
}

}  // namespace zelqo_desktop_lib::platform::audio

// Capture streams on the sound server: the default source for the microphone, the monitor of
// the default sink for everything played.
#include <memory>
#include <optional>
#include <string>

#include "platform/audio.h"
#include "platform/linux/pulse/devices.h"
#include "platform/linux/pulse/pulse_connection.h"
#include "platform/linux/pulse/record_stream.h"

namespace zelqo_desktop_lib::platform::audio {
namespace {

using pulse::DeviceInfo;
using pulse::PulseConnection;
using pulse::RecordStream;
using pulse::start_error;

// Wraps one RecordStream on its own connection; open must succeed before start, wait_and_take or
// health, which dereference stream_.
class PulseCaptureStream final : public CaptureStream {
 public:
  PulseCaptureStream(CaptureSource source, std::unique_ptr<PulseConnection> connection)
      : source_(source), connection_(std::move(connection)) {}
  ~PulseCaptureStream() override {
    // The stream before the connection it lives on.
    stream_.reset();
    connection_.reset();
  }

  zelqo::Status<CaptureStartError> open();

  // Pcm16 maps to Pcm16, and every other pulse sample kind is reported as Float32.
  CaptureFormat format() const override {
    return CaptureFormat{format_.spec.rate, format_.spec.channels,
                         format_.kind == pulse::SampleKind::Pcm16 ? SampleKind::Pcm16 : SampleKind::Float32};
  }
  const std::string& device_id() const override { return device_id_; }
  const std::string& device_name() const override { return name_; }
  // Judged on the followed device, which for System is the sink, not its monitor.
  bool device_is_speakers() const override { return pulse::is_speakers(device_); }
  bool start() override { return static_cast<bool>(stream_->start()); }
  void wait_and_take(std::chrono::milliseconds timeout, std::deque<CapturedBlock>& out,
                     const std::atomic<bool>& stop) override {
    stream_->wait_and_take(timeout, out, stop);
  }
  Health health() override {
    switch (stream_->health()) {
      case RecordStream::Health::Ok: return Health::Ok;
      case RecordStream::Health::Invalidated: return Health::Invalidated;
      case RecordStream::Health::Failed: break;
    }
    return Health::Failed;
  }
  // Reads the server's default again on each call, so a caller can compare it with device_id to
  // notice a switch; an empty name gives none.
  std::optional<std::string> current_default_device() override {
    auto server = connection_->server_info();
    if (!server) return std::nullopt;
    // For System this is the sink name, matching device_id_, not the monitor source being read.
    const std::string& id = source_ == CaptureSource::Mic ? server->default_source : server->default_sink;
    if (id.empty()) return std::nullopt;
    return id;
  }

 private:
  CaptureSource source_;
  std::unique_ptr<PulseConnection> connection_;
  std::unique_ptr<RecordStream> stream_;
  std::string device_id_;  // the source (Mic) or the sink (System) followed
  std::string name_;       // its description, "unknown" when it has none
  DeviceInfo device_;      // the followed device itself
  pulse::StreamFormat format_;
};

// Fills the device fields and the format, then opens the record stream on the default source (Mic)
// or on the default sink's monitor source (System).
zelqo::Status<CaptureStartError> PulseCaptureStream::open() {
  auto server = connection_->server_info();
  if (!server) return zelqo::err(start_error(server.error()));

  std::string source_name;
  DeviceInfo source_device;
  if (source_ == CaptureSource::Mic) {
    auto info = connection_->source_info(server->default_source);
    if (!info) return zelqo::err(start_error(info.error()));
    // A server without an input device may name an output's monitor as the default source;
    // that is what the computer plays, not a microphone.
    if (info->is_monitor) return zelqo::err(CaptureStartError::failed("no microphone"));
    device_ = *info;
    source_device = *info;
    source_name = info->name;
  } else {
    auto sink = connection_->sink_info(server->default_sink);
    if (!sink) return zelqo::err(start_error(sink.error()));
    device_ = *sink;
    auto monitor = connection_->source_info(sink->monitor_source);
    if (!monitor) return zelqo::err(start_error(monitor.error()));
    source_device = *monitor;
    source_name = monitor->name;
  }
  device_id_ = device_.name;
  // For example, a device without a description is shown as "unknown".
  name_ = device_.description.empty() ? "unknown" : device_.description;

  auto format = pulse::stream_format_for(source_device);
  if (!format) {
    // Names the unsupported spec in the error text.
    char described[PA_SAMPLE_SPEC_SNPRINT_MAX];
    pa_sample_spec_snprint(described, sizeof described, &source_device.spec);
    return zelqo::err(CaptureStartError::failed(std::string("unsupported audio format (") + described + ")"));
  }
  format_ = *format;
  // On failure stream_ stays null, and open_capture_stream discards the object.
  auto stream = RecordStream::open(*connection_, source_name, format_);
  if (!stream) return zelqo::err(start_error(stream.error()));
  stream_ = std::move(*stream);
  return zelqo::ok_unit();
}

}  // namespace

// Connects, then opens; an error from either step becomes a CaptureStartError and no stream is
// returned.
zelqo::Result<std::unique_ptr<CaptureStream>, CaptureStartError> open_capture_stream(CaptureSource source) {
  auto conn = PulseConnection::connect(source == CaptureSource::Mic ? "Zelqo microphone" : "Zelqo system audio");
  if (!conn) return zelqo::err(start_error(conn.error()));
  // The connection moves into the stream, whose destructor releases it after the record stream.
  auto stream = std::make_unique<PulseCaptureStream>(source, std::move(*conn));
  // Returns open's error, and the half-opened stream is destroyed with it.
  ZELQO_TRY_VOID(stream->open());
  return std::unique_ptr<CaptureStream>(std::move(stream));
}

}  // namespace zelqo_desktop_lib::platform::audio

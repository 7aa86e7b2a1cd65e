#include "platform/linux/pulse/record_stream.h"

#include <algorithm>
#include <cstring>

#include "base/monotonic_time.h"

namespace zelqo_desktop_lib::platform::audio::pulse {
namespace {

// Fragments of 100 ms: the meters are read once per 100 ms tick and a recorder needs no more. A
// source that no other client keeps faster then runs at that period, and the server sends (and
// this process wakes) ten times a second rather than a hundred; one kept faster still sends each
// of its periods. Capture times do not depend on it: each fragment's comes from the stream's
// latency when it is read.
constexpr pa_usec_t kFragmentUsec = 100'000;
// The capture thread (and through it the writer) is woken once this much has gathered; when the
// server grants smaller fragments, once a whole number of them comes closest to it.
constexpr double kWakeSeconds = 0.1;
// Audio the capture thread has not taken yet is capped; it only piles up when the thread stalls.
constexpr double kMaxQueuedSeconds = 10.0;

}  // namespace

std::optional<StreamFormat> stream_format_for(const DeviceInfo& source) {
  StreamFormat f;
  f.spec.rate = source.spec.rate;
  f.spec.channels = source.spec.channels == 0 ? 1 : source.spec.channels;
  const bool sixteen = source.spec.format == PA_SAMPLE_S16LE || source.spec.format == PA_SAMPLE_S16BE;
  f.kind = sixteen ? SampleKind::Pcm16 : SampleKind::Float32;
  f.spec.format = sixteen ? PA_SAMPLE_S16LE : PA_SAMPLE_FLOAT32LE;
  if (!pa_sample_spec_valid(&f.spec)) return std::nullopt;
  // The device's own layout, so that the server neither remixes nor remaps.
  if (pa_channel_map_valid(&source.map) && source.map.channels == f.spec.channels) {
    f.map = source.map;
  } else {
    pa_channel_map_init_extend(&f.map, f.spec.channels, PA_CHANNEL_MAP_DEFAULT);
  }
  f.frame_bytes = pa_frame_size(&f.spec);
  return f;
}

RecordStream::RecordStream(PulseConnection& c, const StreamFormat& f)
    : connection_(c),
      format_(f),
      wake_frames_(std::max<std::size_t>(1, static_cast<std::size_t>(kWakeSeconds * f.spec.rate))) {}

zelqo::Result<std::unique_ptr<RecordStream>, PulseError> RecordStream::open(PulseConnection& connection,
                                                                            const std::string& source,
                                                                            const StreamFormat& format) {
  std::unique_ptr<RecordStream> rs(new RecordStream(connection, format));
  {
    MainloopLock lock(connection.mainloop());
    rs->stream_ = pa_stream_new(connection.context(), "Zelqo capture", &format.spec, &format.map);
    if (!rs->stream_) return zelqo::err(pulse_error(pa_context_errno(connection.context())));
    pa_stream_set_state_callback(rs->stream_, &RecordStream::on_state, rs.get());
    pa_stream_set_read_callback(rs->stream_, &RecordStream::on_read, rs.get());
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &format.spec));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_INTERPOLATE_TIMING |
                                                      PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(rs->stream_, source.c_str(), &attr, flags) < 0) {
      return zelqo::err(pulse_error(pa_context_errno(connection.context())));
    }
  }
  pa_stream_state_t state;
  int code;
  {
    std::unique_lock lock(rs->mutex_);
    rs->cv_.wait_for(lock, connection.timeout(), [&] {
      return rs->state_ == PA_STREAM_READY || !PA_STREAM_IS_GOOD(rs->state_);
    });
    state = rs->state_;
    code = rs->error_code_;
  }
  if (state == PA_STREAM_READY) {
    MainloopLock lock(connection.mainloop());
    if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(rs->stream_)) {
      const std::size_t fragment = granted->fragsize / format.frame_bytes;
      std::lock_guard guard(rs->mutex_);
      if (fragment > 0 && fragment < rs->wake_frames_) rs->wake_frames_ -= rs->wake_frames_ % fragment;
    }
    return rs;
  }
  if (PA_STREAM_IS_GOOD(state)) return zelqo::err(pulse_error(PA_ERR_TIMEOUT));
  return zelqo::err(pulse_error(code ? code : PA_ERR_UNKNOWN));
}

RecordStream::~RecordStream() {
  if (!stream_) return;
  MainloopLock lock(connection_.mainloop());
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

zelqo::Status<PulseError> RecordStream::start() {
  PulseConnection::OpState op;
  auto ran = connection_.run(
      [&](PulseConnection::OpState* st) {
        return pa_stream_cork(
            stream_, 0,
            [](pa_stream*, int success, void* p) { static_cast<PulseConnection::OpState*>(p)->finish(success != 0); },
            st);
      },
      op);
  if (!ran) return ran;
  if (!op.ok) {
    MainloopLock lock(connection_.mainloop());
    return zelqo::err(pulse_error(pa_context_errno(connection_.context())));
  }
  return zelqo::ok_unit();
}

void RecordStream::wait_and_take(std::chrono::milliseconds timeout, std::deque<Packet>& out,
                                 const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  stop_ = &stop;
  cv_.wait_for(lock, timeout, [&] {
    return queued_frames_ >= wake_frames_ || !PA_STREAM_IS_GOOD(state_) || read_failed_ || stop.load();
  });
  for (auto& p : queue_) out.push_back(std::move(p));
  queue_.clear();
  queued_frames_ = 0;
}

RecordStream::Health RecordStream::health(PulseError* error) {
  pa_stream_state_t state;
  int code;
  bool read_failed;
  {
    std::lock_guard lock(mutex_);
    state = state_;
    code = error_code_;
    read_failed = read_failed_;
  }
  if (PA_STREAM_IS_GOOD(state) && !read_failed) return Health::Ok;
  if (error) *error = pulse_error(code ? code : PA_ERR_UNKNOWN);
  if (!connection_.alive()) return Health::Failed;
  // The server ends the streams of a device that is removed.
  if (code == PA_ERR_KILLED || code == PA_ERR_NOENTITY) return Health::Invalidated;
  return Health::Failed;
}

void RecordStream::on_state(pa_stream* s, void* self) {
  auto* rs = static_cast<RecordStream*>(self);
  pa_stream_state_t state = pa_stream_get_state(s);
  int code = PA_STREAM_IS_GOOD(state) ? 0 : pa_context_errno(pa_stream_get_context(s));
  {
    std::lock_guard lock(rs->mutex_);
    rs->state_ = state;
    if (code) rs->error_code_ = code;
  }
  rs->cv_.notify_all();
}

void RecordStream::on_read(pa_stream* s, std::size_t, void* self) {
  auto* rs = static_cast<RecordStream*>(self);
  const std::size_t frame_bytes = rs->format_.frame_bytes;
  const double rate = rs->format_.spec.rate;
  bool any = false;
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    std::size_t nbytes = 0;
    if (pa_stream_peek(s, &data, &nbytes) < 0) {
      int code = pa_context_errno(pa_stream_get_context(s));
      std::lock_guard lock(rs->mutex_);
      rs->read_failed_ = true;
      rs->error_code_ = code;
      break;
    }
    if (nbytes == 0) break;
    Packet p;
    p.frames = nbytes / frame_bytes;
    if (data) {
      p.data.resize(p.frames * frame_bytes);
      std::memcpy(p.data.data(), data, p.data.size());
    }
    // Latency of the sample at the read index: the first one of this fragment.
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(s, &usec, &negative) == 0 && !negative) {
      p.latency = static_cast<double>(usec) / 1e6;
    }
    p.read_time = zelqo::monotonic_seconds();
    pa_stream_drop(s);
    if (p.frames == 0) continue;
    std::lock_guard lock(rs->mutex_);
    rs->queued_frames_ += p.frames;
    rs->queue_.push_back(std::move(p));
    while (rs->queued_frames_ > kMaxQueuedSeconds * rate && rs->queue_.size() > 1) {
      rs->queued_frames_ -= rs->queue_.front().frames;
      rs->queue_.pop_front();
    }
    any = true;
  }
  bool wake;
  {
    std::lock_guard lock(rs->mutex_);
    wake = (any && (rs->queued_frames_ >= rs->wake_frames_ || (rs->stop_ && rs->stop_->load()))) ||
           rs->read_failed_;
  }
  if (wake) rs->cv_.notify_all();
}

}  // namespace zelqo_desktop_lib::platform::audio::pulse

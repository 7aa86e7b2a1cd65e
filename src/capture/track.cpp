#include "capture/track.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "capture/resample.h"
#include "platform/codec.h"
#include "platform/durable_files.h"
#include "platform/threads.h"

namespace zelqo_desktop_lib::capture {

bool send_format(const CaptureSender& sender, double rate) {
  return sender.send(CaptureMessage{CaptureMessage::Format{rate}});
}

TrySendResult try_send_samples(const CaptureSender& sender, const DroppedCounter& dropped,
                               std::vector<float> samples, double time) {
  const TrySendResult r =
      sender.try_send(CaptureMessage{CaptureMessage::Samples{std::move(samples), time}});
  if (r == TrySendResult::Full && dropped) dropped->fetch_add(1, std::memory_order_relaxed);
  return r;
}

void send_heartbeat(const CaptureSender& sender, double time) {
  (void)sender.try_send(CaptureMessage{CaptureMessage::Heartbeat{time}});
}

bool send_stream_end(const CaptureSender& sender) {
  AckSender ack;
  std::future<void> done = ack.get_future();
  if (!sender.send(CaptureMessage{CaptureMessage::StreamEnd{std::move(ack)}})) return false;
  done.wait();  // a writer that dies with the message queued breaks the promise, which also ends the wait
  return true;
}

namespace {

namespace audio = zelqo_desktop_lib::platform::audio;
namespace fs = std::filesystem;

constexpr std::size_t kZeroChunk = 8192;
constexpr double kSilenceHintSeconds = 10.0;
// A track that keeps failing to write says so again after this long (its capture time).
constexpr double kFailureRepeatSeconds = 30.0;

std::string segment_name(const std::string& track, std::uint64_t index) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%06llu", static_cast<unsigned long long>(index));
  return track + "/" + digits + ".m4a";
}

struct OpenSegment {
  std::string file;
  fs::path path;
  std::uint64_t index = 0;
  double offset = 0.0;
  std::unique_ptr<audio::AacWriter> writer;
  std::uint64_t frames = 0;
  bool failed = false;
};

class TrackWriter {
 public:
  TrackWriter(std::string track, fs::path session_dir, std::shared_ptr<SharedManifest> manifest,
              bool is_system, TrackWriterShared shared, DroppedCounter dropped)
      : track_(std::move(track)),
        session_dir_(std::move(session_dir)),
        manifest_(std::move(manifest)),
        clock_(shared.clock),
        events_(shared.events),
        dropped_(std::move(dropped)),
        backend_(audio::make_audio_backend()),
        zeros_(kZeroChunk, 0.0f),
        is_system_(is_system) {}

  void run(CaptureReceiver rx) {
    backend_->startup();
    for (;;) {
      std::optional<CaptureMessage> msg = rx.recv();
      if (!msg) {
        close_current_segment();
        break;
      }
      check_overflow();
      if (handle(*msg)) break;
    }
    rx.close();
    backend_->shutdown();
  }

 private:
  // True when the writer is to end.
  bool handle(CaptureMessage& msg) {
    if (auto* f = std::get_if<CaptureMessage::Format>(&msg.value)) {
      on_format(f->rate);
    } else if (auto* s = std::get_if<CaptureMessage::Samples>(&msg.value)) {
      on_samples(s->samples, s->time);
    } else if (auto* h = std::get_if<CaptureMessage::Heartbeat>(&msg.value)) {
      if (stream_active_ && is_system_) silence_check(h->time);
    } else if (auto* e = std::get_if<CaptureMessage::StreamEnd>(&msg.value)) {
      close_current_segment();
      e->ack.set_value();
    } else if (auto* d = std::get_if<CaptureMessage::Shutdown>(&msg.value)) {
      close_current_segment();
      d->ack.set_value();
      return true;
    }
    return false;
  }

  void check_overflow() {
    if (overflow_reported_ || dropped_->load(std::memory_order_relaxed) == 0) return;
    overflow_reported_ = true;
    event("warning", "buffer_overflow", track_ + " frames dropped (writer fell behind)",
          {{"track", track_}});
  }

  void on_format(double rate) {
    if (stream_active_) close_current_segment();
    dropped_->store(0, std::memory_order_relaxed);
    overflow_reported_ = false;
    anchor_.reset();
    resampler_.reset();
    // A rate that is not a positive number cannot place samples in time; such a stream is
    // ignored like one that never announced itself.
    if (!std::isfinite(rate) || rate <= 0.0) {
      stream_active_ = false;
      return;
    }
    stream_active_ = true;
    input_rate_ = rate;
    if (resample::needs_resampling(rate)) resampler_.emplace(rate);
  }

  void on_samples(const std::vector<float>& samples, double t) {
    if (!stream_active_) return;
    if (!anchor_) {
      anchor_ = t;
      timeline_ = t;
    } else {
      const double gap = t - *anchor_;
      if (std::fabs(gap) <= 0.1) {
        anchor_ = t;
        timeline_ += gap;
      } else if (gap > 0.0 && gap <= 5.0) {
        auto zeros = static_cast<std::uint64_t>(std::llround(gap * input_rate_));
        while (zeros > 0) {
          const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(zeros, kZeroChunk));
          push_samples(zeros_.data(), k, false);
          zeros -= k;
        }
        anchor_ = t;
      } else {
        flush_resampler();
        finish_segment();
        if (resampler_) resampler_->reset();
        anchor_ = t;
        timeline_ = t;
      }
    }
    push_samples(samples.data(), samples.size(), true);
  }

  void push_samples(const float* samples, std::size_t n, bool real) {
    if (n == 0) return;
    const double start = anchor_.value_or(0.0);
    const double duration = static_cast<double>(n) / input_rate_;
    if (real && is_system_ && !silence_hinted_) {
      // NaN compares unequal to zero, so it counts as sound.
      const bool sound = std::any_of(samples, samples + n, [](float x) { return x != 0.0f; });
      if (sound) {
        silent_since_.reset();
      } else {
        if (!silent_since_) silent_since_ = start;
        silence_check(start + duration);
      }
    }
    anchor_ = start + duration;
    if (!resampler_) {
      write_to_segments(samples, n);
      return;
    }
    resampler_->push(samples, n);
    output_.clear();
    resampler_->process(output_);
    write_to_segments(output_.data(), output_.size());
  }

  void silence_check(double now) {
    if (!silent_since_ || silence_hinted_ || now - *silent_since_ < kSilenceHintSeconds) return;
    silence_hinted_ = true;
    event("hint", "system_audio_silent",
          "No audio from other apps for 10 s. Check that something is playing and the output "
          "device is not muted.",
          nlohmann::json::object());
  }

  void flush_resampler() {
    if (!resampler_) return;
    output_.clear();
    resampler_->flush(output_);
    write_to_segments(output_.data(), output_.size());
  }

  void write_to_segments(const float* frames, std::size_t n) {
    while (n > 0) {
      if (!segment_) {
        std::string file = segment_name(track_, next_index_);
        fs::path path = session_dir_ / file;
        const double offset = clock_elapsed(*clock_, timeline_);
        // Fragmented, and carrying its offset, so that a kill or a full disk keeps what it holds
        // and finalisation can place it without its manifest line.
        auto writer = backend_->open_writer(
            path, audio::WriterOptions{.fragmented = true, .offset_ms = round_to_i64(offset * 1000.0)});
        if (!writer) {
          report_write_failure("cannot create " + file + ": " + writer.error());
          timeline_ += static_cast<double>(n) / 48000.0;
          return;
        }
        segment_.emplace();
        segment_->file = std::move(file);
        segment_->path = std::move(path);
        segment_->index = next_index_++;
        segment_->offset = offset;
        segment_->writer = std::move(writer).value();
      }
      const std::size_t k =
          static_cast<std::size_t>(std::min<std::uint64_t>(n, SEGMENT_FRAMES - segment_->frames));
      auto written = segment_->writer->write(std::span<const float>(frames, k));
      if (!written) {
        segment_->failed = true;
        report_write_failure(segment_->file + ": " + written.error());
      } else {
        segment_->frames += k;
        if (failing_ && segment_->writer->audio_in_file()) write_resumed();
      }
      timeline_ += static_cast<double>(k) / 48000.0;
      frames += k;
      n -= k;
      if (segment_->frames >= SEGMENT_FRAMES || segment_->failed) finish_segment();
    }
  }

  void finish_segment() {
    if (!segment_) return;
    OpenSegment seg = std::move(*segment_);
    segment_.reset();
    auto finished = seg.writer->finish();
    seg.writer.reset();
    if (seg.frames == 0) {
      std::error_code ec;
      fs::remove(seg.path, ec);
      if (next_index_ == seg.index + 1) next_index_ = seg.index;
      return;
    }
    // A finish that cannot write the last bytes is one more write failure of the run; after a
    // failed write it is no news at all.
    if (!finished && !seg.failed) {
      seg.failed = true;
      report_write_failure(seg.file + ": " + finished.error());
    }
    std::uint64_t decoded = 0;
    if (auto counted = backend_->count_frames(seg.path)) decoded = *counted;
    if (decoded < 1 && seg.failed) {
      // Its first fragment found no room: the file holds nothing, and its number is used again,
      // as on a full disk it would be every second.
      std::error_code ec;
      fs::remove(seg.path, ec);
      if (next_index_ == seg.index + 1) next_index_ = seg.index;
      return;
    }
    if (decoded < 1) {
      write_failed(seg.file + " is not a valid audio file; skipped");
      return;
    }
    // The writer flushed the file to disk as it finished it.
    const SegmentRecord record{track_, seg.index, seg.file, seg.offset, decoded};
    auto appended = manifest_ ? manifest_->append(segment_record_line(record))
                              : zelqo::Status<std::string>(zelqo::err(std::string("manifest closed")));
    if (!appended) {
      write_failed("segments.jsonl: " + appended.error());
      return;
    }
    event("segment", "closed", std::nullopt,
          {{"track", track_},
           {"index", record.index},
           {"file", record.file},
           {"offset_ms", segment_offset_ms(record)},
           {"duration_ms", segment_duration_ms(record)}});
    if (failing_ && !seg.failed) write_resumed();
  }

  void close_current_segment() {
    if (!stream_active_) return;
    flush_resampler();
    finish_segment();
    stream_active_ = false;
    resampler_.reset();
    anchor_.reset();
  }

  // A run of segments that cannot be created or written is told at its start and again each
  // time the last report is kFailureRepeatSeconds old, so a full disk never falls silent; the
  // first audio that reaches a file again (or a segment listed) ends it, and the track says so.
  void write_failed(std::string message) {
    failing_ = true;
    last_failure_report_ = timeline_;
    event("error", "write_failed", std::move(message), {{"track", track_}});
  }

  // Only audio that reached a file ends a run: on a full disk a segment still opens (its empty
  // index fits) and fails with its first fragment.
  void write_resumed() {
    failing_ = false;
    write_failed_reported_ = false;
    event("hint", "write_resumed", track_ + " is being saved again", {{"track", track_}});
  }

  // Segments that cannot be created or written: once per run, and again when it lasts.
  void report_write_failure(std::string message) {
    if (write_failed_reported_ && !failure_repeat_due()) return;
    write_failed_reported_ = true;
    write_failed(std::move(message));
  }

  bool failure_repeat_due() const { return timeline_ - last_failure_report_ >= kFailureRepeatSeconds; }

  void event(std::string_view type, std::string_view code, std::optional<std::string> message,
             const nlohmann::json& extra) {
    push_capture_event(*events_, type, code, std::move(message), extra);
  }

  const std::string track_;
  const fs::path session_dir_;
  const std::shared_ptr<SharedManifest> manifest_;
  RecordingClock* const clock_;
  CaptureEventQueue* const events_;
  const DroppedCounter dropped_;
  std::unique_ptr<audio::AudioBackend> backend_;

  bool stream_active_ = false;
  double input_rate_ = 48000.0;
  std::optional<double> anchor_;
  double timeline_ = 0.0;
  std::optional<resample::Resampler> resampler_;
  std::optional<OpenSegment> segment_;
  std::uint64_t next_index_ = 1;
  std::vector<float> zeros_;
  std::vector<float> output_;
  const bool is_system_;
  std::optional<double> silent_since_;
  bool silence_hinted_ = false;
  bool write_failed_reported_ = false;  // until audio reaches a file again
  // Since audio last reached a file something failed: the track says when it writes again.
  bool failing_ = false;
  double last_failure_report_ = 0.0;  // capture time of the last "write_failed"
  bool overflow_reported_ = false;
};

}  // namespace

zelqo::Result<TrackWriterHandle, std::string> spawn_track_writer(
    const std::string& track, const std::filesystem::path& session_dir,
    std::shared_ptr<SharedManifest> manifest, bool is_system, TrackWriterShared shared) {
  if (!shared.clock || !shared.events) return zelqo::err(std::string("a writer needs its recorder's clock and events"));
  const fs::path dir = session_dir / track;
  if (auto made = platform::create_private_folders(dir); !made)
    return zelqo::err(dir.string() + ": " + made.error().message());

  auto [tx, rx] = BoundedChannel<CaptureMessage>::make(CAPTURE_CHANNEL_CAPACITY);
  TrackWriterHandle handle;
  handle.track = track;
  handle.dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  handle.sender = std::move(tx);
  auto writer = std::make_unique<TrackWriter>(track, session_dir, std::move(manifest), is_system,
                                              shared, handle.dropped);
  try {
    handle.thread = std::thread(
        [name = "zelqo-writer-" + track, writer = std::move(writer), rx = std::move(rx)]() mutable {
          platform::set_current_thread_name(name);
          writer->run(std::move(rx));
        });
  } catch (const std::system_error& e) {
    return zelqo::err(std::string("cannot start the writer thread: ") + e.what());
  }
  return handle;
}

void stop_track_writer(TrackWriterHandle& handle) {
  if (handle.sender) {
    AckSender ack;
    std::future<void> done = ack.get_future();
    if (handle.sender.send(CaptureMessage{CaptureMessage::Shutdown{std::move(ack)}})) done.wait();
  }
  if (handle.thread.joinable()) handle.thread.join();
  handle.sender = CaptureSender{};
}

}  // namespace zelqo_desktop_lib::capture

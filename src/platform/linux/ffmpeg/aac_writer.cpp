// AAC-LC mono 48 kHz encoder into an MPEG-4 (".m4a") file, and the backend that opens it.
#include <algorithm>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "platform/codec.h"
#include "platform/durable_files.h"
#include "platform/linux/ffmpeg/av_util.h"
#include "platform/linux/ffmpeg/ffmpeg_backend.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace zelqo_desktop_lib::platform::audio::ffmpeg {
namespace {

// The encoder takes 16-bit PCM as its input contract; its native form is float, so the
// quantised values are handed over as v / 32768.
constexpr float kPcm16Scale = 1.0f / 32768.0f;

// Room for a whole fragment (about 12 KB at the lowest bitrate), so that one write hands it over.
constexpr int kIoBufferBytes = 64 * 1024;

// The file the muxer writes through: one descriptor, opened owner-only by the durable-file layer,
// and the position and size the muxer asks for when it goes back to fill in a box's size.
struct FileSink {
  OutputFile file;
  std::int64_t position = 0;
  std::int64_t size = 0;
};

// The buffer's constness differs between FFmpeg versions; the callback takes either.
template <class Byte>
int write_to_sink(void* opaque, Byte* buf, int size) {
  auto* sink = static_cast<FileSink*>(opaque);
  auto written = sink->file.write_all(std::string_view(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(size)));
  if (!written) return AVERROR(written.error().value());
  sink->position += size;
  sink->size = std::max(sink->size, sink->position);
  return size;
}

std::int64_t seek_sink(void* opaque, std::int64_t offset, int whence) {
  auto* sink = static_cast<FileSink*>(opaque);
  if (whence == AVSEEK_SIZE) return sink->size;
  std::int64_t target = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = sink->position + offset; break;
    case SEEK_END: target = sink->size + offset; break;
    default: return AVERROR(EINVAL);
  }
  if (target < 0) return AVERROR(EINVAL);
  if (auto moved = sink->file.seek(static_cast<std::uint64_t>(target)); !moved) return AVERROR(moved.error().value());
  sink->position = target;
  return target;
}

class FfmpegAacWriter final : public AacWriter {
 public:
  static zelqo::Result<std::unique_ptr<AacWriter>, CodecError> open(const std::filesystem::path& path,
                                                                   std::uint32_t bytes_per_second,
                                                                   const WriterOptions& options) {
    auto w = std::unique_ptr<FfmpegAacWriter>(new FfmpegAacWriter(bytes_per_second, options.fragmented));
    bool created = false;
    if (auto opened = w->init(path, options, created); !opened) {
      w.reset();
      // What a failed open made is no audio file, and would only be found later.
      if (created) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
      }
      return zelqo::err(std::move(opened).error());
    }
    return std::unique_ptr<AacWriter>(std::move(w));
  }

  ~FfmpegAacWriter() override {
    if (out_) out_->pb = nullptr;
  }

  zelqo::Status<CodecError> write(std::span<const float> samples) override {
    if (samples.empty()) return zelqo::ok_unit();
    if (finished_) return zelqo::err(CodecError("write: the file is already finished"));
    if (failed_) return zelqo::err(CodecError("write: an earlier encode failed"));
    for (std::size_t done = 0; done < samples.size();) {
      // The frame is refilled in place; the encoder holds no reference to it once it has taken it.
      if (pending_len_ == 0) {
        int rc = av().av_frame_make_writable(frame_.get());
        if (rc < 0) return fail(av_error_text("frame buffer", rc));
      }
      const std::size_t k = std::min(samples.size() - done, frame_capacity_ - pending_len_);
      to_pcm16_scaled(samples.subspan(done, k), reinterpret_cast<float*>(frame_->data[0]) + pending_len_, kPcm16Scale);
      pending_len_ += k;
      done += k;
      if (pending_len_ == frame_capacity_) {
        auto s = encode_pending();
        if (!s.ok()) return s;
      }
    }
    frames_ += samples.size();
    return zelqo::ok_unit();
  }

  zelqo::Status<CodecError> finish() override {
    if (finished_) return zelqo::err(CodecError("finish: the file is already finished"));
    finished_ = true;
    zelqo::Status<CodecError> result = zelqo::ok_unit();
    if (failed_) {
      result = zelqo::err(CodecError("finish: an earlier encode failed"));
    } else {
      if (pending_len_ > 0) result = encode_pending();
      if (result.ok()) result = send(nullptr);
      if (result.ok()) {
        int rc = av().av_write_trailer(out_.get());
        if (rc < 0) result = zelqo::err(av_error_text("write trailer", rc));
      }
    }
    if (io_) {
      av().avio_flush(io_.get());
      if (io_->error < 0 && result.ok()) result = zelqo::err(av_error_text("write", io_->error));
      out_->pb = nullptr;
      io_.reset();
    }
    if (sink_) {
      // A segment is listed once it is finished: its bytes must be on disk by then, also those
      // of one that failed part-way (what it holds still decodes).
      if (fragmented_) (void)sink_->file.sync();
      auto closed = sink_->file.close();
      if (!closed && result.ok()) result = zelqo::err(CodecError("close: " + closed.error().message()));
      sink_.reset();
    }
    enc_.reset();
    out_.reset();
    if (result.ok()) in_file_ = true;
    return result;
  }

  std::uint64_t frames_written() const override { return frames_; }
  std::uint32_t bytes_per_second() const override { return bytes_per_second_; }
  bool audio_in_file() const override { return in_file_; }

 private:
  FfmpegAacWriter(std::uint32_t bps, bool fragmented) : bytes_per_second_(bps), fragmented_(fragmented) {}

  zelqo::Status<CodecError> init(const std::filesystem::path& path, const WriterOptions& options, bool& created) {
    const std::string p = path.string();
    // Chunk files carry ".partial" while written, so the muxer is named, not guessed.
    AVFormatContext* oc = nullptr;
    int rc = av().avformat_alloc_output_context2(&oc, nullptr, "ipod", p.c_str());
    if (rc < 0 || !oc) return zelqo::err(av_error_text("create muxer", rc < 0 ? rc : AVERROR(ENOMEM)));
    out_.reset(oc);

    const AVCodec* codec = av().avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return zelqo::err(CodecError("no AAC encoder available"));
    enc_.reset(av().avcodec_alloc_context3(codec));
    if (!enc_) return zelqo::err(av_error_text("encoder", AVERROR(ENOMEM)));
    enc_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    enc_->sample_rate = kSampleRate;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    rc = av().av_channel_layout_copy(&enc_->ch_layout, &mono);
    if (rc < 0) return zelqo::err(av_error_text("channel layout", rc));
    enc_->bit_rate = static_cast<std::int64_t>(bytes_per_second_) * 8;
    enc_->profile = FF_PROFILE_AAC_LOW;
    enc_->time_base = AVRational{1, static_cast<int>(kSampleRate)};
    if (out_->oformat->flags & AVFMT_GLOBALHEADER) enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    rc = av().avcodec_open2(enc_.get(), codec, nullptr);
    if (rc < 0) return zelqo::err(av_error_text("open encoder", rc));

    stream_ = av().avformat_new_stream(out_.get(), nullptr);
    if (!stream_) return zelqo::err(av_error_text("add stream", AVERROR(ENOMEM)));
    stream_->time_base = enc_->time_base;
    rc = av().avcodec_parameters_from_context(stream_->codecpar, enc_.get());
    if (rc < 0) return zelqo::err(av_error_text("stream parameters", rc));
    if (options.offset_ms) {
      char value[24];
      std::snprintf(value, sizeof value, "%lld", static_cast<long long>(*options.offset_ms));
      av().av_dict_set(&out_->metadata, kOffsetTag, value, 0);
    }

    // One open, owner-only (the file protocol would create the file as the umask lets it), and
    // the muxer writes through that descriptor.
    auto file = OutputFile::create(path, OutputFile::Mode::Truncate);
    if (!file) return zelqo::err(file.error().message());
    created = true;
    sink_ = std::make_unique<FileSink>(FileSink{std::move(file).value()});
    auto* buffer = static_cast<unsigned char*>(av().av_malloc(kIoBufferBytes));
    if (!buffer) return zelqo::err(av_error_text("allocate", AVERROR(ENOMEM)));
    AVIOContext* io = av().avio_alloc_context(buffer, kIoBufferBytes, 1, sink_.get(), nullptr, &write_to_sink,
                                              &seek_sink);
    if (!io) {
      av().av_freep(&buffer);
      return zelqo::err(av_error_text("allocate", AVERROR(ENOMEM)));
    }
    io_.reset(io);
    out_->pb = io;

    AVDictionary* opts = nullptr;
    // Sample-exact edit list (priming trimmed) and the profile-level indication 0x29.
    av().av_dict_set(&opts, "movie_timescale", "48000", 0);
    av().av_dict_set(&opts, "skip_iods", "0", 0);
    av().av_dict_set(&opts, "iods_audio_profile", "0x29", 0);
    if (fragmented_) {
      // The index goes out with the first fragment (delay_moov), when the encoder's priming is
      // known, so that the edit list still trims it; a tag of our own needs metadata tags.
      av().av_dict_set(&opts, "movflags",
                       options.offset_ms ? "+empty_moov+delay_moov+default_base_moof+use_metadata_tags"
                                         : "+empty_moov+delay_moov+default_base_moof",
                       0);
      av().av_dict_set(&opts, "frag_duration", "1000000", 0);
    }
    rc = av().avformat_write_header(out_.get(), &opts);
    av().av_dict_free(&opts);
    if (rc < 0) return zelqo::err(av_error_text("write header", rc));
    if (fragmented_) {
      // A file that cannot take its first bytes is told now, not a fragment later.
      av().avio_flush(io_.get());
      if (io_->error < 0) return zelqo::err(av_error_text("write header", io_->error));
      header_bytes_ = sink_->size;
    }

    frame_.reset(av().av_frame_alloc());
    packet_.reset(av().av_packet_alloc());
    if (!frame_ || !packet_) return zelqo::err(av_error_text("allocate", AVERROR(ENOMEM)));
    // One encoder frame, filled in place and handed over whole (the last one may be shorter).
    frame_capacity_ = static_cast<std::size_t>(enc_->frame_size > 0 ? enc_->frame_size : 1024);
    AVFrame* f = frame_.get();
    f->format = AV_SAMPLE_FMT_FLTP;
    f->sample_rate = kSampleRate;
    rc = av().av_channel_layout_copy(&f->ch_layout, &mono);
    if (rc < 0) return zelqo::err(av_error_text("channel layout", rc));
    f->nb_samples = static_cast<int>(frame_capacity_);
    rc = av().av_frame_get_buffer(f, 0);
    if (rc < 0) return zelqo::err(av_error_text("frame buffer", rc));
    return zelqo::ok_unit();
  }

  zelqo::Status<CodecError> encode_pending() {
    AVFrame* f = frame_.get();
    f->nb_samples = static_cast<int>(pending_len_);
    f->pts = static_cast<std::int64_t>(sent_);
    sent_ += pending_len_;
    pending_len_ = 0;
    auto sent = send(f);
    f->nb_samples = static_cast<int>(frame_capacity_);
    return sent;
  }

  // Sends one frame (nullptr: drain) and writes every packet the encoder has ready.
  zelqo::Status<CodecError> send(AVFrame* f) {
    int rc = av().avcodec_send_frame(enc_.get(), f);
    if (rc < 0) return fail(av_error_text("encode", rc));
    for (;;) {
      rc = av().avcodec_receive_packet(enc_.get(), packet_.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return zelqo::ok_unit();
      if (rc < 0) return fail(av_error_text("encode", rc));
      av().av_packet_rescale_ts(packet_.get(), enc_->time_base, stream_->time_base);
      packet_->stream_index = stream_->index;
      rc = av().av_write_frame(out_.get(), packet_.get());
      av().av_packet_unref(packet_.get());
      if (rc < 0) return fail(av_error_text("write", rc));
      if (fragmented_) ZELQO_TRY_VOID(hand_over());
    }
  }

  // The muxer writes to the file only when a fragment closes: what it wrote goes to the system
  // at once, so a kill keeps it and a full disk shows now. (The muxer may have flushed it itself.)
  zelqo::Status<CodecError> hand_over() {
    if (io_->buf_ptr != io_->buffer) av().avio_flush(io_.get());
    if (io_->error < 0) return fail(av_error_text("write", io_->error));
    if (sink_->size > header_bytes_) in_file_ = true;
    return zelqo::ok_unit();
  }

  zelqo::Status<CodecError> fail(CodecError e) {
    failed_ = true;
    return zelqo::err(std::move(e));
  }

  std::uint32_t bytes_per_second_;
  bool fragmented_;
  OutputPtr out_;
  std::unique_ptr<FileSink> sink_;  // outlives io_, which writes to it
  IoContextPtr io_;
  CodecContextPtr enc_;
  AVStream* stream_ = nullptr;
  FramePtr frame_;
  PacketPtr packet_;
  std::size_t frame_capacity_ = 0;  // samples per encoder frame
  std::size_t pending_len_ = 0;     // samples in frame_ not yet handed to the encoder
  std::uint64_t sent_ = 0;           // samples handed to the encoder
  std::uint64_t frames_ = 0;         // samples accepted by write()
  bool finished_ = false;
  bool failed_ = false;
  bool in_file_ = false;
  std::int64_t header_bytes_ = 0;  // what the file held before its first fragment
};

}  // namespace

// Written so that the compiler turns it into vector instructions (the conversion is the writers'
// largest cost after the encoder): truncation and the exact remainder round half away from zero.
// Floating-point exceptions are never looked at, so assuming none changes no result.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-trapping-math", "tree-vectorize")))
#endif
void to_pcm16_scaled(std::span<const float> samples, float* out, float scale) {
  const float* in = samples.data();
  const std::size_t n = samples.size();
  for (std::size_t i = 0; i < n; ++i) {
    const float x = in[i];
    float c = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
    c = x == x ? c : 0.0f;  // NaN
    const float v = c * 32767.0f;
    auto t = static_cast<std::int32_t>(v);
    const float rest = v - static_cast<float>(t);
    t += static_cast<std::int32_t>(rest >= 0.5f) - static_cast<std::int32_t>(rest <= -0.5f);
    out[i] = static_cast<float>(t) * scale;
  }
}

zelqo::Result<std::unique_ptr<AacWriter>, CodecError> open_aac_writer(const std::filesystem::path& path,
                                                                     std::uint32_t bytes_per_second,
                                                                     const WriterOptions& options) {
  ZELQO_TRY_VOID(av_api());
  return FfmpegAacWriter::open(path, bytes_per_second, options);
}

}  // namespace zelqo_desktop_lib::platform::audio::ffmpeg

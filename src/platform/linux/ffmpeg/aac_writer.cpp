// AAC-LC mono 48 kHz encoder into an MPEG-4 (".m4a") file, and the backend that opens it.
#include <cstring>
#include <vector>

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

class FfmpegAacWriter final : public AacWriter {
 public:
  static zelqo::Result<std::unique_ptr<AacWriter>, CodecError> open(const std::filesystem::path& path,
                                                                   std::uint32_t bytes_per_second) {
    auto w = std::unique_ptr<FfmpegAacWriter>(new FfmpegAacWriter(bytes_per_second));
    ZELQO_TRY_VOID(w->init(path));
    return std::unique_ptr<AacWriter>(std::move(w));
  }

  zelqo::Status<CodecError> write(std::span<const float> samples) override {
    if (samples.empty()) return zelqo::ok_unit();
    if (finished_) return zelqo::err(CodecError("write: the file is already finished"));
    if (failed_) return zelqo::err(CodecError("write: an earlier encode failed"));
    pcm16_.resize(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) pcm16_[i] = to_pcm16(samples[i]);
    for (std::int16_t v : pcm16_) {
      pending_[pending_len_++] = static_cast<float>(v) * kPcm16Scale;
      if (pending_len_ == pending_.size()) {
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
    if (out_->pb) {
      int rc = av().avio_closep(&out_->pb);
      if (rc < 0 && result.ok()) result = zelqo::err(av_error_text("close", rc));
    }
    enc_.reset();
    out_.reset();
    return result;
  }

  std::uint64_t frames_written() const override { return frames_; }
  std::uint32_t bytes_per_second() const override { return bytes_per_second_; }

 private:
  explicit FfmpegAacWriter(std::uint32_t bps) : bytes_per_second_(bps) {}

  zelqo::Status<CodecError> init(const std::filesystem::path& path) {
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

    // The file protocol would create the file as the umask lets it; a recording is its owner's
    // alone, so the file is made (or emptied) owner-only first and the muxer opens that one.
    if (auto made = OutputFile::create(path, OutputFile::Mode::Truncate); !made)
      return zelqo::err(made.error().message());
    // A path is always a local file, never a URL of another protocol.
    rc = av().avio_open(&out_->pb, ("file:" + p).c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) return zelqo::err(av_error_text(rc));

    AVDictionary* opts = nullptr;
    // Sample-exact edit list (priming trimmed) and the profile-level indication 0x29.
    av().av_dict_set(&opts, "movie_timescale", "48000", 0);
    av().av_dict_set(&opts, "skip_iods", "0", 0);
    av().av_dict_set(&opts, "iods_audio_profile", "0x29", 0);
    rc = av().avformat_write_header(out_.get(), &opts);
    av().av_dict_free(&opts);
    if (rc < 0) return zelqo::err(av_error_text("write header", rc));

    frame_.reset(av().av_frame_alloc());
    packet_.reset(av().av_packet_alloc());
    if (!frame_ || !packet_) return zelqo::err(av_error_text("allocate", AVERROR(ENOMEM)));
    pending_.assign(static_cast<std::size_t>(enc_->frame_size > 0 ? enc_->frame_size : 1024), 0.0f);
    return zelqo::ok_unit();
  }

  zelqo::Status<CodecError> encode_pending() {
    AVFrame* f = frame_.get();
    av().av_frame_unref(f);
    f->format = AV_SAMPLE_FMT_FLTP;
    f->sample_rate = kSampleRate;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    av().av_channel_layout_copy(&f->ch_layout, &mono);
    f->nb_samples = static_cast<int>(pending_len_);
    int rc = av().av_frame_get_buffer(f, 0);
    if (rc < 0) return fail(av_error_text("frame buffer", rc));
    std::memcpy(f->data[0], pending_.data(), pending_len_ * sizeof(float));
    f->pts = static_cast<std::int64_t>(sent_);
    sent_ += pending_len_;
    pending_len_ = 0;
    return send(f);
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
    }
  }

  zelqo::Status<CodecError> fail(CodecError e) {
    failed_ = true;
    return zelqo::err(std::move(e));
  }

  std::uint32_t bytes_per_second_;
  OutputPtr out_;
  CodecContextPtr enc_;
  AVStream* stream_ = nullptr;
  FramePtr frame_;
  PacketPtr packet_;
  std::vector<std::int16_t> pcm16_;  // reused per write
  std::vector<float> pending_;       // one encoder frame being filled
  std::size_t pending_len_ = 0;
  std::uint64_t sent_ = 0;           // samples handed to the encoder
  std::uint64_t frames_ = 0;         // samples accepted by write()
  bool finished_ = false;
  bool failed_ = false;
};

}  // namespace

zelqo::Result<std::unique_ptr<AacWriter>, CodecError> open_aac_writer(const std::filesystem::path& path,
                                                                     std::uint32_t bytes_per_second) {
  ZELQO_TRY_VOID(av_api());
  return FfmpegAacWriter::open(path, bytes_per_second);
}

}  // namespace zelqo_desktop_lib::platform::audio::ffmpeg

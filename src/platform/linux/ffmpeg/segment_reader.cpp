// Decoding of ".m4a" files to mono float, with the encoder's priming dropped and the tail
// clipped to the stream's duration, so a file yields exactly the frames that were written.
#include <algorithm>
#include <charconv>
#include <string_view>
#include <system_error>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <vector>

#include "platform/linux/ffmpeg/av_util.h"
#include "platform/linux/ffmpeg/ffmpeg_backend.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

namespace zelqo_desktop_lib::platform::audio::ffmpeg {
namespace {

zelqo::Result<InputPtr, CodecError> open_url(const std::string& url) {
  AVDictionary* opts = nullptr;
  av().av_dict_set(&opts, "protocol_whitelist", "file,subfile", 0);
  AVFormatContext* ic = nullptr;
  int rc = av().avformat_open_input(&ic, url.c_str(), nullptr, &opts);
  av().av_dict_free(&opts);
  if (rc < 0) return zelqo::err(av_error_text(rc));
  return InputPtr(ic);
}

std::uint64_t big_endian(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

// How much of a file cut short (a kill, a full disk) its demuxer can take: up to the end of its
// last whole top-level box, or all of it when only a last media-data box is cut (its whole
// packets still decode). A fragment's index cut in two makes the demuxer refuse the file.
std::optional<std::uint64_t> readable_extent(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const auto end = in.tellg();
  if (end < 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(end);
  std::uint64_t at = 0;
  while (size - at >= 8) {
    unsigned char head[16];
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(head), 8)) return std::nullopt;
    std::uint64_t box = big_endian(head, 4), header = 8;
    if (box == 1) {
      if (size - at < 16 || !in.read(reinterpret_cast<char*>(head + 8), 8)) return at;
      box = big_endian(head + 8, 8);
      header = 16;
    } else if (box == 0) {
      box = size - at;  // to the end of the file
    }
    if (box < header) return at;
    if (box > size - at) return std::memcmp(head + 4, "mdat", 4) == 0 ? size : at;
    at += box;
  }
  return at;
}

zelqo::Result<InputPtr, CodecError> open_input(const std::filesystem::path& path) {
  // A path is always a local file, never a URL of another protocol.
  auto opened = open_url("file:" + path.string());
  if (opened.ok()) return opened;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  const auto extent = readable_extent(path);
  if (ec || !extent || *extent == 0 || *extent >= size) return opened;
  return open_url("subfile,,start,0,end," + std::to_string(*extent) + ",,:file:" + path.string());
}

class Reader final : public FfmpegSegmentReader {
 public:
  zelqo::Status<CodecError> init(const std::filesystem::path& path, std::uint32_t rate) {
    if (rate == 0 || rate > static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
      return zelqo::err(av_error_text("output sample rate", AVERROR(EINVAL)));
    out_rate_ = static_cast<int>(rate);
    ZELQO_TRY(in_, open_input(path));
    AVFormatContext* ic = in_.get();
    int rc = av().avformat_find_stream_info(ic, nullptr);
    if (rc < 0) return zelqo::err(av_error_text("stream info", rc));
    // A file finished without a single sample holds no track at all: valid, and empty.
    if (ic->nb_streams == 0) {
      ended_ = true;
      return zelqo::ok_unit();
    }
    const AVCodec* codec = nullptr;
    rc = av().av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (rc < 0 || !codec) return zelqo::err(av_error_text("no audio stream", rc < 0 ? rc : AVERROR_DECODER_NOT_FOUND));
    stream_ = ic->streams[rc];
    for (unsigned i = 0; i < ic->nb_streams; ++i)
      if (static_cast<int>(i) != stream_->index) ic->streams[i]->discard = AVDISCARD_ALL;
    dec_.reset(av().avcodec_alloc_context3(codec));
    if (!dec_) return zelqo::err(av_error_text("decoder", AVERROR(ENOMEM)));
    rc = av().avcodec_parameters_to_context(dec_.get(), stream_->codecpar);
    if (rc < 0) return zelqo::err(av_error_text("decoder parameters", rc));
    dec_->pkt_timebase = stream_->time_base;
    rc = av().avcodec_open2(dec_.get(), codec, nullptr);
    if (rc < 0) return zelqo::err(av_error_text("open decoder", rc));
    in_rate_ = dec_->sample_rate;
    if (in_rate_ <= 0) return zelqo::err(av_error_text("input sample rate", AVERROR_INVALIDDATA));
    // The duration counts from the stream's start, which lies before 0 when the priming is
    // trimmed by the position of its first packet rather than by the index (a fragmented file).
    if (stream_->duration != AV_NOPTS_VALUE && stream_->duration >= 0) {
      const std::int64_t start = stream_->start_time != AV_NOPTS_VALUE ? std::min<std::int64_t>(stream_->start_time, 0) : 0;
      end_ = av().av_rescale_q(start + stream_->duration, stream_->time_base, AVRational{1, in_rate_});
    }
    frame_.reset(av().av_frame_alloc());
    packet_.reset(av().av_packet_alloc());
    if (!frame_ || !packet_) return zelqo::err(av_error_text("allocate", AVERROR(ENOMEM)));
    return zelqo::ok_unit();
  }

  std::size_t read(std::span<float> dest) override {
    std::size_t out = 0;
    while (out < dest.size()) {
      if (head_ < buf_.size()) {
        std::size_t k = std::min(dest.size() - out, buf_.size() - head_);
        std::memcpy(dest.data() + out, buf_.data() + head_, k * sizeof(float));
        head_ += k;
        out += k;
        continue;
      }
      buf_.clear();
      head_ = 0;
      if (ended_) break;
      decode_step();
    }
    return out;
  }

  bool failed() const override { return failed_; }
  const CodecError& error_text() const override { return error_; }
  bool converted() const override { return swr_ != nullptr; }

  // Whether every frame comes out as it is decoded: mono, at the output rate, in float. Only then
  // do two halves of the file yield exactly the samples one reader does (a converter carries
  // state across the cut).
  bool decodes_unconverted() const {
    if (!dec_ || in_rate_ != out_rate_ || dec_->ch_layout.nb_channels != 1) return false;
    return dec_->sample_fmt == AV_SAMPLE_FMT_FLT || dec_->sample_fmt == AV_SAMPLE_FMT_FLTP;
  }

  // Frames the stream holds by its own duration; 0 when it does not say.
  std::int64_t duration_frames() const { return end_ == std::numeric_limits<std::int64_t>::max() ? 0 : end_; }

  // Moves this reader to the packet nearest the middle of the stream and gives that packet's
  // timestamp, where a reader of the first half is to stop. Nothing when the demuxer cannot get
  // there; the reader is of no use then.
  std::optional<std::int64_t> start_at_middle() {
    if (!stream_ || stream_->duration == AV_NOPTS_VALUE) return std::nullopt;
    const std::int64_t start = stream_->start_time != AV_NOPTS_VALUE ? stream_->start_time : 0;
    if (av().av_seek_frame(in_.get(), stream_->index, start + stream_->duration / 2, AVSEEK_FLAG_BACKWARD) < 0)
      return std::nullopt;
    for (;;) {
      if (av().av_read_frame(in_.get(), packet_.get()) < 0) return std::nullopt;
      if (packet_->stream_index == stream_->index) break;
      av().av_packet_unref(packet_.get());
    }
    const std::int64_t ts = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
    if (ts == AV_NOPTS_VALUE) return std::nullopt;
    pending_ = true;
    next_pos_ = av().av_rescale_q(ts, stream_->time_base, AVRational{1, in_rate_});
    return ts;
  }

  // Packets at or past `ts` (the stream's time base) are not decoded: the input ends there.
  void stop_at(std::int64_t ts) { stop_ts_ = ts; }

 private:
  void fail(CodecError e) {
    error_ = std::move(e);
    failed_ = true;
    ended_ = true;
  }

  // One step of the decode loop: takes a frame if one is ready, else feeds a packet.
  void decode_step() {
    int rc = av().avcodec_receive_frame(dec_.get(), frame_.get());
    if (rc == 0) {
      take_frame();
      av().av_frame_unref(frame_.get());
      return;
    }
    if (rc == AVERROR_EOF) {
      flush_converter();
      ended_ = true;
      return;
    }
    if (rc != AVERROR(EAGAIN)) return fail(av_error_text("decode", rc));
    if (input_done_) return fail(av_error_text("decode", AVERROR_BUG));
    rc = 0;
    if (!pending_) rc = av().av_read_frame(in_.get(), packet_.get());
    pending_ = false;
    if (rc == AVERROR_EOF) return end_input();
    // A file cut short (a kill, a full disk) ends with its last whole packet: what the index
    // promised past the file's end is not there.
    if (rc < 0 && in_->pb && in_->pb->eof_reached) return end_input();
    if (rc < 0) return fail(av_error_text("read", rc));
    if (packet_->flags & AV_PKT_FLAG_CORRUPT) {
      av().av_packet_unref(packet_.get());
      return end_input();
    }
    if (packet_->stream_index == stream_->index) {
      const std::int64_t ts = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
      if (stop_ts_ != AV_NOPTS_VALUE && ts != AV_NOPTS_VALUE && ts >= stop_ts_) {
        av().av_packet_unref(packet_.get());
        return end_input();
      }
      rc = av().avcodec_send_packet(dec_.get(), packet_.get());
    }
    av().av_packet_unref(packet_.get());
    if (rc < 0 && rc != AVERROR(EAGAIN)) fail(av_error_text("decode", rc));
  }

  void end_input() {
    input_done_ = true;
    const int rc = av().avcodec_send_packet(dec_.get(), nullptr);
    if (rc < 0 && rc != AVERROR_EOF) fail(av_error_text("decode", rc));
  }

  void take_frame() {
    AVFrame* f = frame_.get();
    const std::int64_t n = f->nb_samples;
    std::int64_t pos = next_pos_;
    const std::int64_t ts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
    if (ts != AV_NOPTS_VALUE) pos = av().av_rescale_q(ts, stream_->time_base, AVRational{1, in_rate_});
    next_pos_ = pos + n;
    // Priming lies before time 0; anything past the stream's duration is decoder padding.
    const std::int64_t first = std::clamp<std::int64_t>(-pos, 0, n);
    const std::int64_t last = end_ == std::numeric_limits<std::int64_t>::max()
                                  ? n
                                  : std::clamp<std::int64_t>(end_ - pos, 0, n);
    if (last <= first) return;
    append(f, static_cast<int>(first), static_cast<int>(last - first));
  }

  bool needs_converter(const AVFrame* f) const {
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    return f->ch_layout.nb_channels != 1 || in_rate_ != out_rate_ ||
           (fmt != AV_SAMPLE_FMT_FLT && fmt != AV_SAMPLE_FMT_FLTP);
  }

  void append(const AVFrame* f, int offset, int count) {
    if (!swr_ && !needs_converter(f)) {
      const float* src = reinterpret_cast<const float*>(f->data[0]) + offset;
      buf_.insert(buf_.end(), src, src + count);
      return;
    }
    if (!swr_) {
      SwrContext* s = nullptr;
      AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
      AVChannelLayout in_layout{};
      int rc = av().av_channel_layout_copy(&in_layout, &f->ch_layout);
      if (rc >= 0)
        rc = av().swr_alloc_set_opts2(&s, &mono, AV_SAMPLE_FMT_FLT, out_rate_, &in_layout,
                                 static_cast<AVSampleFormat>(f->format), in_rate_, 0, nullptr);
      av().av_channel_layout_uninit(&in_layout);
      if (rc < 0) return fail(av_error_text("converter", rc));
      swr_.reset(s);
      rc = av().swr_init(s);
      if (rc < 0) return fail(av_error_text("converter", rc));
    }
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    const int bps = av().av_get_bytes_per_sample(fmt);
    const int channels = f->ch_layout.nb_channels;
    const uint8_t* planes[AV_NUM_DATA_POINTERS] = {};
    if (av().av_sample_fmt_is_planar(fmt)) {
      if (channels > AV_NUM_DATA_POINTERS) return fail(av_error_text("channels", AVERROR_PATCHWELCOME));
      for (int c = 0; c < channels; ++c) planes[c] = f->extended_data[c] + static_cast<std::size_t>(offset) * bps;
    } else {
      planes[0] = f->data[0] + static_cast<std::size_t>(offset) * bps * channels;
    }
    convert(planes, count);
  }

  void convert(const uint8_t** in, int count) {
    const int room = av().swr_get_out_samples(swr_.get(), count);
    if (room < 0) return fail(av_error_text("converter", room));
    const std::size_t old = buf_.size();
    buf_.resize(old + static_cast<std::size_t>(room));
    uint8_t* out = reinterpret_cast<uint8_t*>(buf_.data() + old);
    const int got = av().swr_convert(swr_.get(), &out, room, in, count);
    if (got < 0) {
      buf_.resize(old);
      return fail(av_error_text("converter", got));
    }
    buf_.resize(old + static_cast<std::size_t>(got));
  }

  void flush_converter() {
    if (swr_) convert(nullptr, 0);
  }

  InputPtr in_;
  CodecContextPtr dec_;
  AVStream* stream_ = nullptr;
  SwrPtr swr_;
  FramePtr frame_;
  PacketPtr packet_;
  int in_rate_ = 0;
  int out_rate_ = 0;
  std::int64_t next_pos_ = 0;
  std::int64_t end_ = std::numeric_limits<std::int64_t>::max();
  std::vector<float> buf_;
  std::size_t head_ = 0;
  std::int64_t stop_ts_ = AV_NOPTS_VALUE;
  bool pending_ = false;  // packet_ holds a packet read but not yet decoded
  bool input_done_ = false;
  bool ended_ = false;
  bool failed_ = false;
  CodecError error_;
};

}  // namespace

zelqo::Result<std::unique_ptr<FfmpegSegmentReader>, CodecError> open_reader(const std::filesystem::path& path,
                                                                           std::uint32_t rate) {
  ZELQO_TRY_VOID(av_api());
  auto r = std::make_unique<Reader>();
  ZELQO_TRY_VOID(r->init(path, rate));
  return std::unique_ptr<FfmpegSegmentReader>(std::move(r));
}

zelqo::Result<ReaderHalves, CodecError> open_halves(const std::filesystem::path& path, std::uint32_t rate) {
  ZELQO_TRY_VOID(av_api());
  auto first = std::make_unique<Reader>();
  ZELQO_TRY_VOID(first->init(path, rate));
  ReaderHalves halves;
  if (first->duration_frames() >= static_cast<std::int64_t>(kSplitMinFrames) && first->decodes_unconverted()) {
    // A second reader that cannot be opened or placed leaves the whole file to the first: a
    // fault in the file then shows there, as it would without the split.
    auto second = std::make_unique<Reader>();
    if (second->init(path, rate).ok() && second->decodes_unconverted()) {
      if (auto middle = second->start_at_middle()) {
        first->stop_at(*middle);
        halves.second = std::move(second);
      }
    }
  }
  halves.first = std::move(first);
  return halves;
}

}  // namespace zelqo_desktop_lib::platform::audio::ffmpeg

namespace zelqo_desktop_lib::platform::audio {

zelqo::Result<std::int64_t, CodecError> read_offset_ms(const std::filesystem::path& path) {
  ZELQO_TRY_VOID(ffmpeg::av_api());
  ZELQO_TRY(auto input, ffmpeg::open_input(path));
  const AVDictionaryEntry* tag = ffmpeg::av().av_dict_get(input->metadata, ffmpeg::kOffsetTag, nullptr, AV_DICT_MATCH_CASE);
  if (!tag || !tag->value) return zelqo::err(CodecError("no timeline offset in the file"));
  const std::string_view text(tag->value);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return zelqo::err(CodecError("the file's timeline offset is not a number"));
  return value;
}

zelqo::Result<std::unique_ptr<SegmentReader>, CodecError> open_segment_reader(const std::filesystem::path& folder,
                                                                             const std::string& file,
                                                                             double sample_rate) {
  double r = std::round(sample_rate);
  if (!(r >= 0.0)) r = 0.0;  // NaN and negatives
  if (r > 4'294'967'295.0) r = 4'294'967'295.0;
  ZELQO_TRY(auto opened, ffmpeg::open_reader(folder / file, static_cast<std::uint32_t>(r)));
  return std::unique_ptr<SegmentReader>(std::move(opened));
}

}  // namespace zelqo_desktop_lib::platform::audio

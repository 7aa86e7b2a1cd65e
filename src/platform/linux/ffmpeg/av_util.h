// Small RAII owners and error text for the FFmpeg objects of this backend.
#pragma once

#include <memory>
#include <string>

#include "platform/linux/ffmpeg/av_api.h"

namespace zelqo_desktop_lib::platform::audio::ffmpeg {

// The library's text for an AVERROR code.
inline std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av().av_strerror(code, buf, sizeof buf);
  return buf;
}

// "<step>: <library text>"; callers name the file themselves.
inline std::string av_error_text(const char* step, int code) { return std::string(step) + ": " + av_error_text(code); }

struct CodecContextFree {
  void operator()(AVCodecContext* c) const { av().avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av().av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av().av_packet_free(&p); }
};
struct SwrFree {
  void operator()(SwrContext* s) const { av().swr_free(&s); }
};
struct InputFree {
  void operator()(AVFormatContext* f) const { av().avformat_close_input(&f); }
};
// The writer owns its I/O context and takes it back before the muxer goes.
struct OutputFree {
  void operator()(AVFormatContext* f) const { av().avformat_free_context(f); }
};
struct IoContextFree {
  void operator()(AVIOContext* io) const {
    av().av_freep(&io->buffer);
    av().avio_context_free(&io);
  }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFree>;
using InputPtr = std::unique_ptr<AVFormatContext, InputFree>;
using OutputPtr = std::unique_ptr<AVFormatContext, OutputFree>;
using IoContextPtr = std::unique_ptr<AVIOContext, IoContextFree>;

}  // namespace zelqo_desktop_lib::platform::audio::ffmpeg

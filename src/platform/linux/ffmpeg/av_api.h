// The FFmpeg functions this backend calls, taken from the shared libraries when a codec is first
// needed. The executables do not link FFmpeg: a start, and a run that never records or
// finalises, never loads it or the many libraries it pulls in.
#pragma once

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "platform/codec.h"

namespace zelqo_desktop_lib::platform::audio::ffmpeg {

#define ZELQO_AVUTIL_FUNCTIONS(X)                                                                       \
  X(av_strerror) X(av_log_set_level) X(av_frame_alloc) X(av_frame_free) X(av_frame_unref)               \
  X(av_frame_get_buffer) X(av_frame_make_writable) X(av_channel_layout_copy) X(av_channel_layout_uninit) \
  X(av_dict_set) X(av_dict_free) X(av_rescale_q) X(av_get_bytes_per_sample) X(av_sample_fmt_is_planar)  \
  X(av_malloc) X(av_freep) X(av_dict_get)
#define ZELQO_SWRESAMPLE_FUNCTIONS(X) \
  X(swr_alloc_set_opts2) X(swr_init) X(swr_free) X(swr_get_out_samples) X(swr_convert)
#define ZELQO_AVCODEC_FUNCTIONS(X)                                                                       \
  X(avcodec_find_encoder) X(avcodec_alloc_context3) X(avcodec_free_context) X(avcodec_open2)            \
  X(avcodec_parameters_from_context) X(avcodec_parameters_to_context) X(avcodec_send_frame)             \
  X(avcodec_receive_packet) X(avcodec_send_packet) X(avcodec_receive_frame) X(av_packet_alloc)          \
  X(av_packet_free) X(av_packet_unref) X(av_packet_rescale_ts)
#define ZELQO_AVFORMAT_FUNCTIONS(X)                                                                      \
  X(avformat_alloc_output_context2) X(avformat_free_context) X(avformat_new_stream)                   \
  X(avformat_write_header) X(av_write_frame) X(av_write_trailer) X(avformat_open_input) \
  X(avformat_close_input) X(avformat_find_stream_info) X(av_find_best_stream) X(av_read_frame)     \
  X(av_seek_frame) X(avio_alloc_context) X(avio_context_free) X(avio_flush)

struct AvApi {
#define ZELQO_AV_MEMBER(name) decltype(&::name) name = nullptr;
  ZELQO_AVUTIL_FUNCTIONS(ZELQO_AV_MEMBER)
  ZELQO_SWRESAMPLE_FUNCTIONS(ZELQO_AV_MEMBER)
  ZELQO_AVCODEC_FUNCTIONS(ZELQO_AV_MEMBER)
  ZELQO_AVFORMAT_FUNCTIONS(ZELQO_AV_MEMBER)
#undef ZELQO_AV_MEMBER
};

// The shared objects to load, in dependency order.
struct AvLibraries {
  std::string avutil, swresample, avcodec, avformat;
};

// The sonames of the major versions the backend was compiled against ("libavcodec.so.59", ...).
AvLibraries default_av_libraries();

// Loads the libraries and resolves every function. The libraries stay loaded for the process.
// Fails with "cannot load the audio codec library: " and the loader's reason.
zelqo::Result<AvApi, CodecError> load_av_api(const AvLibraries& libraries);

// The process's table: loaded once, by the first caller (others wait), with the library's own
// console messages switched off. A failure is kept and answered to every later caller.
zelqo::Result<const AvApi*, CodecError> av_api();

// The table after av_api() has succeeded; every FFmpeg object of this backend is made after that.
const AvApi& av();

}  // namespace zelqo_desktop_lib::platform::audio::ffmpeg

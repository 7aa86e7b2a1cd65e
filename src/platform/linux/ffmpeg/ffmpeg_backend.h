// Internals of the FFmpeg backend shared by its translation units.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/codec.h"

namespace zelqo_desktop_lib::platform::audio::ffmpeg {

// One encode attempt at a fixed bitrate (bytes per second).
zelqo::Result<std::unique_ptr<AacWriter>, CodecError> open_aac_writer(const std::filesystem::path& path,
                                                                     std::uint32_t bytes_per_second);

// A decoder to mono float at `rate` Hz, with the error text of a failed read.
class FfmpegSegmentReader : public SegmentReader {
 public:
  virtual const CodecError& error_text() const = 0;
};

zelqo::Result<std::unique_ptr<FfmpegSegmentReader>, CodecError> open_reader(const std::filesystem::path& path,
                                                                           std::uint32_t rate);

// Samples handed out per read of count_frames: one second, so the 200,000-read budget covers
// about 55 hours of audio (a two-hour chunk takes 7,200 reads).
inline constexpr std::size_t kCountBatch = 48'000;
inline constexpr std::uint32_t kCountReadBudget = 200'000;

}  // namespace zelqo_desktop_lib::platform::audio::ffmpeg

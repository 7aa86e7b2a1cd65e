// Internals of the FFmpeg backend shared by its translation units.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "platform/codec.h"

namespace zelqo_desktop_lib::platform::audio::ffmpeg {

// One encode attempt at a fixed bitrate (bytes per second).
zelqo::Result<std::unique_ptr<AacWriter>, CodecError> open_aac_writer(const std::filesystem::path& path,
                                                                     std::uint32_t bytes_per_second,
                                                                     const WriterOptions& options = {});

// to_pcm16(x) * scale for each sample, into `out`: the values the encoder is handed.
void to_pcm16_scaled(std::span<const float> samples, float* out, float scale);

// The metadata key of WriterOptions::offset_ms.
inline constexpr const char* kOffsetTag = "recording_offset_ms";

// A decoder to mono float at `rate` Hz, with the error text of a failed read.
class FfmpegSegmentReader : public SegmentReader {
 public:
  virtual const CodecError& error_text() const = 0;
  // Whether any frame so far had to be converted (channels, rate or sample format).
  virtual bool converted() const = 0;
};

zelqo::Result<std::unique_ptr<FfmpegSegmentReader>, CodecError> open_reader(const std::filesystem::path& path,
                                                                           std::uint32_t rate);

// Samples handed out per read of count_frames: one second, so the 200,000-read budget covers
// about 55 hours of audio (a two-hour chunk takes 7,200 reads).
inline constexpr std::size_t kCountBatch = 48'000;
inline constexpr std::uint32_t kCountReadBudget = 200'000;

// Files shorter than this (ten seconds) are counted by one reader: a second one would cost more
// than it saves.
inline constexpr std::uint64_t kSplitMinFrames = 480'000;

// A file in two halves: `first` decodes up to the packet nearest the middle of the stream,
// `second` from that packet to the end, so that together they give what one reader gives.
// `second` is null, and `first` reads the whole file, when the file is shorter than
// kSplitMinFrames, its decoded frames need converting, or its middle cannot be reached.
struct ReaderHalves {
  std::unique_ptr<FfmpegSegmentReader> first, second;
};
zelqo::Result<ReaderHalves, CodecError> open_halves(const std::filesystem::path& path, std::uint32_t rate);

// Decodes the file and counts its frames with at most `budget` reads of kCountBatch samples,
// counted over both halves when `in_halves` (the second half then decoded on a thread of its
// own). `buffer` is the calling thread's read buffer, kept by the caller between files.
zelqo::Result<std::uint64_t, CodecError> count_decoded(const std::filesystem::path& path, bool in_halves,
                                                      std::vector<float>& buffer,
                                                      std::uint32_t budget = kCountReadBudget);

}  // namespace zelqo_desktop_lib::platform::audio::ffmpeg

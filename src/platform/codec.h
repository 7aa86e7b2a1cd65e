// The codec layer of the audio pipeline: mono 48 kHz AAC-LC in MPEG-4 (".m4a") files, the
// decode check of finished files, and decoding back to float samples. One format serves the
// 30-second segment files and the mixed chunk files. Every object here belongs to one thread.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace zelqo_desktop_lib::platform::audio {

// Failures carry the codec library's own error text; callers show it ("cannot create {}: {}").
using CodecError = std::string;

inline constexpr std::uint32_t kSampleRate = 48'000;

// Average bitrates in bytes per second, tried in order from the backend's remembered index.
inline constexpr std::array<std::uint32_t, 4> kBitrateLadder = {12'000, 16'000, 20'000, 24'000};

// The encoder is fed 16-bit PCM: round(clamp(x, -1, 1) * 32767), half away from zero, single
// precision; NaN becomes 0. -1.0 maps to -32767, never -32768.
inline std::int16_t to_pcm16(float x) {
  if (std::isnan(x)) return 0;
  float c = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
  return static_cast<std::int16_t>(std::round(c * 32767.0f));
}

// Presentation time of a sample, in 100-nanosecond units, after `frames` 48 kHz frames
// (integer division, remainder dropped).
inline std::int64_t sample_time_100ns(std::uint64_t frames) {
  return static_cast<std::int64_t>(frames * 10'000'000ull / kSampleRate);
}

// Sums each complete frame of `channels` interleaved values (from -0.0) and appends sum * factor
// to `out`. Trailing values that do not fill a frame are ignored; channels == 0 appends nothing.
inline void downmix_to_mono(std::span<const float> interleaved, std::size_t channels, float factor,
                            std::vector<float>& out) {
  if (channels == 0) return;
  const std::size_t frames = interleaved.size() / channels;
  out.reserve(out.size() + frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = -0.0f;
    const float* p = interleaved.data() + f * channels;
    for (std::size_t c = 0; c < channels; ++c) sum += p[c];
    out.push_back(sum * factor);
  }
}

// How an output file is laid out.
struct WriterOptions {
  // An empty index first, then fragments of about a second, each handed to the system as it
  // closes, so that a file cut at any point (a kill, a full disk) decodes up to its last whole
  // fragment and a failed write shows within a second; finish() also flushes the file to disk.
  // Without it the index is written at the end, as for the mixed chunks.
  bool fragmented = false;
  // Where the file's first frame lies on the recording's timeline, kept in the file's own
  // metadata from its start, so that a file the manifest never listed can still be placed.
  std::optional<std::int64_t> offset_ms;
};

// One open output file. Destroying it without finish() leaves the file incomplete: a fragmented
// one holds the fragments handed over so far.
class AacWriter {
 public:
  virtual ~AacWriter() = default;
  // Encodes mono float samples (full scale +-1.0). Nothing happens for an empty span. On failure
  // the frame count stays unchanged.
  virtual zelqo::Status<CodecError> write(std::span<const float> samples) = 0;
  // Completes the file (trailer written, file closed). The writer is spent afterwards.
  virtual zelqo::Status<CodecError> finish() = 0;
  // Frames accepted by write() so far.
  virtual std::uint64_t frames_written() const = 0;
  // The 100-ns time the next written sample gets: sample_time_100ns(frames_written()).
  std::int64_t next_sample_time() const { return sample_time_100ns(frames_written()); }
  // Bytes per second this file is encoded at (one of kBitrateLadder).
  virtual std::uint32_t bytes_per_second() const = 0;
  // Whether some of the audio written has reached the file: a fragment handed to the system,
  // or, for a file that is not fragmented, the finished file.
  virtual bool audio_in_file() const = 0;
};

// Decoder of one existing file into mono float samples at a chosen rate.
class SegmentReader {
 public:
  virtual ~SegmentReader() = default;
  // Fills up to dest.size() samples and returns how many were written: fewer only when the file
  // has ended (or failed); 0 on every call after that.
  virtual std::size_t read(std::span<float> dest) = 0;
  // Whether decoding stopped on an error rather than at the end of the file.
  virtual bool failed() const = 0;
};

// The codec as a track writer or finalisation reaches it. One backend per thread.
class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // Prepares the codec for this thread; repeated calls do not stack. Says nothing on failure:
  // it shows when a file is opened.
  virtual void startup() = 0;
  // Ends what startup() began.
  virtual void shutdown() = 0;
  // Creates (or replaces) the file at `path`, owner-only, trying the bitrates from the
  // remembered index up; the accepted index is remembered for the next call. Returns the last
  // attempt's error; a file that could not be opened is not left behind.
  virtual zelqo::Result<std::unique_ptr<AacWriter>, CodecError> open_writer(
      const std::filesystem::path& path, const WriterOptions& options) = 0;
  zelqo::Result<std::unique_ptr<AacWriter>, CodecError> open_writer(const std::filesystem::path& path) {
    return open_writer(path, WriterOptions{});
  }
  // Decodes the whole file and counts its frames (an error for a file that cannot be opened or
  // read, 0 for an empty but valid one).
  virtual zelqo::Result<std::uint64_t, CodecError> count_frames(const std::filesystem::path& path) = 0;
  // The same count (the same number, the same errors), the decoding spread over more than one
  // thread where the backend can: for a file whose check has nothing else to overlap with.
  virtual zelqo::Result<std::uint64_t, CodecError> count_frames_parallel(const std::filesystem::path& path) {
    return count_frames(path);
  }
  // The remembered index into kBitrateLadder (0..3).
  virtual std::uint32_t bitrate_index() const = 0;
};

// The platform's backend (FFmpeg on Linux).
std::unique_ptr<AudioBackend> make_audio_backend();

// Opens folder / file for decoding to mono float at `sample_rate` (rounded, limited to
// 0..4,294,967,295); the file's own rate and channels are converted where they differ.
zelqo::Result<std::unique_ptr<SegmentReader>, CodecError> open_segment_reader(
    const std::filesystem::path& folder, const std::string& file, double sample_rate);

// The timeline offset a writer kept in the file (WriterOptions::offset_ms); an error when the file
// cannot be opened or carries none (written by an older version).
zelqo::Result<std::int64_t, CodecError> read_offset_ms(const std::filesystem::path& path);

// The bitrate ladder, shared by every backend: tries attempt(bytes_per_second) for each index
// from `remembered` up to the last; on success stores the index in `remembered`. When every
// remaining index fails, the last error is returned and `remembered` is unchanged.
template <class T>
zelqo::Result<T, CodecError> open_on_ladder(
    std::uint32_t& remembered, const std::function<zelqo::Result<T, CodecError>(std::uint32_t)>& attempt) {
  CodecError last = "no bitrate left to try";
  for (std::uint32_t i = remembered; i < kBitrateLadder.size(); ++i) {
    auto r = attempt(kBitrateLadder[i]);
    if (r.ok()) {
      remembered = i;
      return std::move(r).value();
    }
    last = std::move(r).error();
  }
  return zelqo::err(std::move(last));
}

}  // namespace zelqo_desktop_lib::platform::audio

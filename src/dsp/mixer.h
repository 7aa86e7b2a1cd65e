// The mix: every track laid on the recording's timeline (small drift absorbed, gaps filled with
// silence, overlap cut), summed with its gain through a soft limiter, and encoded into chunk
// files of at most two hours in the "mixed" folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dsp/manifest.h"
#include "dsp/mix_failure.h"
#include "framework/result.h"
#include "platform/codec.h"

namespace zelqo_desktop_lib::dsp::mixer {

inline constexpr std::uint32_t kOutputRate = 48'000;
inline constexpr std::int64_t kSnapTolerance = 960;        // 20 ms at 48 kHz
inline constexpr std::size_t kBlockSamples = 16'000;        // per track buffer and mix block
inline constexpr std::size_t kDiscardPiece = 4'096;
inline constexpr std::uint64_t kChunkLimit = 345'600'000;  // 7,200 s at 48 kHz
inline constexpr std::uint64_t kDecodeTolerance = 16'384;  // frames a chunk may decode short

// |s| <= 0.6 passes; above, sign(s) * (0.6 + 0.25 * tanh(4 * (|s| - 0.6))), so never beyond 0.85.
float soft_limit(float s);

// round(48,000 * offset_ms / 1000) samples, saturating; NaN gives 0.
std::int64_t segment_start_samples(std::int64_t offset_ms);

// Where a segment that should begin at `start` goes when the track has reached `position`.
struct Placement {
  std::int64_t start = 0;    // where its first kept sample lands
  std::int64_t discard = 0;  // samples dropped from its front (overlap with what came before)
};
Placement place_segment(std::int64_t start, std::int64_t position);

// "chunk_000.m4a", "chunk_001.m4a", ... (three digits at least).
std::string chunk_name(std::size_t index);

// Deletes every "chunk_*.m4a" and "*.partial" entry of the folder; errors are ignored.
void remove_stale_chunks(const std::filesystem::path& folder);

// One track while mixing: its records in order, the open segment and the track's position.
class TrackTimeline {
 public:
  TrackTimeline(std::filesystem::path folder, std::vector<manifest::SegmentRecord> records);
  // Fills `buffer` until it is full or the track is exhausted; returns how many were filled.
  std::size_t fill(std::span<float> buffer);
  std::uint64_t segments_opened() const { return opened_; }
  std::int64_t position() const { return position_; }

 private:
  bool open_next();

  std::filesystem::path folder_;
  std::vector<manifest::SegmentRecord> records_;
  std::size_t next_ = 0;
  std::unique_ptr<platform::audio::SegmentReader> reader_;
  std::int64_t position_ = 0;
  std::int64_t segment_start_ = 0;
  std::uint64_t opened_ = 0;
  std::vector<float> discard_;
};

// Sums the tracks block by block.
class Mixer {
 public:
  Mixer(const std::filesystem::path& folder, const std::vector<manifest::TrackRecords>& tracks,
        std::vector<float> factors);
  // The next mixed block in `out` (resized to its length, at most kBlockSamples); 0 at the end.
  std::size_t next_block(std::vector<float>& out);
  std::uint64_t segments_opened() const;

 private:
  std::vector<TrackTimeline> timelines_;
  std::vector<std::vector<float>> buffers_;
  std::vector<float> factors_;
};

// Chunk bookkeeping: which chunk the next samples go to and how many still fit.
class ChunkCursor {
 public:
  explicit ChunkCursor(std::uint64_t limit = kChunkLimit) : limit_(limit) {}
  bool is_open() const { return open_; }
  std::size_t index() const { return index_; }  // of the open chunk, or of the next one
  std::uint64_t frames() const { return frames_; }
  void open() {
    open_ = true;
    frames_ = 0;
  }
  // How many of n samples go into the open chunk; counts them.
  std::size_t take(std::size_t n);
  bool full() const { return open_ && frames_ >= limit_; }
  void close() {
    open_ = false;
    ++index_;
  }

 private:
  std::uint64_t limit_;
  std::size_t index_ = 0;
  std::uint64_t frames_ = 0;
  bool open_ = false;
};

// Chunk files, each written as "<name>.partial" and renamed only after it decodes.
class ChunkSink {
 public:
  ChunkSink(platform::audio::AudioBackend& backend, std::filesystem::path folder, std::uint64_t limit = kChunkLimit);
  ~ChunkSink();  // aborts a chunk still open
  ChunkSink(const ChunkSink&) = delete;
  ChunkSink& operator=(const ChunkSink&) = delete;

  // Writes samples, opening and closing chunks at the limit.
  zelqo::Status<std::string> write(std::span<const float> samples);
  // Finishes the open chunk, checks that it decodes, flushes it and gives it its final name.
  // On failure its ".partial" file is deleted.
  zelqo::Status<std::string> close_chunk();
  // Drops the open chunk without finishing it and deletes its ".partial" file.
  void abort_chunk();
  bool is_open() const { return cursor_.is_open(); }
  std::size_t chunks_closed() const { return closed_; }

 private:
  zelqo::Status<std::string> open_chunk();
  std::filesystem::path partial_path() const;

  platform::audio::AudioBackend& backend_;
  std::filesystem::path folder_;
  ChunkCursor cursor_;
  std::unique_ptr<platform::audio::AacWriter> writer_;
  std::size_t closed_ = 0;
};

struct MixOptions {
  std::uint64_t chunk_limit = kChunkLimit;
};

// Manifest (or its read error) to chunk files: output folder prepared, stale chunks removed,
// loudness of every track, the mix, chunks. Gives the number of chunks written (at least 1).
zelqo::Result<std::size_t, MixError> mix_session(const zelqo::Result<std::string, manifest::ManifestReadError>& text,
                                                 const std::filesystem::path& session_folder,
                                                 const std::filesystem::path& output_folder,
                                                 platform::audio::AudioBackend& backend,
                                                 const MixOptions& options = {});

}  // namespace zelqo_desktop_lib::dsp::mixer

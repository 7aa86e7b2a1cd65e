// The mix: every track laid on the recording's timeline (small drift absorbed, gaps filled with
// silence, overlap cut), summed with its gain through a soft limiter, and encoded into chunk
// files of at most two hours in the "mixed" folder.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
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

// A chunk whose file is complete and that still has to pass its decode check, be flushed to disk
// and take its final name.
struct FinishedChunk {
  std::filesystem::path partial;
  std::filesystem::path final_path;
  std::uint64_t written = 0;  // frames the writer took
  // Nothing is encoded after it: its check has no encoder to overlap with and may decode on
  // more than one thread.
  bool last = false;
};

// The check, the flush and the rename of a finished chunk; on failure its ".partial" file is
// deleted.
zelqo::Status<std::string> settle_chunk(platform::audio::AudioBackend& backend, const FinishedChunk& chunk);

// Settles finished chunks on a thread of its own (with its own codec backend), in the order they
// were handed over, so that one chunk is checked while the next is encoded. After the first
// failure nothing more is settled: what is left is for the caller's clean-up.
class ChunkChecker {
 public:
  ChunkChecker();   // starts the thread; std::system_error when none can be had
  ~ChunkChecker();  // drops what is still queued, lets a running check end, joins
  ChunkChecker(const ChunkChecker&) = delete;
  ChunkChecker& operator=(const ChunkChecker&) = delete;

  void submit(FinishedChunk chunk);
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // The first failure so far, without waiting.
  std::optional<std::string> failure() const;
  // Waits until everything handed over is settled; the first failure, if any. An exception
  // thrown while settling is rethrown here.
  zelqo::Status<std::string> drain();
  std::size_t settled() const;  // chunks that passed and carry their final name

 private:
  void run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<FinishedChunk> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::optional<std::string> failure_;
  std::exception_ptr exception_;
  std::size_t settled_ = 0;
  std::atomic<bool> failed_{false};
  std::thread thread_;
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
  // On failure its ".partial" file is deleted. `last`: nothing more will be written, so a
  // checker may spread the decode check over more than one thread.
  zelqo::Status<std::string> close_chunk(bool last = false);
  // Drops the open chunk without finishing it and deletes its ".partial" file.
  void abort_chunk();
  // Hands finished chunks to `checker` to be settled there (null: settled here, in close_chunk).
  void settle_with(ChunkChecker* checker) { checker_ = checker; }
  // Waits for the chunks handed to the checker; the first failure among them, if any.
  zelqo::Status<std::string> finish_checks();
  bool is_open() const { return cursor_.is_open(); }
  std::size_t chunks_closed() const { return closed_ + (checker_ ? checker_->settled() : 0); }

 private:
  zelqo::Status<std::string> open_chunk();
  std::filesystem::path partial_path() const;

  platform::audio::AudioBackend& backend_;
  std::filesystem::path folder_;
  ChunkCursor cursor_;
  std::unique_ptr<platform::audio::AacWriter> writer_;
  std::size_t closed_ = 0;
  ChunkChecker* checker_ = nullptr;
};

struct MixOptions {
  std::uint64_t chunk_limit = kChunkLimit;
  // Every step on the calling thread, one after the other, instead of overlapped: the loudness
  // passes track after track, decoding and mixing between the encoder's blocks, each chunk
  // checked before the next is encoded. The output is the same.
  bool one_thread = false;
};

// Manifest (or its read error) to chunk files: output folder prepared, stale chunks removed,
// loudness of every track, the mix, chunks. Gives the number of chunks written (at least 1).
// Unless told otherwise the two tracks' loudness passes run side by side, decoding and mixing
// run on one thread while the encoder runs on the calling one (a few blocks queued between
// them), and a finished chunk is checked while the next is encoded; every thread is joined
// before it returns, and the first failure of any of them stops the others.
zelqo::Result<std::size_t, MixError> mix_session(const zelqo::Result<std::string, manifest::ManifestReadError>& text,
                                                 const std::filesystem::path& session_folder,
                                                 const std::filesystem::path& output_folder,
                                                 platform::audio::AudioBackend& backend,
                                                 const MixOptions& options = {});

}  // namespace zelqo_desktop_lib::dsp::mixer

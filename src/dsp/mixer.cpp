/*
 * Mixes a session's tracks into numbered chunk files. mix_session builds the track lists, measures
 * loudness into one gain factor per track and hands them to a Mixer, whose TrackTimelines decode
 * each track's segments in order and pad gaps with silence; each block is summed, soft-limited and
 * written by a ChunkSink that splits the stream at a frame limit. Every chunk is encoded as a
 * ".partial" file, checked by decoding and renamed, either inline or on a ChunkChecker thread,
 * while BlockPipe lets mixing run on its own thread ahead of encoding. A failed run removes every
 * chunk file.
 */
#include "dsp/mixer.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "dsp/loudness.h"
#include "platform/durable_files.h"

namespace zelqo_desktop_lib::dsp::mixer {

// Identity up to ±0.6; beyond that the curve 0.6 + 0.25·tanh(4·(|s| − 0.6)) meets the line with
// slope 1 and approaches ±0.85. Example: 1.0 gives 0.6 + 0.25·tanh(1.6) ≈ 0.830. NaN fails the
// first test and is returned unchanged.
float soft_limit(float s) {
  const float a = std::fabs(s);
  if (a <= 0.6f) return s;
  if (std::isnan(s)) return s;
  const float y = 0.6f + 0.25f * std::tanh(4.0f * (a - 0.6f));
  return s < 0.0f ? -y : y;
}

std::int64_t segment_start_samples(std::int64_t offset_ms) {
  // Rounds offset_ms × kOutputRate / 1000 to the nearest sample, computed in double so a large
  // offset cannot overflow before the range checks below.
  const double v = std::round(static_cast<double>(kOutputRate) * static_cast<double>(offset_ms) / 1000.0);
  if (std::isnan(v)) return 0;
  // 9.2233720368547758e18 is 2^63, the first double past the int64 range, so the cast below is
  // reached only for representable values and extreme offsets saturate instead.
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// If the segment starts more than kSnapTolerance after the position, its start is kept and fill
// pads the gap with zeros; more than that before, it begins at the position and its first −d
// samples are discarded; within the tolerance it follows directly, so a small difference neither
// opens a gap nor drops samples.
Placement place_segment(std::int64_t start, std::int64_t position) {
  // Differences in 128 bits: starts may saturate at the ends of the 64-bit range.
  const __int128 d = static_cast<__int128>(start) - position;
  if (d > kSnapTolerance) return Placement{start, 0};
  if (d < -kSnapTolerance) return Placement{position, static_cast<std::int64_t>(-d > INT64_MAX ? INT64_MAX : -d)};
  return Placement{position, 0};
}

std::string chunk_name(std::size_t index) {
  char buf[40];
  // %03zu pads to three digits but does not cap: 7 gives "chunk_007.m4a", 1234 gives
  // "chunk_1234.m4a".
  std::snprintf(buf, sizeof buf, "chunk_%03zu.m4a", index);
  return buf;
}

// Paths are collected first and deleted after the walk, so the directory is not changed while it
// is iterated. Any name ending in ".partial" is removed, not only chunk partials, and errors are
// ignored.
void remove_stale_chunks(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<std::filesystem::path> doomed;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.size() < 6) continue;
    const bool chunk = name.starts_with("chunk_") && name.ends_with(".m4a");
    const bool partial = name.size() >= 8 && name.ends_with(".partial");
    if (chunk || partial) doomed.push_back(it->path());
  }
  for (const auto& p : doomed) std::filesystem::remove(p, ec);
}

// ---- TrackTimeline ----

TrackTimeline::TrackTimeline(std::filesystem::path folder, std::vector<manifest::SegmentRecord> records)
    : folder_(std::move(folder)), records_(std::move(records)) {}

// Tries records in order and skips those whose reader fails to open; returns false once no record
// is left, which ends the track.
bool TrackTimeline::open_next() {
  while (next_ < records_.size()) {
    const auto& rec = records_[next_++];
    auto opened = platform::audio::open_segment_reader(folder_, rec.file, kOutputRate);
    if (!opened.ok()) continue;
    reader_ = std::move(opened).value();
    ++opened_;
    const Placement p = place_segment(segment_start_samples(rec.offset_ms), position_);
    segment_start_ = p.start;
    std::int64_t left = p.discard;
    discard_.resize(kDiscardPiece);
    // The overlap is read and thrown away in pieces of at most kDiscardPiece samples, so no buffer
    // the size of the overlap is needed.
    while (left > 0) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, kDiscardPiece));
      const std::size_t got = reader_->read(std::span<float>(discard_.data(), want));
      if (got == 0) break;  // the segment lies wholly inside what came before
      left -= static_cast<std::int64_t>(got);
    }
    return true;
  }
  return false;
}

// Returns buffer.size() while the track lasts and fewer only once every record is used up, so 0
// means the track has ended. A reader that returns 0 is dropped and the loop opens the next
// record.
std::size_t TrackTimeline::fill(std::span<float> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    if (!reader_ && !open_next()) break;
    // A gap longer than the buffer is filled only in part now; position_ advances and later calls
    // write the rest of the zeros.
    if (segment_start_ > position_) {
      const auto gap = static_cast<std::uint64_t>(segment_start_ - position_);
      const std::size_t z = static_cast<std::size_t>(std::min<std::uint64_t>(gap, buffer.size() - filled));
      std::fill_n(buffer.data() + filled, z, 0.0f);
      filled += z;
      position_ += static_cast<std::int64_t>(z);
      continue;
    }
    const std::size_t n = reader_->read(buffer.subspan(filled));
    if (n == 0) {
      reader_.reset();
      continue;
    }
    filled += n;
    position_ += static_cast<std::int64_t>(n);
  }
  return filled;
}

// ---- Mixer ----

Mixer::Mixer(const std::filesystem::path& folder, const std::vector<manifest::TrackRecords>& tracks,
             std::vector<float> factors)
    : factors_(std::move(factors)) {
  // Each track gets its own timeline and a kBlockSamples buffer; the resize gives tracks without a
  // factor 1.0 and drops extra factors.
  timelines_.reserve(tracks.size());
  for (const auto& t : tracks) timelines_.emplace_back(folder, t.records);
  buffers_.assign(tracks.size(), std::vector<float>(kBlockSamples));
  factors_.resize(tracks.size(), 1.0f);
}

std::size_t Mixer::next_block(std::vector<float>& out) {
  // Up to 16 tracks keep their counts on the stack; more tracks use a heap vector.
  std::size_t counts[16];
  std::vector<std::size_t> many;
  std::size_t* n = counts;
  if (timelines_.size() > 16) {
    many.resize(timelines_.size());
    n = many.data();
  }
  std::size_t m = 0;
  for (std::size_t t = 0; t < timelines_.size(); ++t) {
    n[t] = timelines_[t].fill(buffers_[t]);
    m = std::max(m, n[t]);
  }
  // The block is as long as the longest track's fill; shorter tracks add only their n[t] samples
  // to the zeroed output, so an ended track counts as silence. Example: counts 1024 and 300 give m
  // = 1024, with samples 300..1023 from the first track alone.
  out.resize(m);
  if (m == 0) return 0;
  std::fill(out.begin(), out.end(), 0.0f);
  for (std::size_t t = 0; t < timelines_.size(); ++t) {
    const float f = factors_[t];
    const float* x = buffers_[t].data();
    for (std::size_t i = 0; i < n[t]; ++i) out[i] += f * x[i];
  }
  // Limiting follows summing, so only the mix is shaped, not each track.
  for (std::size_t i = 0; i < m; ++i) out[i] = soft_limit(out[i]);
  return m;
}

std::uint64_t Mixer::segments_opened() const {
  std::uint64_t total = 0;
  for (const auto& t : timelines_) total += t.segments_opened();
  return total;
}

// ---- Chunks ----

std::size_t ChunkCursor::take(std::size_t n) {
  // Clamps to what is left under the limit: limit 100, 90 frames taken and n = 25 give k = 10 and
  // frames 100.
  const std::uint64_t room = limit_ > frames_ ? limit_ - frames_ : 0;
  const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, room));
  frames_ += k;
  return k;
}

ChunkSink::ChunkSink(platform::audio::AudioBackend& backend, std::filesystem::path folder, std::uint64_t limit)
    : backend_(backend), folder_(std::move(folder)), cursor_(limit) {}

// A chunk still open at destruction is discarded, never finished, and its ".partial" file removed.
ChunkSink::~ChunkSink() {
  if (cursor_.is_open()) abort_chunk();
}

std::filesystem::path ChunkSink::partial_path() const {
  return folder_ / (chunk_name(cursor_.index()) + ".partial");
}

// Any leftover file of the same name is removed before the writer creates it.
zelqo::Status<std::string> ChunkSink::open_chunk() {
  const auto path = partial_path();
  std::error_code ec;
  std::filesystem::remove(path, ec);
  auto w = backend_.open_writer(path);
  if (!w.ok()) return zelqo::err("cannot create " + path.filename().string() + ": " + w.error());
  writer_ = std::move(w).value();
  cursor_.open();
  return zelqo::ok_unit();
}

// Samples are split at the chunk limit: a chunk is opened on demand, takes what fits and is closed
// as soon as it is full, so one block may end one chunk and begin the next.
zelqo::Status<std::string> ChunkSink::write(std::span<const float> samples) {
  // An earlier chunk failed its check: nothing written after it would be kept.
  if (checker_ && checker_->failed()) return zelqo::err(checker_->failure().value_or("a chunk failed its check"));
  std::size_t off = 0;
  while (off < samples.size()) {
    if (!cursor_.is_open()) {
      auto s = open_chunk();
      if (!s.ok()) return s;
    }
    const std::size_t k = cursor_.take(samples.size() - off);
    auto w = writer_->write(samples.subspan(off, k));
    if (!w.ok()) return zelqo::err(partial_path().filename().string() + ": " + w.error());
    off += k;
    if (cursor_.full()) {
      auto c = close_chunk();
      if (!c.ok()) return c;
    }
  }
  return zelqo::ok_unit();
}

// A chunk is kept only if it decodes to at least one frame and to no fewer than written −
// kDecodeTolerance frames; otherwise the partial is deleted. The file is synced before the rename
// and its folder after it, so the final name appears only once the check has passed.
zelqo::Status<std::string> settle_chunk(platform::audio::AudioBackend& backend, const FinishedChunk& chunk) {
  std::error_code ec;
  // chunk.last is set by close_chunk only with a checker present, so the parallel count runs only
  // for the last chunk on the checker thread.
  auto count = chunk.last ? backend.count_frames_parallel(chunk.partial) : backend.count_frames(chunk.partial);
  if (!count.ok() || *count < 1 || *count + kDecodeTolerance < chunk.written) {
    std::filesystem::remove(chunk.partial, ec);
    return zelqo::err(std::string("the encoded chunk does not decode"));
  }
  (void)platform::sync_file(chunk.partial);  // reopened for writing, never truncated
  std::filesystem::rename(chunk.partial, chunk.final_path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(chunk.partial, ignored);
    return zelqo::err(chunk.final_path.filename().string() + ": " + ec.message());
  }
  (void)platform::sync_folder(chunk.final_path.parent_path());
  return zelqo::ok_unit();
}

// The writer is moved out and the cursor closed before finishing, so even after a failed finish
// the sink is closed and a later write opens a new chunk. With a checker the chunk is queued and
// only a failure already known is returned; without one it is settled here and counted in closed_.
zelqo::Status<std::string> ChunkSink::close_chunk(bool last) {
  if (!cursor_.is_open() || !writer_) return zelqo::err(std::string("no chunk is open"));
  // Checked here, the chunk keeps to this one thread.
  FinishedChunk chunk{partial_path(), folder_ / chunk_name(cursor_.index()), writer_->frames_written(),
                      last && checker_ != nullptr};
  auto writer = std::move(writer_);
  cursor_.close();
  auto fin = writer->finish();
  writer.reset();
  if (!fin.ok()) {
    std::error_code ec;
    std::filesystem::remove(chunk.partial, ec);
    return zelqo::err(chunk.partial.filename().string() + ": " + fin.error());
  }
  if (checker_) {
    checker_->submit(std::move(chunk));
    if (auto f = checker_->failure()) return zelqo::err(std::move(*f));
    return zelqo::ok_unit();
  }
  auto settled = settle_chunk(backend_, chunk);
  if (!settled.ok()) return settled;
  ++closed_;
  return zelqo::ok_unit();
}

zelqo::Status<std::string> ChunkSink::finish_checks() {
  if (!checker_) return zelqo::ok_unit();
  return checker_->drain();
}

// The writer is dropped without finish, then the partial file is deleted.
void ChunkSink::abort_chunk() {
  if (!cursor_.is_open()) return;
  const auto partial = partial_path();
  writer_.reset();
  cursor_.close();
  std::error_code ec;
  std::filesystem::remove(partial, ec);
}

// ---- ChunkChecker ----

ChunkChecker::ChunkChecker() : thread_([this] { run(); }) {}

// Queued chunks are dropped unsettled; a chunk already being settled is completed before the
// thread sees stopping_ and join returns.
ChunkChecker::~ChunkChecker() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  thread_.join();
}

void ChunkChecker::submit(FinishedChunk chunk) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(chunk));
  }
  cv_.notify_all();
}

std::optional<std::string> ChunkChecker::failure() const {
  std::lock_guard lk(mu_);
  return failure_;
}

std::size_t ChunkChecker::settled() const {
  std::lock_guard lk(mu_);
  return settled_;
}

// Waits until every queued chunk has been taken and none is being settled, then rethrows an
// exception from the checker thread or returns the first failure.
zelqo::Status<std::string> ChunkChecker::drain() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return queue_.empty() && !busy_; });
  if (exception_) std::rethrow_exception(exception_);
  if (failure_) return zelqo::err(*failure_);
  return zelqo::ok_unit();
}

// The backend is made on this thread at the first chunk and shut down here, so only this thread
// uses it; the lock is released while settling so submit and failure do not wait for the decode.
void ChunkChecker::run() {
  std::unique_ptr<platform::audio::AudioBackend> backend;
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) break;
    FinishedChunk chunk = std::move(queue_.front());
    queue_.pop_front();
    // Once a failure or exception is recorded, later chunks are popped without settling so the
    // first failure is the one kept; the notify lets drain see the queue empty.
    if (failure_ || exception_) {
      // Past a failure nothing more is kept; the caller's clean-up removes the file.
      cv_.notify_all();
      continue;
    }
    busy_ = true;
    lk.unlock();
    std::optional<std::string> failed;
    std::exception_ptr thrown;
    try {
      if (!backend) {
        backend = platform::audio::make_audio_backend();
        backend->startup();
      }
      auto s = settle_chunk(*backend, chunk);
      if (!s.ok()) failed = std::move(s).error();
    } catch (...) {
      thrown = std::current_exception();
    }
    lk.lock();
    busy_ = false;
    if (thrown) {
      exception_ = thrown;
      failed_.store(true, std::memory_order_release);
      failure_ = "a chunk could not be checked";
    } else if (failed) {
      failure_ = std::move(failed);
      failed_.store(true, std::memory_order_release);
    } else {
      ++settled_;
    }
    cv_.notify_all();
  }
  lk.unlock();
  if (backend) backend->shutdown();
}

// ---- The run ----

namespace {

// Mixed blocks handed from the mixing thread to the encoding thread; a few blocks in flight. The
// mixing thread is woken only once half of them are free, so that it runs in bursts: woken for
// each block, it was often placed on the encoder's core and took it (and its caches) from the
// encoder hundreds of times a minute of audio.
class BlockPipe {
 public:
  // refill_ is half the blocks and at least 1: with 8 blocks, a producer that found none free
  // sleeps until 4 are free again.
  explicit BlockPipe(std::size_t blocks) : refill_(std::max<std::size_t>(1, blocks / 2)) {
    for (std::size_t i = 0; i < blocks; ++i) {
      free_.emplace_back();
      free_.back().reserve(kBlockSamples);
    }
  }

  // Producer: a free block, or none when the consumer gave up.
  std::optional<std::vector<float>> acquire() {
    std::unique_lock lk(mu_);
    // The producer waits only when no block is free; with any free it takes one at once.
    if (free_.empty()) {
      producer_waits_ = true;
      producer_cv_.wait(lk, [&] { return cancelled_ || free_.size() >= refill_; });
      producer_waits_ = false;
    }
    if (cancelled_) return std::nullopt;
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void push(std::vector<float>&& b) {
    std::lock_guard lk(mu_);
    full_.push_back(std::move(b));
    consumer_cv_.notify_one();
  }
  void finish() {
    std::lock_guard lk(mu_);
    done_ = true;
    consumer_cv_.notify_one();
  }

  // Consumer: the next block, or none at the end.
  std::optional<std::vector<float>> pop() {
    std::unique_lock lk(mu_);
    // After finish, pop keeps returning full blocks and reports the end only once all are taken,
    // so no mixed block is lost.
    consumer_cv_.wait(lk, [&] { return done_ || !full_.empty(); });
    if (full_.empty()) return std::nullopt;
    auto b = std::move(full_.front());
    full_.pop_front();
    return b;
  }
  void release(std::vector<float>&& b) {
    std::lock_guard lk(mu_);
    free_.push_back(std::move(b));
    if (producer_waits_ && free_.size() >= refill_) producer_cv_.notify_one();
  }
  void cancel() {
    std::lock_guard lk(mu_);
    cancelled_ = true;
    producer_cv_.notify_one();
    consumer_cv_.notify_one();
  }

 private:
  const std::size_t refill_;
  std::mutex mu_;
  std::condition_variable producer_cv_, consumer_cv_;
  std::vector<std::vector<float>> free_;
  std::deque<std::vector<float>> full_;
  bool producer_waits_ = false;
  bool done_ = false;
  bool cancelled_ = false;
};

// At the end of the mix the unused block goes back to the free list and finish tells the consumer;
// an empty acquire means the consumer cancelled.
void produce(Mixer& mixer, BlockPipe& pipe) {
  for (;;) {
    auto block = pipe.acquire();
    if (!block) return;
    if (mixer.next_block(*block) == 0) {
      pipe.release(std::move(*block));
      pipe.finish();
      return;
    }
    pipe.push(std::move(*block));
  }
}

// Decoding, summing and encoding in turn on this thread.
zelqo::Status<std::string> mix_here(Mixer& mixer, ChunkSink& sink) {
  std::vector<float> block;
  block.reserve(kBlockSamples);
  while (mixer.next_block(block) > 0) {
    auto s = sink.write(block);
    if (!s.ok()) return s;
  }
  return zelqo::ok_unit();
}

// Runs the mix into the sink: decoding and summing on a thread of its own so that it overlaps
// the encoder; here when no thread can be had.
zelqo::Status<std::string> run_mix(Mixer& mixer, ChunkSink& sink) {
  // Eight blocks in flight, so the producer is woken again once four are free.
  BlockPipe pipe(8);
  std::exception_ptr producer_error;
  std::thread producer;
  try {
    // A mixing exception is stored and finish is called so the consumer's pop ends instead of
    // waiting; it is rethrown here after the join.
    producer = std::thread([&] {
      try {
        produce(mixer, pipe);
      } catch (...) {
        producer_error = std::current_exception();
        pipe.finish();
      }
    });
  } catch (const std::system_error&) {
    // Thread creation failed before any block was mixed, so the whole mix runs on this thread from
    // the start.
    return mix_here(mixer, sink);
  }
  // However this thread leaves (an exception of the encoder included), the producer is stopped
  // and joined first.
  struct Stop {
    BlockPipe& pipe;
    std::thread& thread;
    ~Stop() {
      if (!thread.joinable()) return;
      pipe.cancel();
      thread.join();
    }
  } stop{pipe, producer};
  zelqo::Status<std::string> result = zelqo::ok_unit();
  while (auto block = pipe.pop()) {
    result = sink.write(*block);
    pipe.release(std::move(*block));
    if (!result.ok()) break;
  }
  // After a failed write the producer may be waiting in acquire; cancel wakes it so the join
  // returns, and Stop then finds nothing to join.
  pipe.cancel();
  producer.join();
  // producer_error is read only after the join, when the producer thread can no longer write it.
  if (producer_error) std::rethrow_exception(producer_error);
  return result;
}

}  // namespace

// Steps run in order: tracks from the manifest, output folder created, older chunk files removed,
// loudness measured into per-track factors (one worker under one_thread), then mixing and
// encoding, the last chunk closed with last = true and the checks drained. Returns the number of
// chunks closed.
zelqo::Result<std::size_t, MixError> mix_session(const zelqo::Result<std::string, manifest::ManifestReadError>& text,
                                                 const std::filesystem::path& session_folder,
                                                 const std::filesystem::path& output_folder,
                                                 platform::audio::AudioBackend& backend, const MixOptions& options) {
  ZELQO_TRY(auto tracks, manifest::tracks_from(text));

  if (auto made = platform::create_private_folders(output_folder); !made)
    return zelqo::err(MixError{MixFailure::OutputFolder, made.error().message()});
  remove_stale_chunks(output_folder);

  const auto loud = loudness::measure_tracks(session_folder, tracks, options.one_thread ? 1 : 2);
  std::vector<float> factors;
  factors.reserve(loud.size());
  for (const auto& l : loud) factors.push_back(loudness::mix_factor(l.gain_db));

  Mixer mixer(session_folder, tracks, std::move(factors));
  // Declared before the sink, so that it is joined after the sink has dropped its open chunk.
  std::unique_ptr<ChunkChecker> checker;
  if (!options.one_thread) {
    try {
      checker = std::make_unique<ChunkChecker>();
    } catch (const std::system_error&) {
      // No thread to spare: each chunk is checked before the next is encoded.
    }
  }
  ChunkSink sink(backend, output_folder, options.chunk_limit);
  sink.settle_with(checker.get());
  auto mixed = options.one_thread ? mix_here(mixer, sink) : run_mix(mixer, sink);
  // The open last chunk is closed only when the mix succeeded; otherwise it is dropped below.
  if (mixed.ok() && sink.is_open()) mixed = sink.close_chunk(true);
  // An earlier chunk's failed check comes first, as it would have stopped the run there.
  auto settled = sink.finish_checks();
  if (!settled.ok()) mixed = std::move(settled);
  // On any failure the open chunk is dropped and every chunk and partial file in the folder
  // removed, renamed chunks included, so a failed run leaves no chunks behind.
  if (!mixed.ok()) {
    sink.abort_chunk();
    remove_stale_chunks(output_folder);
    return zelqo::err(MixError{MixFailure::ChunkWrite, std::move(mixed).error()});
  }
  // With no chunk written: if some segment opened, they held no samples (NothingRecorded); if none
  // opened, the result is Unreadable.
  if (sink.chunks_closed() == 0) {
    if (mixer.segments_opened() > 0)
      return zelqo::err(MixError{MixFailure::NothingRecorded, "the segments gave no sample"});
    return zelqo::err(MixError{MixFailure::Unreadable, "no segment could be opened"});
  }
  return sink.chunks_closed();
}

}  // namespace zelqo_desktop_lib::dsp::mixer

/*
 * Measures how loud each recording track is and derives a gain. Each segment is read in blocks of
 * about 0.1 seconds, and every block's mean-square level in dB goes into a histogram. The
 * 95th-percentile bin of the histogram sets the track's level and, from that, its gain. Across
 * several tracks, segments are spread over worker threads with one histogram per worker and track.
 * These histograms are merged afterwards, so the order in which segments finish does not affect
 * the result.
 */
#include "dsp/loudness.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <thread>

#include "platform/codec.h"

namespace zelqo_desktop_lib::dsp::loudness {

void Histogram::add_block(std::span<const float> samples) {
  if (samples.empty()) return;
  double sum = 0.0;
  for (float x : samples) sum += static_cast<double>(x) * static_cast<double>(x);
  const double m = sum / static_cast<double>(samples.size());
  // Digital silence, and blocks below -90 dB, are not counted, so they add neither to the
  // percentile nor to the active time.
  if (!(m > 0.0)) return;
  const double level = 10.0 * std::log10(m);
  if (!(level >= -90.0)) return;
  // Each bin is 1 dB wide: -30.3 dB gives floor(89.7), which is bin 89; anything beyond the last
  // bin is clamped into it.
  const double bin = std::clamp(std::floor(level + 120.0), 0.0, static_cast<double>(kBins - 1));
  ++bins[static_cast<std::size_t>(bin)];
  ++blocks;
}

void Histogram::merge(const Histogram& other) {
  for (std::size_t k = 0; k < kBins; ++k) bins[k] += other.bins[k];
  blocks += other.blocks;
}

std::size_t block_size(double sample_rate) {
  // At 48000 Hz a block is 4800 samples. Rates that round to zero, or NaN, give 1, and very high
  // rates are capped at 16384.
  const double b = std::round(0.1 * sample_rate);
  if (!(b >= 1.0)) return 1;
  return b > 16384.0 ? 16384 : static_cast<std::size_t>(b);
}

std::optional<double> percentile_level_db(const Histogram& h) {
  if (h.blocks == 0) return std::nullopt;
  const auto target = std::max<std::uint64_t>(
      static_cast<std::uint64_t>(std::ceil(0.95 * static_cast<double>(h.blocks))), 1);
  std::uint64_t sum = 0;
  for (std::size_t k = 0; k < kBins; ++k) {
    sum += h.bins[k];
    // This returns the centre of the bin where the running count first reaches ceil(0.95 *
    // blocks): bin 89 gives -30.5 dB.
    if (sum >= target) return static_cast<double>(k) - 120.0 + 0.5;
  }
  return std::nullopt;  // only when the counts disagree with `blocks`
}

double gain_db(std::optional<double> level_db, double active_seconds) {
  // A level with less than 2 s of counted blocks (fewer than 20) gets no gain. Otherwise the gain
  // brings the level up to -20 dB, between 0 and 36 dB, so -30.5 dB gives 10.5 dB and a louder
  // track gives 0.
  if (!level_db || active_seconds < 2.0) return 0.0;
  return std::min(std::max(-20.0 - *level_db, 0.0), 36.0);
}

float mix_factor(double gain) {
  // The dB gain becomes an amplitude ratio and is then scaled by a fixed constant: 20 dB gives 10
  // times that constant.
  return static_cast<float>(std::pow(10.0, gain / 20.0)) * 0.7079458f;
}

void measure_segment(const std::filesystem::path& folder, const manifest::SegmentRecord& record, Histogram& h,
                     std::vector<float>& scratch) {
  auto opened = platform::audio::open_segment_reader(folder, record.file, record.sample_rate);
  // A segment that cannot be opened is skipped without an error, leaving the histogram unchanged.
  if (!opened.ok()) return;
  auto& reader = *opened.value();
  const std::size_t b = block_size(record.sample_rate);
  scratch.resize(b);
  for (;;) {
    const std::size_t n = reader.read(std::span<float>(scratch.data(), b));
    // A short final read is kept as a block only if it has at least half the samples. With b =
    // 4800, a tail of 3000 is counted and a tail of 2000 is dropped.
    if (n * 2 < b) break;  // fewer than b/2 samples: not a block
    h.add_block(std::span<const float>(scratch.data(), n));
    if (n < b) break;
  }
}

TrackLoudness loudness_of(const Histogram& h) {
  TrackLoudness t;
  // Active time counts only the blocks the histogram accepted, not the segments' full length.
  t.active_seconds = static_cast<double>(h.blocks) * 0.1;
  const auto level = percentile_level_db(h);
  t.found = level.has_value();
  t.level_db = level.value_or(0.0);
  t.gain_db = gain_db(level, t.active_seconds);
  return t;
}

TrackLoudness measure_track(const std::filesystem::path& folder, const std::vector<manifest::SegmentRecord>& records) {
  Histogram h;
  std::vector<float> scratch;
  for (const auto& r : records) measure_segment(folder, r, h, scratch);
  return loudness_of(h);
}

std::vector<TrackLoudness> measure_tracks(const std::filesystem::path& folder,
                                          const std::vector<manifest::TrackRecords>& tracks, unsigned workers) {
  std::vector<TrackLoudness> out(tracks.size());
  // Every segment of every track, the tracks' records taken in turn so that both tracks advance.
  std::vector<std::pair<std::size_t, std::size_t>> work;
  // Records are interleaved: tracks of 3 and 2 records give (0,0), (1,0), (0,1), (1,1), (0,2).
  for (std::size_t k = 0;; ++k) {
    bool any = false;
    for (std::size_t t = 0; t < tracks.size(); ++t) {
      if (k >= tracks[t].records.size()) continue;
      work.emplace_back(t, k);
      any = true;
    }
    if (!any) break;
  }
  // A single worker or at most one segment is measured sequentially on the calling thread.
  if (workers <= 1 || work.size() <= 1) {
    for (std::size_t t = 0; t < tracks.size(); ++t) out[t] = measure_track(folder, tracks[t].records);
    return out;
  }

  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  // Each worker writes only its own row of histograms, so the counting needs no locks.
  std::vector<std::vector<Histogram>> parts(workers, std::vector<Histogram>(tracks.size()));
  std::vector<std::exception_ptr> errors(workers);
  auto run = [&](unsigned w) {
    try {
      std::vector<float> scratch;
      while (!stop.load(std::memory_order_relaxed)) {
        const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= work.size()) break;
        const auto [t, k] = work[i];
        measure_segment(folder, tracks[t].records[k], parts[w][t], scratch);
      }
    } catch (...) {
      errors[w] = std::current_exception();
      stop = true;  // the others stop at their next segment
    }
  };
  std::vector<std::thread> threads;
  try {
    threads.reserve(workers - 1);
    // If a thread cannot be started, the threads already running are kept and joined below.
    for (unsigned w = 1; w < workers; ++w) threads.emplace_back(run, w);
  } catch (...) {
    // No thread to spare: this one does the rest.
  }
  run(0);
  for (auto& th : threads) th.join();
  // The exception is rethrown only after all threads have joined, and the earliest worker index
  // comes first.
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);

  for (std::size_t t = 0; t < tracks.size(); ++t) {
    Histogram h;
    // The histograms only add counts, so merging them in any order gives the same result as a
    // sequential pass.
    for (const auto& p : parts) h.merge(p[t]);
    out[t] = loudness_of(h);
  }
  return out;
}

}  // namespace zelqo_desktop_lib::dsp::loudness

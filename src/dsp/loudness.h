// Per-track loudness: a histogram of 100 ms block levels, its 95th percentile, and the gain
// that brings the track towards -20 dBFS.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "dsp/manifest.h"

namespace zelqo_desktop_lib::dsp::loudness {

inline constexpr std::size_t kBins = 120;  // 1 dB each, bin k holds levels in [k - 120, k - 119)

struct Histogram {
  std::array<std::uint64_t, kBins> bins{};
  std::uint64_t blocks = 0;

  // Adds one block's level (mean square of its samples) when it is above -90 dB.
  void add_block(std::span<const float> samples);
  // Adds another histogram's counts (segments measured apart give the same sum in any order).
  void merge(const Histogram& other);
};

struct TrackLoudness {
  bool found = false;      // whether a level was found
  double level_db = 0.0;
  double active_seconds = 0.0;
  double gain_db = 0.0;
};

// Block size for a rate: round(0.1 * rate), limited to 1..16,384.
std::size_t block_size(double sample_rate);

// Level of the first bin at which the running count reaches max(ceil(0.95 * blocks), 1):
// k - 120 + 0.5 dB. None without blocks.
std::optional<double> percentile_level_db(const Histogram& histogram);

// min(max(-20 - level, 0), 36) dB with a level and at least 2.0 s of active time; 0 otherwise.
double gain_db(std::optional<double> level_db, double active_seconds);

// 10^(gain/20) in double, narrowed, times -3 dB (0.7079458f).
float mix_factor(double gain_db);

// Reads one segment in blocks and adds them to the histogram. A short last block of at least
// half the size still counts.
void measure_segment(const std::filesystem::path& folder, const manifest::SegmentRecord& record,
                     Histogram& histogram, std::vector<float>& scratch);

// Level, active time and gain of a track's histogram.
TrackLoudness loudness_of(const Histogram& histogram);

// The whole track, every record at its own rate; unopenable segments are skipped.
TrackLoudness measure_track(const std::filesystem::path& folder, const std::vector<manifest::SegmentRecord>& records);

// Every track. With more than one worker the segments of all tracks are shared out among that
// many threads (the decoders are independent and the counts add up the same in any order), so
// two tracks, or one, keep two cores busy; one worker measures track after track here.
std::vector<TrackLoudness> measure_tracks(const std::filesystem::path& folder,
                                          const std::vector<manifest::TrackRecords>& tracks,
                                          unsigned workers = 2);

}  // namespace zelqo_desktop_lib::dsp::loudness

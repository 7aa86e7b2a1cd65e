#include "dsp/loudness.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

#include "platform/codec.h"

namespace zelqo_desktop_lib::dsp::loudness {

void Histogram::add_block(std::span<const float> samples) {
  if (samples.empty()) return;
  double sum = 0.0;
  for (float x : samples) sum += static_cast<double>(x) * static_cast<double>(x);
  const double m = sum / static_cast<double>(samples.size());
  if (!(m > 0.0)) return;
  const double level = 10.0 * std::log10(m);
  if (!(level >= -90.0)) return;
  const double bin = std::clamp(std::floor(level + 120.0), 0.0, static_cast<double>(kBins - 1));
  ++bins[static_cast<std::size_t>(bin)];
  ++blocks;
}

std::size_t block_size(double sample_rate) {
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
    if (sum >= target) return static_cast<double>(k) - 120.0 + 0.5;
  }
  return std::nullopt;  // only when the counts disagree with `blocks`
}

double gain_db(std::optional<double> level_db, double active_seconds) {
  if (!level_db || active_seconds < 2.0) return 0.0;
  return std::min(std::max(-20.0 - *level_db, 0.0), 36.0);
}

float mix_factor(double gain) {
  return static_cast<float>(std::pow(10.0, gain / 20.0)) * 0.7079458f;
}

void measure_segment(const std::filesystem::path& folder, const manifest::SegmentRecord& record, Histogram& h,
                     std::vector<float>& scratch) {
  auto opened = platform::audio::open_segment_reader(folder, record.file, record.sample_rate);
  if (!opened.ok()) return;
  auto& reader = *opened.value();
  const std::size_t b = block_size(record.sample_rate);
  scratch.resize(b);
  for (;;) {
    const std::size_t n = reader.read(std::span<float>(scratch.data(), b));
    if (n * 2 < b) break;  // fewer than b/2 samples: not a block
    h.add_block(std::span<const float>(scratch.data(), n));
    if (n < b) break;
  }
}

TrackLoudness measure_track(const std::filesystem::path& folder, const std::vector<manifest::SegmentRecord>& records) {
  Histogram h;
  std::vector<float> scratch;
  for (const auto& r : records) measure_segment(folder, r, h, scratch);
  TrackLoudness t;
  t.active_seconds = static_cast<double>(h.blocks) * 0.1;
  const auto level = percentile_level_db(h);
  t.found = level.has_value();
  t.level_db = level.value_or(0.0);
  t.gain_db = gain_db(level, t.active_seconds);
  return t;
}

std::vector<TrackLoudness> measure_tracks(const std::filesystem::path& folder,
                                          const std::vector<manifest::TrackRecords>& tracks) {
  std::vector<TrackLoudness> out(tracks.size());
  if (tracks.size() == 1) {
    out[0] = measure_track(folder, tracks[0].records);
    return out;
  }
  std::vector<std::thread> workers;
  workers.reserve(tracks.size());
  std::size_t started = 0;
  try {
    for (; started < tracks.size(); ++started)
      workers.emplace_back([&, i = started] { out[i] = measure_track(folder, tracks[i].records); });
  } catch (const std::system_error&) {
    // No thread to spare: the rest is measured here.
  }
  for (std::size_t i = started; i < tracks.size(); ++i) out[i] = measure_track(folder, tracks[i].records);
  for (auto& w : workers) w.join();
  return out;
}

}  // namespace zelqo_desktop_lib::dsp::loudness

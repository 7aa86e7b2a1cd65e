// Loudness: block levels, the 95th percentile, the gain, and the measurement of real segments.
#include <cmath>

#include <gtest/gtest.h>

#include "codec/audio_helpers.h"
#include "dsp/loudness.h"
#include "support/temp_dir.h"

namespace {

using namespace zelqo_desktop_lib::dsp;
using namespace zelqo_desktop_lib::dsp::loudness;
using zelqo::test::TempDir;
namespace au = zelqo::test::audio;

Histogram histogram_of(std::initializer_list<std::pair<std::size_t, std::uint64_t>> bins) {
  Histogram h;
  for (auto [k, n] : bins) {
    h.bins[k] += n;
    h.blocks += n;
  }
  return h;
}

struct GainCase {
  const char* name;
  Histogram histogram;
  bool found;
  double level;
  double gain;
};

class Gain : public ::testing::TestWithParam<GainCase> {};

TEST_P(Gain, FromPercentileAndActiveTime) {
  const auto& c = GetParam();
  const auto level = percentile_level_db(c.histogram);
  ASSERT_EQ(level.has_value(), c.found);
  if (c.found) EXPECT_DOUBLE_EQ(*level, c.level);
  EXPECT_DOUBLE_EQ(gain_db(level, static_cast<double>(c.histogram.blocks) * 0.1), c.gain);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Gain,
    ::testing::Values(
        // 1.9 s of active blocks is too little to trust.
        GainCase{"active_1_9_s", histogram_of({{79, 19}}), true, -40.5, 0.0},
        GainCase{"active_2_0_s", histogram_of({{79, 20}}), true, -40.5, 20.5},
        // 95th percentile: 100 blocks, target 95; 94 quiet ones do not decide it.
        GainCase{"bin_79", histogram_of({{30, 94}, {79, 1}, {110, 5}}), true, -40.5, 20.5},
        GainCase{"bin_79_just_reached", histogram_of({{30, 94}, {78, 0}, {79, 6}}), true, -40.5, 20.5},
        GainCase{"loud_minus_10_5", histogram_of({{109, 50}}), true, -10.5, 0.0},
        GainCase{"quiet_capped_at_36", histogram_of({{40, 50}}), true, -79.5, 36.0},
        GainCase{"no_blocks", Histogram{}, false, 0.0, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Loudness, BlockLevelsLandInTheirBin) {
  struct {
    float value;
    std::int64_t bin;  // -1: not counted
  } cases[] = {
      {0.0101f, 80},    // about -39.9 dB: bin floor(80.1)
      {0.0099f, 79},    // just below -40 dB
      {1.0f, 119},      // 0 dB lands in the top bin
      {4.0f, 119},      // above full scale is kept in the top bin
      {0.0f, -1},       // silence is not a block
      {3.0e-5f, -1},    // about -90.5 dB: below the floor
      {3.17e-5f, 30},   // about -89.98 dB
  };
  for (const auto& c : cases) {
    Histogram h;
    std::vector<float> block(4800, c.value);
    for (std::size_t i = 0; i < block.size(); i += 2) block[i] = -block[i];
    h.add_block(block);
    if (c.bin < 0) {
      EXPECT_EQ(h.blocks, 0u) << c.value;
    } else {
      EXPECT_EQ(h.blocks, 1u) << c.value;
      EXPECT_EQ(h.bins[static_cast<std::size_t>(c.bin)], 1u) << c.value;
    }
  }
}

TEST(Loudness, BlockSizeIsATenthOfASecondWithinLimits) {
  EXPECT_EQ(block_size(48000), 4800u);
  EXPECT_EQ(block_size(44100), 4410u);
  EXPECT_EQ(block_size(1000), 100u);
  EXPECT_EQ(block_size(768000), 16384u);
  EXPECT_EQ(block_size(4), 1u);
  EXPECT_EQ(block_size(44105), 4411u);  // 4410.5 rounds away from zero
}

TEST(Loudness, MixFactorIsGainMinus3dB) {
  EXPECT_FLOAT_EQ(mix_factor(0.0), 0.7079458f);
  EXPECT_FLOAT_EQ(mix_factor(20.0), 7.079458f);
  EXPECT_FLOAT_EQ(mix_factor(36.0), static_cast<float>(std::pow(10.0, 1.8)) * 0.7079458f);
}

// Real segments: a short last block counts only when it holds at least half a block.
TEST(Loudness, MeasuresRealSegmentsAtTheirOwnRate) {
  TempDir dir;
  au::write_m4a(dir / "mic" / "000001.m4a", au::tone(48000, 440, -30.3));
  au::write_m4a(dir / "mic" / "000002.m4a", au::tone(4800 * 5 + 2400, 440, -30.3));  // 5 + half
  au::write_m4a(dir / "mic" / "000003.m4a", au::tone(4800 * 5 + 2399, 440, -30.3));  // 5, the rest dropped
  std::vector<manifest::SegmentRecord> records = {
      {"mic", 1, "mic/000001.m4a", 0, 1000, 48000, 48000},
      {"mic", 2, "mic/000002.m4a", 1000, 550, 48000, 26400},
      {"mic", 9, "mic/missing.m4a", 1550, 1000, 48000, 48000},  // skipped
      {"mic", 3, "mic/000003.m4a", 2550, 550, 48000, 26399},
  };
  const auto t = measure_track(dir.path(), records);
  ASSERT_TRUE(t.found);
  EXPECT_NEAR(t.active_seconds, 2.1, 1e-9);  // 10 + 6 + 5 blocks
  EXPECT_DOUBLE_EQ(t.level_db, -30.5);      // bin 89
  EXPECT_DOUBLE_EQ(t.gain_db, 10.5);
}

TEST(Loudness, TracksMeasuredInParallelKeepTheirOrder) {
  TempDir dir;
  au::write_m4a(dir / "a" / "1.m4a", au::tone(4800 * 25, 300, -40.3));
  au::write_m4a(dir / "b" / "1.m4a", au::tone(4800 * 25, 300, -12.2));
  std::vector<manifest::TrackRecords> tracks = {
      {"a", {{"a", 1, "a/1.m4a", 0, 2500, 48000, 120000}}},
      {"b", {{"b", 1, "b/1.m4a", 0, 2500, 48000, 120000}}},
      {"c", {{"c", 1, "c/none.m4a", 0, 2500, 48000, 120000}}},
  };
  const auto all = measure_tracks(dir.path(), tracks);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_DOUBLE_EQ(all[0].level_db, -40.5);
  EXPECT_DOUBLE_EQ(all[0].gain_db, 20.5);
  EXPECT_DOUBLE_EQ(all[1].level_db, -12.5);
  EXPECT_DOUBLE_EQ(all[1].gain_db, 0.0);
  EXPECT_FALSE(all[2].found);
  EXPECT_DOUBLE_EQ(all[2].gain_db, 0.0);
}

// Segments shared out among workers add up to what track after track gives: the same blocks
// (active time), the same percentile and gain, with tracks of unequal length, one segment that
// does not open and a rate other than 48 kHz.
TEST(Loudness, WorkersSharingSegmentsAddUpAsTrackAfterTrack) {
  TempDir dir;
  std::vector<manifest::TrackRecords> tracks = {{"mic", {}}, {"system", {}}};
  const double levels[] = {-52.0, -41.0, -33.5, -27.0, -44.0, -36.0, -24.5};
  for (std::size_t i = 0; i < std::size(levels); ++i) {
    const std::size_t n = 4800 * (3 + 2 * i) + 1200 * (i % 3);
    const std::string file = "mic/" + std::to_string(i) + ".m4a";
    au::write_m4a(dir / file, au::tone(n, 300 + 50 * static_cast<double>(i), levels[i]));
    tracks[0].records.push_back({"mic", static_cast<std::int64_t>(i), file, static_cast<std::int64_t>(1000 * i),
                                 static_cast<std::int64_t>(n / 48), 48000, static_cast<std::int64_t>(n)});
  }
  tracks[0].records.insert(tracks[0].records.begin() + 2, {"mic", 99, "mic/none.m4a", 0, 1000, 48000, 48000});
  au::write_m4a(dir / "system" / "0.m4a", au::tone(48000 * 3, 500, -18.0));
  au::write_m4a(dir / "system" / "1.m4a", au::tone(48000, 700, -35.0));
  tracks[1].records = {{"system", 0, "system/0.m4a", 0, 3000, 48000, 144000},
                       {"system", 1, "system/1.m4a", 3000, 1000, 44100, 48000}};  // read at 44.1 kHz

  const auto one = measure_tracks(dir.path(), tracks, 1);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_GT(one[0].gain_db, 0.0);
  for (unsigned workers : {2u, 3u, 8u}) {
    SCOPED_TRACE(workers);
    const auto shared = measure_tracks(dir.path(), tracks, workers);
    ASSERT_EQ(shared.size(), 2u);
    for (std::size_t t = 0; t < tracks.size(); ++t) {
      EXPECT_EQ(shared[t].found, one[t].found);
      EXPECT_EQ(shared[t].active_seconds, one[t].active_seconds);
      EXPECT_EQ(shared[t].level_db, one[t].level_db);
      EXPECT_EQ(shared[t].gain_db, one[t].gain_db);
    }
  }
}

}  // namespace

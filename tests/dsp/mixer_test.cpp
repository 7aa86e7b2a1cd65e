// The mixer: the limiter, placement on the timeline with real 30-second segments, the sum, the
// chunk split, and mix_session's outcomes on real files.
#include <cmath>

#include <gtest/gtest.h>

#include "codec/audio_helpers.h"
#include "dsp/mixer.h"
#include "support/temp_dir.h"

namespace {

using namespace zelqo_desktop_lib::dsp;
using namespace zelqo_desktop_lib::dsp::mixer;
using zelqo::test::TempDir;
namespace au = zelqo::test::audio;
namespace fs = std::filesystem;

constexpr std::size_t kSeg = 1'440'000;  // 30 s

// ---- the limiter ----

TEST(SoftLimit, Values) {
  const float pass[] = {0.0f, 0.3f, -0.3f, 0.6f, -0.6f};
  for (float s : pass) EXPECT_EQ(soft_limit(s), s);
  EXPECT_NEAR(soft_limit(1.0f), 0.8304f, 5e-5f);
  EXPECT_NEAR(soft_limit(-1.0f), -0.8304f, 5e-5f);
  EXPECT_FLOAT_EQ(soft_limit(1.0f), 0.6f + 0.25f * std::tanh(1.6f));
  EXPECT_GT(soft_limit(0.6001f), 0.6f);
  for (float s : {2.0f, 10.0f, 1e30f, -1e30f}) {
    EXPECT_LE(std::fabs(soft_limit(s)), 0.85f) << s;
    EXPECT_GT(std::fabs(soft_limit(s)), 0.84f) << s;
  }
}

// ---- placement ----

TEST(Placement, StartsAndTolerance) {
  EXPECT_EQ(segment_start_samples(30'010), 1'440'480);
  EXPECT_EQ(segment_start_samples(1), 48);
  EXPECT_EQ(segment_start_samples(std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::int64_t>::max());
  struct {
    std::int64_t start, position, placed, discard;
  } cases[] = {
      {1'440'480, 1'440'000, 1'440'000, 0},       // 10 ms late: absorbed
      {1'440'960, 1'440'000, 1'440'000, 0},       // exactly 20 ms late
      {1'440'961, 1'440'000, 1'440'961, 0},       // beyond: a gap
      {1'439'040, 1'440'000, 1'440'000, 0},       // exactly 20 ms early
      {1'439'039, 1'440'000, 1'440'000, 961},     // beyond: overlap cut
      {1'680'000, 1'440'000, 1'680'000, 0},       // 5 s gap
      {1'392'000, 1'440'000, 1'440'000, 48'000},  // 1 s overlap
      {std::numeric_limits<std::int64_t>::max(), 0, std::numeric_limits<std::int64_t>::max(), 0},
  };
  for (const auto& c : cases) {
    const auto p = place_segment(c.start, c.position);
    EXPECT_EQ(p.start, c.placed) << c.start;
    EXPECT_EQ(p.discard, c.discard) << c.start;
  }
}

// Two real 30-second segments: A a quiet tone, B one second of silence then a loud tone, so
// where B's loud part lands shows where B was placed and how much of it was cut.
class Timeline : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    au::write_m4a(*dir_ / "mic" / "000001.m4a", au::tone(kSeg, 440, -20));
    std::vector<float> b(48000, 0.0f);
    auto loud = au::tone(kSeg - 48000, 1000, -6);
    b.insert(b.end(), loud.begin(), loud.end());
    au::write_m4a(*dir_ / "mic" / "000002.m4a", b);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::vector<float> run_track(std::int64_t second_offset_ms) {
    TrackTimeline t(dir_->path(), {{"mic", 1, "mic/000001.m4a", 0, 30000, 48000, kSeg},
                                   {"mic", 2, "mic/000002.m4a", second_offset_ms, 30000, 48000, kSeg}});
    std::vector<float> all, block(kBlockSamples);
    for (;;) {
      const std::size_t n = t.fill(block);
      all.insert(all.end(), block.begin(), block.begin() + static_cast<long>(n));
      if (n < block.size()) break;
    }
    EXPECT_EQ(t.segments_opened(), 2u);
    EXPECT_EQ(t.position(), static_cast<std::int64_t>(all.size()));
    return all;
  }
  static TempDir* dir_;
};
TempDir* Timeline::dir_ = nullptr;

TEST_F(Timeline, SnapGapAndOverlap) {
  struct {
    std::int64_t offset_ms;
    std::size_t b_start;  // where B's first kept sample lands
    std::size_t discard;  // of B's samples
  } cases[] = {
      {30'000, kSeg, 0},
      {30'010, kSeg, 0},        // 10 ms drift absorbed
      {35'000, 1'680'000, 0},   // 5 s of silence
      {29'000, kSeg, 48'000},   // the first second of B dropped
      {30'021, 1'441'008, 0},   // just beyond the tolerance
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset_ms);
    const auto out = run_track(c.offset_ms);
    ASSERT_EQ(out.size(), c.b_start + kSeg - c.discard);
    const std::span<const float> s(out);
    // Gap: exact silence between A's end and B's start.
    for (std::size_t i = kSeg; i < c.b_start; ++i) ASSERT_EQ(out[i], 0.0f) << i;
    EXPECT_NEAR(au::rms_db(s.subspan(kSeg - 48000, 24000)), -20.0, 0.5);  // A's end in place
    const std::size_t onset = c.b_start + 48'000 - c.discard;              // B's loud part
    EXPECT_NEAR(au::rms_db(s.subspan(onset + 2400, 9600)), -6.0, 0.5);
    if (c.discard == 0) EXPECT_LT(au::rms_db(s.subspan(onset - 40000, 36000)), -50.0);
    else EXPECT_NEAR(au::rms_db(s.subspan(onset - 12000, 9600)), -20.0, 0.5);
  }
}

TEST_F(Timeline, MixerSumsWithFactorsAndLimits) {
  std::vector<manifest::TrackRecords> tracks = {
      {"a", {{"a", 1, "mic/000001.m4a", 0, 30000, 48000, kSeg}}},
      {"b", {{"b", 1, "mic/000002.m4a", 10'000, 30000, 48000, kSeg}}},
  };
  // a alone, halved; b alone at 4x (-6 dB + 12 dB, far over 0.6), so limited.
  Mixer mixer(dir_->path(), tracks, {0.5f, 4.0f});
  std::vector<float> all, block;
  while (mixer.next_block(block) > 0) {
    ASSERT_LE(block.size(), kBlockSamples);
    all.insert(all.end(), block.begin(), block.end());
  }
  EXPECT_EQ(mixer.segments_opened(), 2u);
  ASSERT_EQ(all.size(), 480'000u + kSeg);  // the longer timeline decides
  const std::span<const float> s(all);
  EXPECT_NEAR(au::rms_db(s.subspan(48000, 96000)), -20.0 - 6.02, 0.5);
  float peak = 0;
  for (std::size_t i = 480'000 + 96'000; i < all.size(); ++i) peak = std::max(peak, std::fabs(all[i]));
  EXPECT_LE(peak, 0.85f);
  EXPECT_GT(peak, 0.8f);
}

// ---- chunk split ----

std::vector<std::uint64_t> chunk_sizes(std::uint64_t total, std::uint64_t limit) {
  ChunkCursor c(limit);
  std::vector<std::uint64_t> sizes;
  for (std::uint64_t done = 0; done < total;) {
    std::size_t block = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSamples, total - done));
    while (block > 0) {
      if (!c.is_open()) {
        c.open();
        sizes.push_back(0);
        EXPECT_EQ(c.index(), sizes.size() - 1);
      }
      const std::size_t k = c.take(block);
      sizes.back() += k;
      block -= k;
      done += k;
      if (c.full()) c.close();
    }
  }
  return sizes;
}

TEST(ChunkSplit, TwoHoursFillOneChunkAndTwentyMillisecondsMoreOpenASecond) {
  EXPECT_EQ(chunk_sizes(345'600'000, kChunkLimit), (std::vector<std::uint64_t>{345'600'000}));
  EXPECT_EQ(chunk_sizes(345'600'960, kChunkLimit), (std::vector<std::uint64_t>{345'600'000, 960}));
  // A limit that does not divide into blocks splits a block between two chunks.
  EXPECT_EQ(chunk_sizes(50'000, 20'500), (std::vector<std::uint64_t>{20'500, 20'500, 9'000}));
}

TEST(ChunkNames, ThreeDigitsAtLeast) {
  EXPECT_EQ(chunk_name(0), "chunk_000.m4a");
  EXPECT_EQ(chunk_name(12), "chunk_012.m4a");
  EXPECT_EQ(chunk_name(1234), "chunk_1234.m4a");
}

TEST(StaleChunks, OnlyChunkAndPartialFilesGo) {
  TempDir dir;
  const char* doomed[] = {"chunk_000.m4a", "chunk_.m4a", "chunk_x.m4a", "a.partial", ".partial",
                          "chunk_000.m4a.partial"};
  const char* kept[] = {"notes.txt", "chunk_000.mp3", "mychunk_000.m4a", "a.m4a", "chunk", "partial"};
  for (const char* n : doomed) zelqo::test::write_file(dir / n, "x");
  for (const char* n : kept) zelqo::test::write_file(dir / n, "x");
  remove_stale_chunks(dir.path());
  for (const char* n : doomed) EXPECT_FALSE(fs::exists(dir / n)) << n;
  for (const char* n : kept) EXPECT_TRUE(fs::exists(dir / n)) << n;
  remove_stale_chunks(dir / "no-such-folder");  // ignored
}

// ---- mix_session on real files ----

class MixSession : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = zelqo_desktop_lib::platform::audio::make_audio_backend();
    backend_->startup();
  }
  void TearDown() override { backend_->shutdown(); }

  // One mic segment of n samples at offset 0.
  std::string one_segment(std::size_t n) {
    au::write_m4a(dir_ / "mic" / "000001.m4a", au::tone(n, 440, -25));
    return R"({"track":"mic","index":1,"file":"mic/000001.m4a","offset_ms":0,"duration_ms":1000,"sample_rate":48000,"frames":)" +
           std::to_string(n) + "}\n";
  }
  zelqo::Result<std::size_t, MixError> mix(const std::string& manifest, std::uint64_t limit = kChunkLimit,
                                            bool one_thread = false) {
    return mix_session(zelqo::Result<std::string, manifest::ManifestReadError>(manifest), dir_.path(), dir_ / "mixed",
                       *backend_, MixOptions{limit, one_thread});
  }
  std::vector<std::string> chunk_files() {
    std::vector<std::string> names;
    if (!fs::exists(dir_ / "mixed")) return names;
    for (const auto& e : fs::directory_iterator(dir_ / "mixed")) {
      const auto name = e.path().filename().string();
      if (e.is_regular_file() && (name.starts_with("chunk_") || name.ends_with(".partial"))) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  std::unique_ptr<zelqo_desktop_lib::platform::audio::AudioBackend> backend_;
};

// The two-hour limit, scaled down to one second so the files stay small: a recording of exactly
// the limit gives one chunk, 20 ms more gives a second one of 960 frames.
TEST_F(MixSession, ChunkLimitExactAndJustOver) {
  for (std::size_t n : {48'000u, 48'960u}) {
    SCOPED_TRACE(n);
    auto r = mix(one_segment(n), 48'000);
    ASSERT_TRUE(r.ok()) << r.error().detail;
    const std::size_t expect = n == 48'000 ? 1 : 2;
    EXPECT_EQ(*r, expect);
    std::vector<std::string> want = {"chunk_000.m4a"};
    if (expect == 2) want.push_back("chunk_001.m4a");
    EXPECT_EQ(chunk_files(), want);  // a second run also replaced the first run's files
    EXPECT_EQ(*backend_->count_frames(dir_ / "mixed" / "chunk_000.m4a"), 48'000u);
    if (expect == 2) EXPECT_EQ(*backend_->count_frames(dir_ / "mixed" / "chunk_001.m4a"), 960u);
  }
}

// A last chunk long enough for its check to decode in two halves at once: it passes with its
// exact length, and the files are those of the run that checks every chunk in turn.
TEST_F(MixSession, ALongLastChunkIsCheckedWholeInHalves) {
  const auto manifest = one_segment(1'100'000);
  std::string files[2];
  for (bool one_thread : {true, false}) {
    SCOPED_TRACE(one_thread ? "in turn" : "overlapped");
    auto r = mix(manifest, 600'000, one_thread);
    ASSERT_TRUE(r.ok()) << r.error().detail;
    EXPECT_EQ(*r, 2u);
    EXPECT_EQ(chunk_files(), (std::vector<std::string>{"chunk_000.m4a", "chunk_001.m4a"}));
    EXPECT_EQ(*backend_->count_frames(dir_ / "mixed" / "chunk_001.m4a"), 500'000u);
    files[one_thread] = zelqo::test::read_file(dir_ / "mixed" / "chunk_000.m4a") +
                        zelqo::test::read_file(dir_ / "mixed" / "chunk_001.m4a");
  }
  EXPECT_TRUE(files[0] == files[1]);
}

TEST_F(MixSession, StaleFilesOfAnEarlierRunAreRemoved) {
  zelqo::test::write_file(dir_ / "mixed" / "chunk_007.m4a", "old");
  zelqo::test::write_file(dir_ / "mixed" / "chunk_000.m4a.partial", "old");
  zelqo::test::write_file(dir_ / "mixed" / "keep.txt", "mine");
  auto r = mix(one_segment(4800));
  ASSERT_TRUE(r.ok()) << r.error().detail;
  EXPECT_EQ(chunk_files(), std::vector<std::string>{"chunk_000.m4a"});
  EXPECT_TRUE(fs::exists(dir_ / "mixed" / "keep.txt"));
}

TEST_F(MixSession, FailureCodes) {
  {
    SCOPED_TRACE("nothing usable");
    auto r = mix("not json\n");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().failure, MixFailure::NothingRecorded);
  }
  {
    SCOPED_TRACE("no segment opens");
    auto r = mix(R"({"track":"mic","index":1,"file":"mic/404.m4a","offset_ms":0,"duration_ms":1,"sample_rate":48000,"frames":1})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().failure, MixFailure::Unreadable);
  }
  {
    SCOPED_TRACE("opened but empty");
    au::write_m4a(dir_ / "mic" / "empty.m4a", {});
    auto r = mix(R"({"track":"mic","index":1,"file":"mic/empty.m4a","offset_ms":0,"duration_ms":1,"sample_rate":48000,"frames":1})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().failure, MixFailure::NothingRecorded);
  }
  {
    SCOPED_TRACE("output folder");
    const auto manifest = one_segment(4800);
    fs::remove_all(dir_ / "mixed");
    zelqo::test::write_file(dir_ / "mixed", "a file in the way");
    auto r = mix(manifest);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().failure, MixFailure::OutputFolder);
    EXPECT_EQ(shown_number(r.error().failure), -2);
    fs::remove(dir_ / "mixed");
  }
}

// The second chunk cannot be created: the first, already renamed, goes too.
TEST_F(MixSession, ChunkFailureLeavesNoChunkOrPartialFile) {
  const auto manifest = one_segment(100'000);
  zelqo::test::write_file(dir_ / "mixed" / "chunk_001.m4a.partial" / "blocker", "x");  // a folder in the way
  auto r = mix(manifest, 48'000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().failure, MixFailure::ChunkWrite);
  EXPECT_EQ(shown_number(r.error().failure), -4);
  EXPECT_NE(r.error().detail.find("chunk_001.m4a.partial"), std::string::npos) << r.error().detail;
  EXPECT_TRUE(chunk_files().empty());
}

// A chunk that fails after it was handed on (its final name taken by a folder, so the rename
// fails while the next chunk is already being encoded), or whose successor cannot be created:
// the same failure overlapped as one step after the other, and no chunk of the run is left.
TEST_F(MixSession, ChunkFailuresAreTheSameOverlappedOrInTurn) {
  const auto manifest = one_segment(230'000);  // five chunks of 48,000 frames
  const struct {
    const char* name;
    const char* blocked;  // a folder with a file in it at this name
    const char* detail;   // what the failure names
  } cases[] = {
      {"the first chunk cannot take its name", "chunk_000.m4a", "chunk_000.m4a: "},
      {"a middle chunk cannot take its name", "chunk_002.m4a", "chunk_002.m4a: "},
      {"the last chunk cannot take its name", "chunk_004.m4a", "chunk_004.m4a: "},
      {"a later chunk cannot be created", "chunk_003.m4a.partial", "cannot create chunk_003.m4a.partial: "},
  };
  for (const auto& c : cases) {
    for (bool one_thread : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (one_thread ? ", in turn" : ", overlapped"));
      fs::remove_all(dir_ / "mixed");
      zelqo::test::write_file(dir_ / "mixed" / c.blocked / "blocker", "x");
      auto r = mix(manifest, 48'000, one_thread);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().failure, MixFailure::ChunkWrite);
      EXPECT_TRUE(r.error().detail.starts_with(c.detail)) << r.error().detail;
      EXPECT_TRUE(chunk_files().empty());
    }
  }
  fs::remove_all(dir_ / "mixed");
  auto r = mix(manifest, 48'000);
  ASSERT_TRUE(r.ok()) << r.error().detail;
  EXPECT_EQ(*r, 5u);
}

}  // namespace

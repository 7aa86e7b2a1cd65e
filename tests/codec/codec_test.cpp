// The FFmpeg codec backend against real files: the 16-bit input contract, sample times, the
// bitrate ladder, exact frame counts, decoding, and what ffprobe sees.
#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include <gtest/gtest.h>

#include "codec/audio_helpers.h"
#include "platform/codec.h"
#include "platform/linux/ffmpeg/ffmpeg_backend.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace {

namespace codec = zelqo_desktop_lib::platform::audio;
namespace ff = zelqo_desktop_lib::platform::audio::ffmpeg;
using zelqo::test::TempDir;
using namespace zelqo::test::audio;

// ---- the 16-bit conversion ----

struct Pcm16Case {
  float in;
  std::int16_t out;
};

class Pcm16 : public ::testing::TestWithParam<Pcm16Case> {};

TEST_P(Pcm16, ClampsRoundsAwayFromZeroAndZeroesNaN) {
  EXPECT_EQ(codec::to_pcm16(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Cases, Pcm16,
                         ::testing::Values(Pcm16Case{1.5f, 32767}, Pcm16Case{-1.5f, -32767}, Pcm16Case{0.5f, 16384},
                                           Pcm16Case{-0.5f, -16384}, Pcm16Case{std::nanf(""), 0},
                                           Pcm16Case{-1.0f, -32767}, Pcm16Case{1.0f, 32767},
                                           Pcm16Case{std::numeric_limits<float>::infinity(), 32767},
                                           Pcm16Case{-std::numeric_limits<float>::infinity(), -32767},
                                           Pcm16Case{0.0f, 0}));

// The writer's block conversion gives to_pcm16's values: the table's, those just beside the
// rounding points, and a sweep over the whole range.
TEST(Pcm16, TheWritersBlockConversionGivesTheSameValues) {
  std::vector<float> in = {1.5f, -1.5f, 0.5f, -0.5f, std::nanf(""), -1.0f, 1.0f, 0.0f, -0.0f,
                           std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
  for (int k = -32767; k <= 32767; k += 7) {
    const float half = (static_cast<float>(k) + 0.5f) / 32767.0f;
    in.insert(in.end(), {half, std::nextafter(half, 0.0f), std::nextafter(half, 2.0f), -half});
  }
  for (int i = 0; i <= 200'000; ++i) in.push_back(-1.2f + 2.4f * static_cast<float>(i) / 200'000.0f);
  std::vector<float> out(in.size());
  ff::to_pcm16_scaled(in, out.data(), 1.0f / 32768.0f);
  for (std::size_t i = 0; i < in.size(); ++i)
    ASSERT_EQ(out[i], static_cast<float>(codec::to_pcm16(in[i])) / 32768.0f) << "at " << in[i];
}

// The writer feeds the encoder through that conversion: over-range and NaN input encode to the
// same bytes as their clamped and zero forms.
TEST(AacWriter, EncodesThroughThe16BitConversion) {
  TempDir dir;
  std::vector<float> loud = tone(9600, 440, 0.0), clamped = loud;
  for (auto& x : loud) x *= 1.8f;
  for (auto& x : clamped) x = std::clamp(x * 1.8f, -1.0f, 1.0f);
  std::vector<float> nans(9600, std::nanf("")), zeros(9600, 0.0f);
  write_m4a(dir / "loud.m4a", loud);
  write_m4a(dir / "clamped.m4a", clamped);
  write_m4a(dir / "nan.m4a", nans);
  write_m4a(dir / "zero.m4a", zeros);
  EXPECT_EQ(zelqo::test::read_file(dir / "loud.m4a"), zelqo::test::read_file(dir / "clamped.m4a"));
  EXPECT_EQ(zelqo::test::read_file(dir / "nan.m4a"), zelqo::test::read_file(dir / "zero.m4a"));
  EXPECT_NE(zelqo::test::read_file(dir / "loud.m4a"), zelqo::test::read_file(dir / "zero.m4a"));
}

// ---- sample times ----

TEST(AacWriter, SampleTimeAfter48000FramesIsOneSecond) {
  EXPECT_EQ(codec::sample_time_100ns(48000), 10'000'000);
  EXPECT_EQ(codec::sample_time_100ns(1), 208);  // remainder dropped
  TempDir dir;
  auto backend = codec::make_audio_backend();
  auto w = backend->open_writer(dir / "t.m4a");
  ASSERT_TRUE(w.ok()) << w.error();
  auto samples = tone(16000, 300, -20);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*w)->write(samples).ok());
  EXPECT_EQ((*w)->frames_written(), 48000u);
  EXPECT_EQ((*w)->next_sample_time(), 10'000'000);
  ASSERT_TRUE((*w)->write({}).ok());  // nothing happens for no samples
  EXPECT_EQ((*w)->frames_written(), 48000u);
  ASSERT_TRUE((*w)->finish().ok());
  EXPECT_FALSE((*w)->write(samples).ok());  // spent
}

// ---- the bitrate ladder ----

struct LadderCase {
  const char* name;
  std::uint32_t refused_below;  // attempts under this bitrate fail
  std::vector<std::uint32_t> first_tries;
  std::vector<std::uint32_t> second_tries;
  bool ok;
  std::uint32_t index_after;
};

class Ladder : public ::testing::TestWithParam<LadderCase> {};

TEST_P(Ladder, RemembersTheAcceptedBitrate) {
  const auto& c = GetParam();
  std::uint32_t remembered = 0;
  std::vector<std::uint32_t> tries;
  std::function<zelqo::Result<std::uint32_t, codec::CodecError>(std::uint32_t)> attempt =
      [&](std::uint32_t bps) -> zelqo::Result<std::uint32_t, codec::CodecError> {
    tries.push_back(bps);
    if (bps < c.refused_below) return zelqo::err(codec::CodecError("refused " + std::to_string(bps)));
    return bps;
  };
  auto first = codec::open_on_ladder<std::uint32_t>(remembered, attempt);
  EXPECT_EQ(tries, c.first_tries);
  tries.clear();
  auto second = codec::open_on_ladder<std::uint32_t>(remembered, attempt);
  EXPECT_EQ(tries, c.second_tries);
  EXPECT_EQ(first.ok(), c.ok);
  EXPECT_EQ(second.ok(), c.ok);
  EXPECT_EQ(remembered, c.index_after);
  if (!c.ok) EXPECT_EQ(first.error(), "refused 24000");  // the last attempt's error
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Ladder,
    ::testing::Values(LadderCase{"first_accepted", 0, {12000}, {12000}, true, 0},
                      LadderCase{"needs_16000", 16000, {12000, 16000}, {16000}, true, 1},
                      LadderCase{"needs_24000", 24000, {12000, 16000, 20000, 24000}, {24000}, true, 3},
                      LadderCase{"all_refused", 100000, {12000, 16000, 20000, 24000}, {12000, 16000, 20000, 24000},
                                 false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioBackend, FirstOpenIsAcceptedAt12000BytesPerSecondAndStaysThere) {
  TempDir dir;
  auto backend = codec::make_audio_backend();
  backend->startup();
  for (const char* name : {"a.m4a", "b.m4a"}) {
    auto w = backend->open_writer(dir / name);
    ASSERT_TRUE(w.ok()) << w.error();
    EXPECT_EQ((*w)->bytes_per_second(), 12000u);
    EXPECT_EQ(backend->bitrate_index(), 0u);
    ASSERT_TRUE((*w)->write(tone(96000, 440, -12)).ok());
    ASSERT_TRUE((*w)->finish().ok());
  }
  backend->shutdown();
  const double bit_rate = std::stod(probe(dir / "b.m4a", "stream=bit_rate"));
  EXPECT_NEAR(bit_rate, 96000.0, 12000.0);
}

TEST(AudioBackend, OpenFailureCarriesTheLibraryText) {
  TempDir dir;
  auto backend = codec::make_audio_backend();
  auto w = backend->open_writer(dir / "missing-folder" / "x.m4a");
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().find("No such file or directory"), std::string::npos) << w.error();
}

// ---- the file as other tools see it ----

TEST(AacWriter, FileIsAacLcMono48kInMpeg4WithProfileLevel0x29) {
  TempDir dir;
  // A chunk is written under ".partial": the container must not depend on the extension.
  const auto path = dir / "chunk_000.m4a.partial";
  write_m4a(path, tone(48000 * 2 + 17, 1000, -20));
  EXPECT_EQ(probe(path, "stream=codec_name"), "aac");
  EXPECT_EQ(probe(path, "stream=profile"), "LC");
  EXPECT_EQ(probe(path, "stream=sample_rate"), "48000");
  EXPECT_EQ(probe(path, "stream=channels"), "1");
  EXPECT_EQ(probe(path, "stream=duration_ts"), "96017");
  EXPECT_NE(probe(path, "format=format_name").find("m4a"), std::string::npos);
  const std::string bytes = zelqo::test::read_file(path);
  EXPECT_EQ(bytes.substr(8, 4), "M4A ");  // major brand
  const auto iods = bytes.find("iods");
  ASSERT_NE(iods, std::string::npos);
  // ... ObjectDescriptor: id/flags, then OD, scene, audio (0x29), visual, graphics profiles.
  EXPECT_NE(bytes.substr(iods, 40).find(std::string("\xff\xff\x29\xff\xff", 5)), std::string::npos);
  auto r = run("ffmpeg -nostdin -v error -i " + quoted(path) + " -f null -");
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

// ---- count_frames ----

// Both layouts: the chunks' (index at the end) and the segments' (fragments).
class CountFrames : public ::testing::TestWithParam<std::tuple<std::size_t, bool>> {};

TEST_P(CountFrames, CountsExactlyTheFramesWritten) {
  const auto [n, fragmented] = GetParam();
  TempDir dir;
  write_m4a(dir / "s.m4a", tone(n, 700, -18), 441, codec::WriterOptions{.fragmented = fragmented});
  auto backend = codec::make_audio_backend();
  auto counted = backend->count_frames(dir / "s.m4a");
  ASSERT_TRUE(counted.ok()) << counted.error();
  EXPECT_EQ(*counted, n);
}

INSTANTIATE_TEST_SUITE_P(Lengths, CountFrames,
                         ::testing::Combine(::testing::Values(1u, 1023u, 1024u, 1025u, 47999u, 48000u, 48001u,
                                                              250000u),
                                            ::testing::Bool()));

TEST(CountFrames, MissingFileIsAnErrorEmptyValidFileIsZero) {
  TempDir dir;
  auto backend = codec::make_audio_backend();
  auto missing = backend->count_frames(dir / "nope.m4a");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();

  write_m4a(dir / "empty.m4a", {});
  auto empty = backend->count_frames(dir / "empty.m4a");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(*empty, 0u);
}

TEST(CountFrames, UnfinishedOrForeignFilesAreErrors) {
  TempDir dir;
  auto backend = codec::make_audio_backend();
  {
    auto w = backend->open_writer(dir / "unfinished.m4a");
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->write(tone(48000, 440, -20)).ok());
    // released without finish: no trailer
  }
  zelqo::test::write_file(dir / "text.m4a", "this is not audio\n");
  write_m4a(dir / "good.m4a", tone(48000, 440, -20));
  std::string bytes = zelqo::test::read_file(dir / "good.m4a");
  zelqo::test::write_file(dir / "cut.m4a", bytes.substr(0, bytes.size() / 2));
  for (const char* name : {"unfinished.m4a", "text.m4a", "cut.m4a"}) {
    auto n = backend->count_frames(dir / name);
    EXPECT_TRUE(!n.ok() || *n == 0) << name << " counted " << (n.ok() ? *n : 0);
  }
}

// ---- count_frames_parallel: two halves decoded at once ----

// Below the split (one reader), at it, and past it; odd lengths put the cut and the end inside
// an encoder frame.
class CountInHalves : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CountInHalves, GivesTheOneReadersCount) {
  const std::size_t n = GetParam();
  TempDir dir;
  write_m4a(dir / "s.m4a", tone(n, 700, -18));
  auto backend = codec::make_audio_backend();
  auto one = backend->count_frames(dir / "s.m4a");
  auto halves = backend->count_frames_parallel(dir / "s.m4a");
  ASSERT_TRUE(one.ok()) << one.error();
  ASSERT_TRUE(halves.ok()) << halves.error();
  EXPECT_EQ(*one, n);
  EXPECT_EQ(*halves, *one);
  auto opened = ff::open_halves(dir / "s.m4a", 48'000);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->second != nullptr, n >= ff::kSplitMinFrames);
}

INSTANTIATE_TEST_SUITE_P(Lengths, CountInHalves,
                         ::testing::Values(1u, 1024u, 48'000u, 479'999u, 480'000u, 480'001u, 1'000'000u, 1'234'567u));

// The first half is the one reader's decode up to a cut near the middle; the second takes the
// rest to the end.
TEST(CountInHalves, HalvesMeetNearTheMiddle) {
  TempDir dir;
  const std::size_t n = 1'000'001;
  write_m4a(dir / "s.m4a", tone(n, 523, -12));
  const auto whole = decode_all(dir / "s.m4a");
  ASSERT_EQ(whole.size(), n);
  auto opened = ff::open_halves(dir / "s.m4a", 48'000);
  ASSERT_TRUE(opened.ok()) << opened.error();
  ASSERT_TRUE(opened->second);
  auto drain = [](codec::SegmentReader& r) {
    std::vector<float> out, buf(10'000);
    for (std::size_t k; (k = r.read(buf)) > 0;) out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(k));
    EXPECT_FALSE(r.failed());
    return out;
  };
  const auto first = drain(*opened->first);
  const auto second = drain(*opened->second);
  EXPECT_LE(first.size() > n / 2 ? first.size() - n / 2 : n / 2 - first.size(), 1024u);
  EXPECT_EQ(first.size() + second.size(), n);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), whole.begin()));
}

// One budget of reads for both halves: a file longer than it is cut off where one reader would
// be, not at twice that.
TEST(CountInHalves, BothHalvesDrawOnOneReadBudget) {
  TempDir dir;
  const std::size_t n = 30 * ff::kCountBatch;
  write_m4a(dir / "s.m4a", tone(n, 700, -18));
  std::vector<float> buf;
  for (std::uint32_t budget : {4u, 10u, 20u}) {
    SCOPED_TRACE(budget);
    auto one = ff::count_decoded(dir / "s.m4a", false, buf, budget);
    auto halves = ff::count_decoded(dir / "s.m4a", true, buf, budget);
    ASSERT_TRUE(one.ok() && halves.ok());
    EXPECT_EQ(*one, budget * ff::kCountBatch);
    EXPECT_LE(*halves, budget * ff::kCountBatch);
    EXPECT_GT(*halves, 0u);
  }
  // Each half ends on a short read: two reads more than the file's seconds are enough.
  auto halves = ff::count_decoded(dir / "s.m4a", true, buf, 32);
  ASSERT_TRUE(halves.ok());
  EXPECT_EQ(*halves, n);
}

// A fault in either half gives the one reader's verdict.
TEST(CountInHalves, DamageInEitherHalfGivesTheOneReadersVerdict) {
  TempDir dir;
  write_m4a(dir / "good.m4a", tone(1'000'000, 700, -18));
  const std::string bytes = zelqo::test::read_file(dir / "good.m4a");
  const std::size_t mdat = bytes.find("mdat");
  ASSERT_TRUE(mdat != std::string::npos && mdat >= 4);
  std::size_t box = 0;  // the media data box's size, big-endian before its type
  for (std::size_t i = mdat - 4; i < mdat; ++i) box = box << 8 | static_cast<unsigned char>(bytes[i]);
  ASSERT_LE(mdat - 4 + box, bytes.size());
  auto backend = codec::make_audio_backend();
  for (double at : {0.25, 0.75}) {
    SCOPED_TRACE(at);
    std::string damaged = bytes;
    const std::size_t from = mdat + static_cast<std::size_t>(at * static_cast<double>(box));
    for (std::size_t i = from; i < from + 4096; ++i) damaged[i] = static_cast<char>(0xff);
    zelqo::test::write_file(dir / "bad.m4a", damaged);
    auto one = backend->count_frames(dir / "bad.m4a");
    auto halves = backend->count_frames_parallel(dir / "bad.m4a");
    ASSERT_EQ(one.ok(), halves.ok()) << (one.ok() ? halves.error() : one.error());
    if (one.ok()) EXPECT_EQ(*one, *halves);
    else EXPECT_EQ(one.error(), halves.error());
  }
  EXPECT_FALSE(backend->count_frames_parallel(dir / "nope.m4a").ok());
}

// ---- SegmentReader ----

TEST(SegmentReader, ReturnsFewerAtTheEndThenZeroForever) {
  TempDir dir;
  write_m4a(dir / "mic" / "000001.m4a", tone(10000, 440, -20));
  auto r = codec::open_segment_reader(dir.path(), "mic/000001.m4a", 48000.0);
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<float> buf(8000);
  EXPECT_EQ((*r)->read(buf), 8000u);
  EXPECT_EQ((*r)->read(buf), 2000u);
  EXPECT_EQ((*r)->read(buf), 0u);
  EXPECT_EQ((*r)->read(buf), 0u);
  EXPECT_FALSE((*r)->failed());
}

class SegmentLayout : public ::testing::TestWithParam<bool> {};

TEST_P(SegmentLayout, DropsThePrimingSoSamplesKeepTheirPlace) {
  TempDir dir;
  // 0.1 s of silence, then a tone: the onset must decode at sample 4800, not 1024 later.
  std::vector<float> s(4800, 0.0f);
  auto t = tone(43200 + 48000 * 2, 1000, -10);
  s.insert(s.end(), t.begin(), t.end());
  write_m4a(dir / "onset.m4a", s, 4800, codec::WriterOptions{.fragmented = GetParam()});
  auto d = decode_all(dir / "onset.m4a");
  ASSERT_EQ(d.size(), s.size());
  EXPECT_LT(rms_db(std::span<const float>(d).subspan(0, 4000)), -50.0);
  EXPECT_NEAR(rms_db(std::span<const float>(d).subspan(4900, 4800)), -10.0, 0.5);
  // Aligned with the source: the difference is far below the signal.
  std::vector<float> diff(d.size());
  for (std::size_t i = 0; i < d.size(); ++i) diff[i] = d[i] - s[i];
  EXPECT_LT(rms_db(std::span<const float>(diff).subspan(9600)), -30.0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, SegmentLayout, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "fragmented" : "plain"); });

TEST(SegmentReader, ConvertsToTheRequestedRate) {
  TempDir dir;
  write_m4a(dir / "s.m4a", tone(48000, 440, -20));
  auto d = decode_all(dir / "s.m4a", 44100.0);
  EXPECT_NEAR(static_cast<double>(d.size()), 44100.0, 64.0);
  EXPECT_NEAR(rms_db(std::span<const float>(d).subspan(4410, 35280)), -20.0, 0.5);
}

TEST(SegmentReader, OpenFailures) {
  TempDir dir;
  EXPECT_FALSE(codec::open_segment_reader(dir.path(), "mic/000009.m4a", 48000.0).ok());
  write_m4a(dir / "s.m4a", tone(4800, 440, -20));
  EXPECT_FALSE(codec::open_segment_reader(dir.path(), "s.m4a", 0.0).ok());
  EXPECT_FALSE(codec::open_segment_reader(dir.path(), "s.m4a", std::nan("")).ok());
  EXPECT_TRUE(codec::open_segment_reader(dir.path(), "s.m4a", 47999.6).ok());
}

// ---- fragmented files: what a cut leaves decodes ----

const codec::WriterOptions kSegment{.fragmented = true, .offset_ms = 12'345};

// The top-level boxes of an MPEG-4 file, in order.
struct Box {
  std::string type;
  std::size_t begin = 0, end = 0;
};

std::vector<Box> boxes_of(const std::string& bytes) {
  std::vector<Box> out;
  for (std::size_t at = 0; at + 8 <= bytes.size();) {
    std::size_t size = 0;
    for (std::size_t i = at; i < at + 4; ++i) size = size << 8 | static_cast<unsigned char>(bytes[i]);
    if (size < 8) break;
    out.push_back(Box{bytes.substr(at + 4, 4), at, at + size});
    at += size;
  }
  return out;
}

// A fragment closes once it holds a second: 47 encoder frames, the first of them priming in
// the first fragment.
constexpr std::uint64_t kFragmentFrames = 47 * 1024;
constexpr std::uint64_t kFirstFragmentFrames = kFragmentFrames - 1024;

TEST(FragmentedFile, OtherToolsReadItAndItsTimelineOffset) {
  TempDir dir;
  const std::size_t n = 3 * 48000 + 17;
  write_m4a(dir / "mic" / "000001.m4a", speech_like(n), 480, kSegment);
  const auto path = dir / "mic" / "000001.m4a";
  EXPECT_EQ(probe(path, "stream=codec_name"), "aac");
  EXPECT_EQ(probe(path, "stream=profile"), "LC");
  EXPECT_EQ(probe(path, "stream=sample_rate"), "48000");
  EXPECT_EQ(probe(path, "stream=channels"), "1");
  EXPECT_EQ(probe(path, std::string("format_tags=") + ff::kOffsetTag), "12345");
  auto r = run("ffmpeg -nostdin -v error -i " + quoted(path) + " -f null -");
  EXPECT_EQ(r.exit_code, 0) << r.output;

  auto offset = codec::read_offset_ms(path);
  ASSERT_TRUE(offset.ok()) << offset.error();
  EXPECT_EQ(*offset, 12'345);
  EXPECT_EQ(decode_all(path).size(), n);
  // An index first, then a fragment a second.
  const auto boxes = boxes_of(zelqo::test::read_file(path));
  ASSERT_GE(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].type, "ftyp");
  EXPECT_EQ(boxes[1].type, "moov");
  EXPECT_EQ(std::count_if(boxes.begin(), boxes.end(), [](const Box& b) { return b.type == "moof"; }), 4);

  // A file without the tag (older versions, the chunks) has no offset to give.
  write_m4a(dir / "plain.m4a", speech_like(48000));
  EXPECT_FALSE(codec::read_offset_ms(dir / "plain.m4a").ok());
  EXPECT_FALSE(codec::read_offset_ms(dir / "missing.m4a").ok());
}

// Cut anywhere, the file decodes every whole fragment before the cut, exactly as the whole file
// decodes them; a cut inside the index leaves nothing that decodes.
TEST(FragmentedFile, ACutFileDecodesUpToItsLastWholeFragment) {
  TempDir dir;
  const std::size_t n = 30 * 48000;
  write_m4a(dir / "whole.m4a", speech_like(n), 480, kSegment);
  const std::string bytes = zelqo::test::read_file(dir / "whole.m4a");
  const auto whole = decode_all(dir / "whole.m4a");
  ASSERT_EQ(whole.size(), n);
  const auto boxes = boxes_of(bytes);
  std::vector<std::size_t> cuts;
  for (double f : {0.01, 0.1, 0.33, 0.5, 0.61, 0.9, 0.999}) cuts.push_back(static_cast<std::size_t>(f * bytes.size()));
  for (const auto& b : boxes)
    if (b.type == "moof" && cuts.size() < 14) cuts.insert(cuts.end(), {b.begin, b.begin + 1, b.begin + 40});
  auto backend = codec::make_audio_backend();
  for (std::size_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(bytes.size()));
    zelqo::test::write_file(dir / "cut.m4a", bytes.substr(0, cut));
    std::uint64_t fragments = 0;  // whole before the cut
    for (const auto& b : boxes) fragments += b.type == "mdat" && b.end <= cut;
    auto counted = backend->count_frames(dir / "cut.m4a");
    if (fragments == 0) {
      EXPECT_TRUE(!counted.ok() || *counted < kFirstFragmentFrames);
      continue;
    }
    ASSERT_TRUE(counted.ok()) << counted.error();
    EXPECT_GE(*counted, std::min<std::uint64_t>(kFirstFragmentFrames + (fragments - 1) * kFragmentFrames, n));
    EXPECT_LE(*counted, (fragments + 1) * kFragmentFrames);
    const auto decoded = decode_all(dir / "cut.m4a");
    ASSERT_EQ(decoded.size(), *counted);
    EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), whole.begin()));
    auto offset = codec::read_offset_ms(dir / "cut.m4a");
    ASSERT_TRUE(offset.ok()) << offset.error();
    EXPECT_EQ(*offset, 12'345);
  }
}

// A writer that never finishes (its process killed) has handed every closed fragment to the
// system: the file holds all but the last second.
TEST(FragmentedFile, EachFragmentReachesTheFileAsItCloses) {
  TempDir dir;
  auto backend = codec::make_audio_backend();
  auto w = backend->open_writer(dir / "s.m4a", kSegment);
  ASSERT_TRUE(w.ok()) << w.error();
  const auto sound = speech_like(10 * 48000);
  for (std::size_t i = 0; i < sound.size(); i += 480) {
    ASSERT_TRUE((*w)->write(std::span<const float>(sound).subspan(i, 480)).ok());
    if (i + 480 == 24'000) EXPECT_FALSE((*w)->audio_in_file()) << "half a second is no fragment yet";
  }
  EXPECT_TRUE((*w)->audio_in_file());
  zelqo::test::write_file(dir / "left.m4a", zelqo::test::read_file(dir / "s.m4a"));
  auto counted = backend->count_frames(dir / "left.m4a");
  ASSERT_TRUE(counted.ok()) << counted.error();
  EXPECT_GE(*counted, sound.size() - 2 * kFragmentFrames);
  w->reset();  // released unfinished
  EXPECT_GE(backend->count_frames(dir / "s.m4a").value_or(0), *counted);
}

// On a disk that fills, the write that finds no room fails within about a second of audio, and
// the file keeps what fitted, finished or not.
TEST(FragmentedFile, AFullDiskShowsWithinASecondAndTheFileKeepsWhatFitted) {
  TempDir dir;
  zelqo::test::SmallDisk disk(dir / "small", "1m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.error();
  constexpr std::size_t kLeft = 64 * 1024;  // about five seconds
  ASSERT_TRUE(disk.fill(kLeft));
  auto backend = codec::make_audio_backend();
  auto w = backend->open_writer(dir / "small" / "s.m4a", kSegment);
  ASSERT_TRUE(w.ok()) << w.error();
  const auto sound = speech_like(60 * 48000);
  std::uint64_t failed_at = 0;
  for (std::size_t i = 0; i < sound.size() && failed_at == 0; i += 480)
    if (!(*w)->write(std::span<const float>(sound).subspan(i, 480)).ok()) failed_at = i + 480;
  ASSERT_GT(failed_at, 0u) << "the disk never filled";
  EXPECT_FALSE((*w)->finish().ok());
  auto kept = backend->count_frames(dir / "small" / "s.m4a");
  ASSERT_TRUE(kept.ok()) << kept.error();
  const double bytes_per_frame = (*w)->bytes_per_second() / 48000.0;
  EXPECT_GE(static_cast<double>(*kept), static_cast<double>(kLeft) / bytes_per_frame - 2.0 * kFragmentFrames);
  EXPECT_LE(failed_at, *kept + 2 * kFragmentFrames) << "the failure was seen late";
}

// ---- downmix ----

TEST(Downmix, SumsCompleteFramesTimesTheFactor) {
  std::vector<float> out;
  const float stereo[] = {0.5f, 0.25f, -1.0f, 1.0f, 0.75f};  // the last value fills no frame
  codec::downmix_to_mono(stereo, 2, 0.5f, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0], 0.375f);
  EXPECT_FLOAT_EQ(out[1], 0.0f);

  out.clear();
  const float mono[] = {-0.0f, 0.3f};
  codec::downmix_to_mono(mono, 1, 1.0f, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(std::signbit(out[0]));  // the sum starts from -0.0
  EXPECT_FLOAT_EQ(out[1], 0.3f);

  out.assign(1, 9.0f);
  codec::downmix_to_mono(stereo, 0, 1.0f, out);
  EXPECT_EQ(out.size(), 1u);  // appends, and nothing for no channels
}

}  // namespace

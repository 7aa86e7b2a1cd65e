// Segments the manifest lacks (a killed recording's open one, one whose line a full disk
// refused) are listed before mixing, at the offsets their own files carry, in the writers' line
// format; what cannot be placed or does not decode stays out.
#include <gtest/gtest.h>

#include <optional>

#include "capture/manifest.h"
#include "codec/audio_helpers.h"
#include "dsp/unlisted.h"
#include "support/temp_dir.h"

namespace {

using namespace zelqo_desktop_lib;
namespace au = zelqo::test::audio;
namespace codec = zelqo_desktop_lib::platform::audio;
namespace fs = std::filesystem;

struct SegmentFile {
  enum Kind { Tagged, Untagged, NotAudio };
  std::string file;
  Kind kind = Tagged;
  std::int64_t offset_ms = 0;
  std::size_t frames = 48'000;
};

// The line the track writer writes for the file.
std::string line_of(const SegmentFile& s) {
  const auto slash = s.file.find('/');
  const std::uint64_t index = std::stoull(s.file.substr(slash + 1, 6));
  return capture::segment_record_line(capture::SegmentRecord{s.file.substr(0, slash), index, s.file,
                                                             static_cast<double>(s.offset_ms) / 1000.0, s.frames});
}

struct Case {
  const char* name;
  std::vector<SegmentFile> files;
  std::vector<std::size_t> in_manifest;  // files whose lines the manifest holds
  std::optional<std::string> tail;       // bytes after those lines; none: no manifest at all
  std::vector<std::size_t> added;        // files whose lines are to be added, in order
};

const SegmentFile kMic1{"mic/000001.m4a", SegmentFile::Tagged, 0, 96'000};
const SegmentFile kMic2{"mic/000002.m4a", SegmentFile::Tagged, 2'000, 50'000};
const SegmentFile kMic3{"mic/000003.m4a", SegmentFile::Tagged, 3'042, 20'000};
const SegmentFile kSystem1{"system/000001.m4a", SegmentFile::Tagged, 517, 72'000};

class UnlistedSegments : public ::testing::TestWithParam<Case> {};

TEST_P(UnlistedSegments, AreListedWhereTheirFilesSay) {
  const Case& c = GetParam();
  zelqo::test::TempDir dir;
  std::uint32_t seed = 1;
  for (const auto& f : c.files) {
    const fs::path path = dir / f.file;
    if (f.kind == SegmentFile::NotAudio) {
      zelqo::test::write_file(path, "not audio");
      continue;
    }
    const codec::WriterOptions layout =
        f.kind == SegmentFile::Tagged ? codec::WriterOptions{.fragmented = true, .offset_ms = f.offset_ms}
                                      : codec::WriterOptions{};
    au::write_m4a(path, au::speech_like(f.frames, ++seed), 4800, layout);
  }
  std::string before;
  for (std::size_t i : c.in_manifest) before += line_of(c.files[i]);
  if (c.tail) {
    before += *c.tail;
    zelqo::test::write_file(dir / "segments.jsonl", before);
  }
  std::string added;
  for (std::size_t i : c.added) added += line_of(c.files[i]);
  if (!added.empty() && !before.empty() && before.back() != '\n') added = "\n" + added;

  auto backend = codec::make_audio_backend();
  auto text = dsp::manifest::read_manifest_file(dir / "segments.jsonl");
  const bool readable = text.ok() || text.error().kind == dsp::manifest::ReadFailure::Missing;
  EXPECT_EQ(dsp::manifest::list_unlisted_segments(dir.path(), text, *backend), c.added.size());
  if (!readable) {
    EXPECT_FALSE(text.ok()) << "an unreadable manifest is left alone";
    EXPECT_EQ(zelqo::test::read_file(dir / "segments.jsonl"), before);
    return;
  }
  if (c.added.empty() && !c.tail) {
    EXPECT_FALSE(text.ok());
    EXPECT_FALSE(fs::exists(dir / "segments.jsonl"));
    return;
  }
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), before + added);
  EXPECT_EQ(zelqo::test::read_file(dir / "segments.jsonl"), before + added) << "kept for the next run";
  // Every file that is to be mixed is read from the manifest.
  auto tracks = dsp::manifest::read_manifest(text.value());
  std::size_t records = 0;
  if (tracks.ok())
    for (const auto& t : tracks.value()) records += t.records.size();
  EXPECT_EQ(records, c.in_manifest.size() + c.added.size());
  // A second run finds nothing more.
  EXPECT_EQ(dsp::manifest::list_unlisted_segments(dir.path(), text, *backend), 0u);
  EXPECT_EQ(zelqo::test::read_file(dir / "segments.jsonl"), before + added);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnlistedSegments,
    ::testing::Values(
        Case{"the_open_one_after_the_last_listed", {kMic1, kMic2, kSystem1}, {0, 2}, "", {1}},
        Case{"one_whose_line_the_full_disk_refused", {kMic1, kMic2, kMic3}, {0, 2}, "", {1}},
        Case{"a_track_never_listed", {kMic1, kSystem1}, {0}, "", {1}},
        Case{"after_a_line_the_kill_cut_short", {kMic1, kMic2}, {0}, R"({"track":"mic","index":2,"fi)", {1}},
        Case{"a_line_the_reader_skips", {kMic1, kMic2}, {0}, R"({"track":"mic","index":2,"frames":0})" "\n", {1}},
        Case{"without_a_manifest", {kMic1, kSystem1}, {}, std::nullopt, {0, 1}},
        Case{"what_cannot_be_placed",
             {kMic1,
              {"mic/000002.m4a", SegmentFile::Untagged, 0, 48'000},  // an older version's
              {"mic/000003.m4a", SegmentFile::NotAudio},
              {"mic/000004.m4a", SegmentFile::Tagged, 5'000, 0},  // nothing in it
              {"mic/notes.m4a", SegmentFile::Tagged, 6'000, 48'000},
              {"attachments/000001.m4a", SegmentFile::Tagged, 7'000, 48'000}},
             {0},
             "",
             {}},
        Case{"nothing_recorded", {{"mic/000001.m4a", SegmentFile::NotAudio}}, {}, std::nullopt, {}},
        Case{"an_unreadable_manifest", {kMic1, kMic2}, {0}, "\xff\xfe\n", {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The manifest reader: which lines survive, duplicates, ordering, read errors.
#include <gtest/gtest.h>

#include "dsp/manifest.h"
#include "support/temp_dir.h"

namespace {

using namespace zelqo_desktop_lib::dsp;
using namespace zelqo_desktop_lib::dsp::manifest;
using zelqo::test::TempDir;

// Builds one object-form manifest line. The defaults describe a valid 30 s segment at 48 kHz (30 ×
// 48000 = 1,440,000 frames), and each Lines case overrides one field to test one rule.
std::string line(const std::string& file = "mic/000001.m4a", const std::string& rate = "48000",
                 const std::string& frames = "1440000", const std::string& offset = "0") {
  // The arguments are spliced in without quoting or escaping. This lets a case pass number text
  // such as "44100.5" or a value beyond int64, and a file like "mic\\\\000001.m4a" in source
  // becomes a JSON escape that decodes to a single backslash.
  return R"({"track":"mic","index":1,"file":")" + file + R"(","offset_ms":)" + offset +
         R"(,"duration_ms":30000,"sample_rate":)" + rate + R"(,"frames":)" + frames + "}";
}

struct LineCase {
  const char* name;
  std::string text;
  // True means the read yields exactly one track holding one record.
  bool kept;
};

class Lines : public ::testing::TestWithParam<LineCase> {};

// Each case feeds a single line to read_manifest, so a rejected line leaves no records at all. The
// read then fails with NothingRecorded rather than with a separate parse failure.
TEST_P(Lines, KeptOnlyWhenWellFormedAndSafe) {
  auto tracks = read_manifest(GetParam().text);
  if (GetParam().kept) {
    ASSERT_TRUE(tracks.ok());
    ASSERT_EQ(tracks->size(), 1u);
    EXPECT_EQ((*tracks)[0].records.size(), 1u);
  } else {
    ASSERT_FALSE(tracks.ok());
    EXPECT_EQ(tracks.error().failure, MixFailure::NothingRecorded);
  }
}

// The boundaries run as follows: rates 1000 and 768000 are kept, while 999 and 768001 are not. A
// fractional rate is kept but fractional frames are not. Offsets of -1 or 2^63 are dropped. A name
// that merely starts with ".." is kept, but any path that climbs out, is absolute, has a drive
// prefix or uses a backslash is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, Lines,
    ::testing::Values(
        LineCase{"writer_line", line() + "\n", true},
        LineCase{"parent_escape", line("../x.m4a"), false},
        LineCase{"inner_parent", line("mic/../../x.m4a"), false},
        LineCase{"dotdot_prefix_name", line("mic/..x.m4a"), true},
        LineCase{"absolute", line("/etc/passwd"), false},
        LineCase{"drive_prefix", line("C:x"), false},
        LineCase{"lower_drive_prefix", line("c:x"), false},
        LineCase{"backslash", line("mic\\\\000001.m4a"), false},
        LineCase{"empty_file", line(""), false},
        LineCase{"rate_999", line("mic/000001.m4a", "999"), false},
        LineCase{"rate_1000", line("mic/000001.m4a", "1000"), true},
        LineCase{"rate_768000", line("mic/000001.m4a", "768000"), true},
        LineCase{"rate_768001", line("mic/000001.m4a", "768001"), false},
        LineCase{"rate_fraction", line("mic/000001.m4a", "44100.5"), true},
        LineCase{"frames_0", line("mic/000001.m4a", "48000", "0"), false},
        LineCase{"frames_fraction", line("mic/000001.m4a", "48000", "10.5"), false},
        LineCase{"offset_minus_1", line("mic/000001.m4a", "48000", "1", "-1"), false},
        LineCase{"offset_beyond_i64", line("mic/000001.m4a", "48000", "1", "9223372036854775808"), false},
        LineCase{"crlf", line() + "\r\n", true},
        LineCase{"spaces_around", "  " + line() + "\t ", true},
        LineCase{"other_keys_ignored", R"({"x":[1,{"a":2}],"frames":5,"sample_rate":48000,"duration_ms":0,)"
                                       R"("offset_ms":3,"file":"mic/1.m4a","index":-4,"track":"mic"})",
                 true},
        LineCase{"array_form", R"(["mic",1,"mic/000001.m4a",0,30000,48000,1440000])", true},
        LineCase{"array_short", R"(["mic",1,"mic/000001.m4a",0,30000,48000])", false},
        LineCase{"array_long", R"(["mic",1,"mic/000001.m4a",0,30000,48000,1440000,1])", false},
        LineCase{"missing_key", R"({"track":"mic","index":1,"file":"mic/1.m4a","offset_ms":0,"duration_ms":1,"sample_rate":48000})",
                 false},
        LineCase{"repeated_key", R"({"track":"mic","track":"sys","index":1,"file":"mic/1.m4a","offset_ms":0,)"
                                 R"("duration_ms":1,"sample_rate":48000,"frames":1})",
                 false},
        LineCase{"index_as_text", R"({"track":"mic","index":"1","file":"mic/1.m4a","offset_ms":0,)"
                                  R"("duration_ms":1,"sample_rate":48000,"frames":1})",
                 false},
        LineCase{"null_value", R"({"track":null,"index":1,"file":"mic/1.m4a","offset_ms":0,)"
                               R"("duration_ms":1,"sample_rate":48000,"frames":1})",
                 false},
        LineCase{"empty_track", R"({"track":"","index":1,"file":"mic/1.m4a","offset_ms":0,)"
                                R"("duration_ms":1,"sample_rate":48000,"frames":1})",
                 false},
        LineCase{"two_values", line() + " " + line(), false},
        LineCase{"syntax", line().substr(0, 40), false},
        LineCase{"blank_lines_only", "\n\n\r\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The mic lines arrive as index 3, 1, 5, then 3 again, with a garbage line skipped. The second
// index 3 replaces the first, bringing offset 30000. Sorting by offset then index gives 1 (0 ms),
// 5 (0 ms), 3 (30000 ms). Track names sort by bytes, so "Zoom" precedes "mic".
TEST(Manifest, LaterDuplicateReplacesInPlaceAndTracksSortByNameThenTimeline) {
  const std::string text =
      R"({"track":"system","index":1,"file":"system/000001.m4a","offset_ms":0,"duration_ms":30000,"sample_rate":48000,"frames":1440000})"
      "\n"
      R"({"track":"mic","index":3,"file":"mic/000003.m4a","offset_ms":60000,"duration_ms":30000,"sample_rate":48000,"frames":1440000})"
      "\n"
      R"({"track":"mic","index":1,"file":"mic/000001.m4a","offset_ms":0,"duration_ms":30000,"sample_rate":48000,"frames":1440000})"
      "\n"
      R"({"track":"mic","index":5,"file":"mic/000005.m4a","offset_ms":0,"duration_ms":1,"sample_rate":48000,"frames":1})"
      "\n"
      "garbage\n"
      R"({"track":"mic","index":3,"file":"mic/000003b.m4a","offset_ms":30000,"duration_ms":29000,"sample_rate":44100,"frames":7})"
      "\n"
      R"({"track":"Zoom","index":1,"file":"Zoom/000001.m4a","offset_ms":0,"duration_ms":1,"sample_rate":48000,"frames":1})"
      "\n";
  auto tracks = read_manifest(text);
  ASSERT_TRUE(tracks.ok());
  ASSERT_EQ(tracks->size(), 3u);
  EXPECT_EQ((*tracks)[0].track, "Zoom");  // byte order: upper case first
  EXPECT_EQ((*tracks)[1].track, "mic");
  EXPECT_EQ((*tracks)[2].track, "system");
  const auto& mic = (*tracks)[1].records;
  ASSERT_EQ(mic.size(), 3u);
  // offset 0: index 1 before 5; then the replaced index 3 with the later line's values.
  EXPECT_EQ(mic[0].index, 1);
  EXPECT_EQ(mic[1].index, 5);
  EXPECT_EQ(mic[2].index, 3);
  EXPECT_EQ(mic[2].file, "mic/000003b.m4a");
  EXPECT_EQ(mic[2].offset_ms, 30000);
  // The sample rate is held as a double, which is why fractional rates survive reading.
  EXPECT_EQ(mic[2].sample_rate, 44100.0);
  EXPECT_EQ(mic[2].frames, 7);
}

// read_manifest_file returns the raw text or a read error, and tracks_from maps that to tracks or
// a MixFailure. A missing file counts as NothingRecorded, while unreadable content or a folder in
// its place counts as Unreadable.
TEST(Manifest, ReadOutcomes) {
  TempDir dir;
  auto missing = tracks_from(read_manifest_file(dir / "segments.jsonl"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().failure, MixFailure::NothingRecorded);

  // The second line's bytes make the whole file Unreadable, even though the first line alone is
  // valid.
  zelqo::test::write_file(dir / "bad" / "segments.jsonl", line() + "\n\xff\xfe\n");
  auto invalid = tracks_from(read_manifest_file(dir / "bad" / "segments.jsonl"));
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().failure, MixFailure::Unreadable);

  // A directory at the manifest path cannot be read as a file, so it is reported as Unreadable,
  // not as missing.
  std::filesystem::create_directories(dir / "dir" / "segments.jsonl");
  auto folder = tracks_from(read_manifest_file(dir / "dir" / "segments.jsonl"));
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().failure, MixFailure::Unreadable);

  // Unlike the invalid bytes above, the leading mark does not fail the whole read. Only the line
  // that carries it is lost, so the result still succeeds with one record.
  zelqo::test::write_file(dir / "good" / "segments.jsonl", "\xef\xbb\xbf" + line() + "\n" + line("mic/2.m4a") + "\n");
  auto good = tracks_from(read_manifest_file(dir / "good" / "segments.jsonl"));
  ASSERT_TRUE(good.ok());
  ASSERT_EQ((*good)[0].records.size(), 1u);  // the first line's byte-order mark makes it unparsable
  EXPECT_EQ((*good)[0].records[0].file, "mic/2.m4a");
}

}  // namespace

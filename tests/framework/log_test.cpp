/*
 * Exercises the zelqo::log facility in a temporary folder: init takes Settings (the folder and,
 * optionally, max_bytes), lines are written through info, warn, error and debug, and TearDown
 * calls shutdown so each test starts a fresh init. The checks cover the
 * "[date][time][target][LEVEL] message" line format, UTC stamps, rotation to a time-stamped name
 * before a write would pass the limit, keeping five rotated files, escaping of control characters,
 * modes 0700 and 0600, and refusing to write through a link, into a pipe or into another account's
 * folder.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "framework_core/log.h"
#include "support/other_account.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using zelqo::test::read_file;
using zelqo::test::TempDir;
using zelqo::test::write_file;

namespace {

// Sorting makes the result independent of the directory iteration order.
std::vector<std::string> rotated_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) {
    auto n = e.path().filename().string();
    if (n != "Zelqo.log") out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class LogFacility : public ::testing::Test {
 protected:
  // Shutting down after each test lets the next init start with no file held open.
  void TearDown() override { zelqo::log::shutdown(); }
  TempDir tmp;
  // The folder sits two levels under the temporary root and does not exist until init or
  // write_file makes it.
  fs::path dir() const { return tmp.path() / "ai.hollarn.desktop" / "logs"; }
};

}  // namespace

TEST_F(LogFacility, CreatesTheFolderAndWritesTheLineFormat) {
  zelqo::log::init({dir()});
  zelqo::log::info("zelqo_desktop_lib::recorder", "recorder: started");
  zelqo::log::warn("zelqo_desktop_lib::security", "blocked a link with the file scheme");
  // The regex must match the whole file as exactly two lines, so a kept debug line would fail it.
  zelqo::log::debug("zelqo_desktop_lib::recorder", "not kept");
  std::string text = read_file(dir() / "Zelqo.log");
  std::regex line(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[zelqo_desktop_lib::recorder\]\[INFO\] recorder: started\n)"
                  R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[zelqo_desktop_lib::security\]\[WARN\] blocked a link with the file scheme\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(LogFacility, StampsAreUtcWhateverTheTimeZone) {
  // With this zone, local time is 14 hours ahead of UTC, so stamps taken in local time would
  // usually carry a different date and hour than the expected ones.
  setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: the local date differs from UTC most of the day
  tzset();
  zelqo::log::init({dir()});
  std::time_t before = std::time(nullptr);
  zelqo::log::error("t", "x");
  std::time_t after = std::time(nullptr);
  unsetenv("TZ");
  tzset();
  std::string text = read_file(dir() / "Zelqo.log");
  auto stamp = [](std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "[%Y-%m-%d][%H:%M:%S]", &tm);
    return std::string(buf);
  };
  // The stamp is checked against the second before the call and the second after it, which covers
  // the clock ticking over during the write.
  EXPECT_TRUE(text.rfind(stamp(before), 0) == 0 || text.rfind(stamp(after), 0) == 0) << text;
}

TEST_F(LogFacility, AWriteThatWouldPassTheLimitRotatesFirst) {
  // The line written below is 34 bytes; the file may reach the limit exactly but not pass it.
  const std::string line_msg = "0123456789";
  // The prefix string is 32 bytes, so line_len is 32 + 10 + 1 = 43 and the file is pre-filled to
  // 1,999,957 bytes; the line then brings it to exactly 2,000,000.
  const std::size_t line_len = std::string("[2026-12-14][13:05:09][t][INFO] ").size() + line_msg.size() + 1;
  write_file(dir() / "Zelqo.log", std::string(2'000'000 - line_len, 'a'));
  zelqo::log::init({dir()});
  zelqo::log::info("t", line_msg);
  // A file that reaches the limit exactly is not rotated.
  EXPECT_EQ(fs::file_size(dir() / "Zelqo.log"), 2'000'000u);
  EXPECT_TRUE(rotated_files(dir()).empty());
  // This write would pass the limit, so the full file is renamed first and "next" goes into a
  // fresh Zelqo.log.
  zelqo::log::info("t", "next");
  auto rotated = rotated_files(dir());
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_TRUE(std::regex_match(rotated[0], std::regex(R"(Zelqo_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.log)"))) << rotated[0];
  EXPECT_EQ(fs::file_size(dir() / rotated[0]), 2'000'000u);
  EXPECT_NE(read_file(dir() / "Zelqo.log").find("] next\n"), std::string::npos);
}

// A file already at the limit when init runs is rotated at once, leaving an empty current file.
TEST_F(LogFacility, AnOversizedFileIsRotatedAtStart) {
  write_file(dir() / "Zelqo.log", std::string(2'000'000, 'a'));
  zelqo::log::init({dir()});
  EXPECT_EQ(rotated_files(dir()).size(), 1u);
  EXPECT_EQ(fs::file_size(dir() / "Zelqo.log"), 0u);
}

TEST_F(LogFacility, SevenRotationsKeepFiveTimeStampedFiles) {
  zelqo::log::Settings s{dir()};
  s.max_bytes = 200;  // a small limit, same rule
  zelqo::log::init(s);
  const std::string msg(150, 'x');
  // Each line is 32 bytes of prefix + 151 of message + a newline = 184 bytes, under 200; two lines
  // cannot fit, so every write after the first rotates, giving 7 rotations from 8 writes.
  for (int i = 0; i < 8; ++i) zelqo::log::info("t", msg + std::to_string(i));  // 7 rotations
  auto rotated = rotated_files(dir());
  ASSERT_EQ(rotated.size(), 5u);
  // Names taken within one second get ".bak" rather than overwriting each other.
  for (const auto& n : rotated)
    EXPECT_TRUE(std::regex_match(n, std::regex(R"(Zelqo_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.log(\.bak)*)"))) << n;
  // The newest stay: lines 2..6 are in the rotated files, line 7 in the current one.
  std::string all;
  for (const auto& n : rotated) all += read_file(dir() / n);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(all.find(msg + std::to_string(i) + "\n"), std::string::npos) << i;
  for (int i = 2; i < 7; ++i) EXPECT_NE(all.find(msg + std::to_string(i) + "\n"), std::string::npos) << i;
  EXPECT_NE(read_file(dir() / "Zelqo.log").find(msg + "7\n"), std::string::npos);
}

// A manifest's notes, a service's refusal or a file name cannot start a line of their own.
TEST_F(LogFacility, ControlCharactersInAMessageAreEscaped) {
  zelqo::log::init({dir()});
  const std::string forged =
      "updater: version 9.9.9 (notes: fixes)\n[2026-12-14][13:05:09][zelqo_desktop_lib::updater][INFO] updater: the new "
      "copy is in place\r";
  // The forged text contains a newline and a carriage return. It must stay one line, with both
  // written as the two-character escapes.
  zelqo::log::info("zelqo_desktop_lib::updater", forged);
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"tab\there", "tab\\u0009here"},
      {"esc\x1b[2Jbell\x07", "esc\\u001b[2Jbell\\u0007"},
      {std::string("nul\0end", 7), "nul\\u0000end"},
      {"del\x7f", "del\\u007f"},
      {"next line \xc2\x85 csi \xc2\x9b", "next line \\u0085 csi \\u009b"},
      {"kept: caf\xc3\xa9 \xe2\x80\x94 \\n C:\\path \xc2\xa0", "kept: caf\xc3\xa9 \xe2\x80\x94 \\n C:\\path \xc2\xa0"},
  };
  for (const auto& c : cases) zelqo::log::info("t", c.in);

  const std::string text = read_file(dir() / "Zelqo.log");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // One line per message proves that no message broke a line.
  ASSERT_EQ(lines.size(), 1 + std::size(cases)) << text;
  const std::string prefix = "][zelqo_desktop_lib::updater][INFO] ";
  ASSERT_NE(lines[0].find(prefix), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].find(prefix) + prefix.size()),
            "updater: version 9.9.9 (notes: fixes)\\n[2026-12-14][13:05:09][zelqo_desktop_lib::updater][INFO] updater: "
            "the new copy is in place\\r");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string& l = lines[i + 1];
    // The offset 7 skips "[INFO] " to reach the message text.
    EXPECT_EQ(l.substr(l.find("[INFO] ") + 7), cases[i].out) << i;
  }
}

// The log tells what a person recorded and when: the folder and every file are the owner's alone,
// also when an older version made them open to others.
TEST_F(LogFacility, TheFolderAndItsFilesAreTheOwnersAlone) {
  write_file(dir() / "Zelqo.log", "[2026-01-01][00:00:00][t][INFO] an older version's line\n");
  // The folder and file start readable by group and others. init must narrow them to 0700 and 0600
  // while keeping the file's content.
  fs::permissions(dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir() / "Zelqo.log",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  zelqo::log::Settings s{dir()};
  s.max_bytes = 200;
  zelqo::log::init(s);
  auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask); };
  const unsigned owner_rw = 0600;
  EXPECT_EQ(mode(dir()), 0700u);
  EXPECT_EQ(mode(dir() / "Zelqo.log"), owner_rw);
  EXPECT_NE(read_file(dir() / "Zelqo.log").find("an older version's line"), std::string::npos) << "kept";
  // Three 150-byte lines against the 200-byte limit force rotation. Every file in the folder,
  // rotated ones included, must then be 0600.
  for (int i = 0; i < 3; ++i) zelqo::log::info("t", std::string(150, 'x'));  // rotates
  ASSERT_FALSE(rotated_files(dir()).empty());
  for (const auto& e : fs::directory_iterator(dir())) EXPECT_EQ(mode(e.path()), owner_rw) << e.path();
}

// The log writes only into its own regular file in a folder of the person's: another's link
// there is not followed (the file it names stays as it was), a pipe there does not hold up the
// start, and a folder of another account gets nothing.
TEST_F(LogFacility, WritesOnlyIntoItsOwnFileInTheOwnersFolder) {
  struct Case {
    const char* what;
    // plant puts a symlink or a FIFO at Zelqo.log, or gives the folder to another account with
    // mode 0777. precious is a file outside the folder that a followed link would change.
    std::function<void(const fs::path& folder, const fs::path& precious)> plant;
    bool needs_other_account;
  };
  const Case cases[] = {
      {"a link to the person's file",
       [](const fs::path& d, const fs::path& p) { fs::create_symlink(p, d / "Zelqo.log"); }, false},
      {"a pipe", [](const fs::path& d, const fs::path&) { ASSERT_EQ(::mkfifo((d / "Zelqo.log").c_str(), 0666), 0); },
       false},
      {"a folder of another account",
       [](const fs::path& d, const fs::path&) {
         ASSERT_EQ(::chown(d.c_str(), zelqo::test::kOtherAccount, zelqo::test::kOtherAccount), 0);
         ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The other-account case is skipped where the test cannot act as that account.
    if (c.needs_other_account && !zelqo::test::can_act_as_other_account()) continue;
    TempDir root;
    const fs::path folder = root / "logs", precious = root / "precious";
    fs::create_directories(folder);
    write_file(precious, "mine");
    c.plant(folder, precious);
    std::vector<std::string> before;
    for (const auto& e : fs::directory_iterator(folder)) before.push_back(e.path().filename().string());
    // init and one write run inside ends_without_a_reader, whose failure message reports that the
    // start waited for a reader.
    ASSERT_TRUE(zelqo::test::ends_without_a_reader(folder / "Zelqo.log", [&] {
      zelqo::log::init({folder});
      zelqo::log::info("t", "a line");
    })) << "the start waited for a reader";
    // shutdown runs before the checks so that no file is held open while the folder is read.
    zelqo::log::shutdown();
    EXPECT_EQ(read_file(precious), "mine");
    std::vector<std::string> after;
    for (const auto& e : fs::directory_iterator(folder)) after.push_back(e.path().filename().string());
    // The folder's listing must not change: no file is made beside or in place of what was
    // planted.
    EXPECT_EQ(after, before) << "nothing made in the folder";
    // The other account's folder keeps mode 0777, so the facility did not change its permissions.
    if (c.needs_other_account) EXPECT_EQ(fs::status(folder).permissions() & fs::perms::mask, fs::perms::all);
  }
}

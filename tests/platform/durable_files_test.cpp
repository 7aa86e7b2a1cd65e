#include "platform/durable_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
namespace platform = zelqo_desktop_lib::platform;
using zelqo::test::names_in;
using zelqo::test::read_file;
using zelqo::test::TempDir;
using zelqo::test::write_file;

namespace {

fs::perms others(const fs::path& p) {
  return fs::status(p).permissions() & (fs::perms::group_all | fs::perms::others_all);
}

}  // namespace

TEST(AtomicWrite, ReplacesTheTargetAndLeavesNoTemporary) {
  TempDir tmp;
  write_file(tmp / "a.json", "old");
  write_file(tmp / "a.json.tmp", std::string(5000, 'z'));  // a leftover is truncated and reused
  ASSERT_TRUE(platform::write_file_atomically(tmp / "a.json", tmp / "a.json.tmp", "new").ok());
  EXPECT_EQ(read_file(tmp / "a.json"), "new");
  EXPECT_FALSE(fs::exists(tmp / "a.json.tmp"));

  platform::AtomicWrite owner_only;
  owner_only.access = platform::FileAccess::OwnerOnly;
  ASSERT_TRUE(platform::write_file_atomically(tmp / "b", tmp / "b.tmp", "x", owner_only).ok());
  EXPECT_EQ(others(tmp / "b"), fs::perms::none);
}

TEST(AtomicWrite, AFailedStepNamesItselfAndKeepsTheOldFile) {
  struct Case {
    bool remove_temporary;
  };
  for (const Case c : {Case{true}, Case{false}}) {
    TempDir tmp;
    // A non-empty folder in place of the target: the rename fails.
    write_file(tmp / "t" / "inside", "old");
    platform::AtomicWrite how;
    how.remove_temporary_on_failure = c.remove_temporary;
    auto r = platform::write_file_atomically(tmp / "t", tmp / "t.tmp", "new", how);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().step, platform::FileStep::Rename);
    EXPECT_TRUE(r.error().code);
    EXPECT_EQ(read_file(tmp / "t" / "inside"), "old");
    EXPECT_EQ(fs::exists(tmp / "t.tmp"), !c.remove_temporary);
  }
  TempDir tmp;
  auto missing = platform::write_file_atomically(tmp / "no" / "t", tmp / "no" / "t.tmp", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().step, platform::FileStep::Create);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

TEST(WholeFile, ExclusiveRefusesAnExistingFileAndTruncateReplacesIt) {
  TempDir tmp;
  const fs::path f = tmp / "copy";
  ASSERT_TRUE(platform::write_whole_file(f, "first", platform::CreateMode::Exclusive, true).ok());
  auto again = platform::write_whole_file(f, "second", platform::CreateMode::Exclusive, true);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().step, platform::FileStep::Create);
  EXPECT_EQ(again.error().code, std::errc::file_exists);
  EXPECT_EQ(read_file(f), "first");  // a refused create removes nothing
  ASSERT_TRUE(platform::write_whole_file(f, "2", platform::CreateMode::Truncate, false).ok());
  EXPECT_EQ(read_file(f), "2");
}

TEST(WholeFile, AFullDeviceFailsTheWrite) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto r = platform::write_whole_file("/dev/full", std::string(1 << 16, 'a'), platform::CreateMode::Truncate, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().step, platform::FileStep::Write);
  EXPECT_EQ(r.error().code, std::errc::no_space_on_device);
}

TEST(ReadFile, WholeBoundedMissingAndFolders) {
  TempDir tmp;
  write_file(tmp / "f", std::string(100000, 'q'));
  auto whole = platform::read_file(tmp / "f");
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->size(), 100000u);
  EXPECT_TRUE(platform::read_file(tmp / "f", 100000).ok());
  auto over = platform::read_file(tmp / "f", 99999);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), std::errc::file_too_large);
  auto missing = platform::read_file(tmp / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  EXPECT_TRUE(platform::check_readable_file(tmp / "f").ok());
  auto folder = platform::check_readable_file(tmp.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), std::errc::is_a_directory);
}

TEST(ReplaceFile, ReplacesWholeKeepingPermissionsAndFollowingLinks) {
  TempDir tmp;
  platform::FileAccess owner_only = platform::FileAccess::OwnerOnly;
  ASSERT_TRUE(platform::replace_file(tmp / "new.txt", "first", owner_only).ok());
  EXPECT_EQ(read_file(tmp / "new.txt"), "first");
  EXPECT_EQ(others(tmp / "new.txt"), fs::perms::none);

  write_file(tmp / "kept.txt", std::string(5000, 'o'));
  const auto shared = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  fs::permissions(tmp / "kept.txt", shared);
  ASSERT_TRUE(platform::replace_file(tmp / "kept.txt", "second", owner_only).ok());
  EXPECT_EQ(read_file(tmp / "kept.txt"), "second");
  EXPECT_EQ(fs::status(tmp / "kept.txt").permissions(), shared);

  // Through a link: the file it names is replaced and the link stays.
  write_file(tmp / "real" / "doc.txt", "old");
  fs::create_symlink(tmp / "real" / "doc.txt", tmp / "link.txt");
  ASSERT_TRUE(platform::replace_file(tmp / "link.txt", "third").ok());
  EXPECT_TRUE(fs::is_symlink(tmp / "link.txt"));
  EXPECT_EQ(read_file(tmp / "real" / "doc.txt"), "third");
  EXPECT_EQ(names_in(tmp / "real"), std::vector<std::string>{"doc.txt"});
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"kept.txt", "link.txt", "new.txt", "real"}));
}

TEST(ReplaceFile, RefusesWhatCouldNotBeWrittenInPlace) {
  TempDir tmp;
  fs::create_directories(tmp / "folder");
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0644), 0);
  struct Case {
    const char* what;
    fs::path target;
    std::errc code;
  };
  const Case cases[] = {
      {"a folder", tmp / "folder", std::errc::is_a_directory},
      {"a pipe", tmp / "pipe", std::errc::invalid_argument},
      {"a missing folder", tmp / "none" / "f.txt", std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = platform::replace_file(c.target, "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().step, platform::FileStep::Create);
    EXPECT_EQ(r.error().code, c.code);
  }
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"folder", "pipe"}));
  EXPECT_TRUE(fs::is_empty(tmp / "folder"));
}

TEST(ReadRegularFile, TheOpenedFileDecidesAndAtMostOneBytePastTheLimitIsRead) {
  TempDir tmp;
  write_file(tmp / "f", std::string(100000, 'q'));
  auto exact = platform::read_regular_file(tmp / "f", 100000);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->size_when_opened, 100000u);
  EXPECT_EQ(exact->bytes, std::string(100000, 'q'));
  auto over = platform::read_regular_file(tmp / "f", 99999);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), std::errc::file_too_large);

  // A proc file is regular with a size of 0 and still has bytes: the read stops one past the limit.
  auto status = platform::read_regular_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->size_when_opened, 0u);
  EXPECT_GT(status->bytes.size(), 100u);
  auto grown = platform::read_regular_file("/proc/self/status", 16);
  ASSERT_FALSE(grown.ok());
  EXPECT_EQ(grown.error(), std::errc::file_too_large);

  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0644), 0);  // refused without waiting for a writer
  for (const fs::path& p : {tmp.path(), tmp / "pipe"}) {
    auto r = platform::read_regular_file(p, 10);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error(), std::errc::invalid_argument) << p;
  }
  auto missing = platform::read_regular_file(tmp / "none", 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(OutputFile, AppendsAfterTruncatingAndClosesOnce) {
  TempDir tmp;
  const fs::path f = tmp / "segments.jsonl";
  write_file(f, "stale\n");
  {
    auto out = platform::OutputFile::create(f, platform::OutputFile::Mode::Append);
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(out->write_all("a\n").ok());
    ASSERT_TRUE(out->sync().ok());
    ASSERT_TRUE(out->write_all("b\n").ok());
    ASSERT_TRUE(out->close().ok());
    EXPECT_FALSE(out->is_open());
    EXPECT_FALSE(out->write_all("c\n").ok());
    EXPECT_TRUE(out->close().ok());
  }
  EXPECT_EQ(read_file(f), "a\nb\n");
  EXPECT_TRUE(platform::sync_file(f).ok());
  EXPECT_TRUE(platform::sync_folder(tmp.path()).ok());
  EXPECT_FALSE(platform::sync_folder(tmp / "none").ok());
}

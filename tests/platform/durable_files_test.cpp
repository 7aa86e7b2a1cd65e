#include "platform/durable_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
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

unsigned mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffff;
}

// The process's umask for one scope.
class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

}  // namespace

// A replace at a fixed temporary path.
platform::Replacement through(const fs::path& temporary, bool keep_failed = false) {
  platform::Replacement how;
  how.temporary = temporary;
  how.keep_failed_temporary = keep_failed;
  return how;
}

platform::Replacement chosen() {
  platform::Replacement how;
  how.chosen = true;
  return how;
}

TEST(AtomicWrite, ReplacesTheTargetAndLeavesNoTemporary) {
  TempDir tmp;
  write_file(tmp / "a.json", "old");
  write_file(tmp / "a.json.tmp", std::string(5000, 'z'));  // a leftover is removed first
  ASSERT_TRUE(platform::replace_file(tmp / "a.json", "new", through(tmp / "a.json.tmp")).ok());
  EXPECT_EQ(read_file(tmp / "a.json"), "new");
  EXPECT_FALSE(fs::exists(tmp / "a.json.tmp"));
  EXPECT_EQ(others(tmp / "a.json"), fs::perms::none) << "owner-only unless asked";

  ASSERT_TRUE(platform::replace_file(tmp / "b.json", "made").ok());
  EXPECT_EQ(read_file(tmp / "b.json"), "made");
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"a.json", "b.json"})) << "no temporary of its own left";
}

// Every way of writing gives the owner alone the file, also one that was there open to others
// (left by an older version); only a shared file is readable by others, whatever the umask.
TEST(FileModes, EveryWriteIsTheOwnersAloneUnlessShared) {
  using platform::FileAccess;
  using Mode = platform::OutputFile::Mode;
  using platform::Replacement;
  struct Case {
    const char* what;
    std::function<bool(const fs::path&)> write;
    unsigned want;
  };
  auto output = [](Mode m, FileAccess a = FileAccess::OwnerOnly) {
    return [m, a](const fs::path& f) {
      auto out = platform::OutputFile::create(f, m, a);
      return out.ok() && out->write_all("x").ok() && out->close().ok();
    };
  };
  const Case cases[] = {
      {"atomic write", [](const fs::path& f) { return platform::replace_file(f, "x", through(f.string() + ".tmp")).ok(); },
       0600},
      {"atomic write, shared",
       [](const fs::path& f) {
         Replacement how = through(f.string() + ".tmp");
         how.access = FileAccess::Shared;
         return platform::replace_file(f, "x", how).ok();
       },
       0644},
      {"atomic write, a name of its own", [](const fs::path& f) { return platform::replace_file(f, "x").ok(); }, 0600},
      {"atomic write, a name of its own, shared",
       [](const fs::path& f) {
         Replacement how;
         how.access = FileAccess::Shared;
         return platform::replace_file(f, "x", how).ok();
       },
       0644},
      {"whole file", [](const fs::path& f) { return platform::write_whole_file(f, "x", platform::CreateMode::Truncate, false).ok(); },
       0600},
      {"output, truncate", output(Mode::Truncate), 0600},
      {"output, truncate and append", output(Mode::TruncateAndAppend), 0600},
      {"output, keep and append", output(Mode::KeepAndAppend), 0600},
      {"output, shared", output(Mode::Truncate, FileAccess::Shared), 0644},
  };
  for (const bool existing : {false, true}) {
    for (const auto& c : cases) {
      TempDir tmp;
      const fs::path f = tmp / "f";
      if (existing) {
        // The target and a leftover temporary, open to others.
        for (const auto& p : {f, fs::path(f.string() + ".tmp")}) {
          write_file(p, "old");
          fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read | fs::perms::others_write);
        }
      }
      Umask mask(existing ? 022 : 077);
      ASSERT_TRUE(c.write(f)) << c.what;
      EXPECT_EQ(mode(f), c.want) << c.what << (existing ? ", over an open file" : "");
    }
  }
  TempDir tmp;
  write_file(tmp / "log", "kept\n");
  auto out = platform::OutputFile::create(tmp / "log", Mode::KeepAndAppend);
  ASSERT_TRUE(out.ok() && out->write_all("more\n").ok());
  EXPECT_EQ(read_file(tmp / "log"), "kept\nmore\n") << "keep and append keeps what the file holds";
}

TEST(FileModes, FoldersAreMadeForTheOwnerAlone) {
  TempDir tmp;
  Umask mask(022);
  ASSERT_TRUE(platform::create_private_folders(tmp / "a" / "b" / "c").ok());
  for (const char* p : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode(tmp / p), 0700u) << p;
  EXPECT_TRUE(platform::create_private_folders(tmp / "a" / "b" / "c").ok()) << "there already";

  // create leaves a folder that is there as it is; make_private closes it.
  fs::create_directory(tmp / "open");
  fs::permissions(tmp / "open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  ASSERT_TRUE(platform::create_private_folders(tmp / "open" / "in").ok());
  EXPECT_EQ(mode(tmp / "open"), 0755u);
  EXPECT_EQ(mode(tmp / "open" / "in"), 0700u);
  ASSERT_TRUE(platform::make_private_folder(tmp / "open").ok());
  EXPECT_EQ(mode(tmp / "open"), 0700u);
  ASSERT_TRUE(platform::make_private_folder(tmp / "new" / "logs").ok());
  EXPECT_EQ(mode(tmp / "new" / "logs"), 0700u);

  write_file(tmp / "file", "x");
  for (const auto& p : {tmp / "file", tmp / "file" / "below"}) {
    auto r = platform::create_private_folders(p);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error(), std::errc::not_a_directory) << p;
    EXPECT_FALSE(platform::make_private_folder(p).ok()) << p;
  }
}

TEST(AtomicWrite, AFailedStepNamesItselfAndKeepsTheOldFile) {
  struct Case {
    bool remove_temporary;
  };
  for (const Case c : {Case{true}, Case{false}}) {
    TempDir tmp;
    // A non-empty folder in place of the target: the rename fails.
    write_file(tmp / "t" / "inside", "old");
    auto r = platform::replace_file(tmp / "t", "new", through(tmp / "t.tmp", !c.remove_temporary));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().step, platform::FileStep::Rename);
    EXPECT_TRUE(r.error().code);
    EXPECT_EQ(read_file(tmp / "t" / "inside"), "old");
    EXPECT_EQ(fs::exists(tmp / "t.tmp"), !c.remove_temporary);
  }
  TempDir tmp;
  write_file(tmp / "t" / "inside", "old");
  auto own_name = platform::replace_file(tmp / "t", "new");
  ASSERT_FALSE(own_name.ok());
  EXPECT_EQ(own_name.error().step, platform::FileStep::Rename);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"t"}) << "a temporary of its own name is removed";
  auto missing = platform::replace_file(tmp / "no" / "t", "x", through(tmp / "no" / "t.tmp"));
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
  auto whole = platform::read_regular_file(tmp / "f");
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->bytes.size(), 100000u);
  EXPECT_TRUE(platform::read_regular_file(tmp / "f", 100000).ok());
  auto over = platform::read_regular_file(tmp / "f", 99999);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), std::errc::file_too_large);
  auto missing = platform::read_regular_file(tmp / "none");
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
  platform::Replacement how = chosen();
  how.access = owner_only;
  ASSERT_TRUE(platform::replace_file(tmp / "new.txt", "first", how).ok());
  EXPECT_EQ(read_file(tmp / "new.txt"), "first");
  EXPECT_EQ(others(tmp / "new.txt"), fs::perms::none);

  write_file(tmp / "kept.txt", std::string(5000, 'o'));
  const auto shared = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  fs::permissions(tmp / "kept.txt", shared);
  ASSERT_TRUE(platform::replace_file(tmp / "kept.txt", "second", how).ok());
  EXPECT_EQ(read_file(tmp / "kept.txt"), "second");
  EXPECT_EQ(fs::status(tmp / "kept.txt").permissions(), shared);

  // Through a link: the file it names is replaced and the link stays.
  write_file(tmp / "real" / "doc.txt", "old");
  fs::create_symlink(tmp / "real" / "doc.txt", tmp / "link.txt");
  ASSERT_TRUE(platform::replace_file(tmp / "link.txt", "third", chosen()).ok());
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
    auto r = platform::replace_file(c.target, "x", chosen());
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
    auto out = platform::OutputFile::create(f, platform::OutputFile::Mode::TruncateAndAppend);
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

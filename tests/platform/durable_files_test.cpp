/*
 * Tests for the platform layer that writes, replaces, reads and guards files and folders. Each
 * test makes its own TempDir, puts files, links, pipes or folders in it, and calls the platform
 * functions. It then checks the returned status, and for failures the FileStep and error code. It
 * also checks the resulting contents, the permission bits and the exact list of names left behind.
 * Tests that need another account's files or links skip unless can_act_as_other_account allows
 * them. Umask holds the process-wide mask for one scope, so each mode check sees a known mask.
 */
#include "platform/durable_files.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "support/other_account.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
namespace platform = zelqo_desktop_lib::platform;
using zelqo::test::kOtherAccount;
using zelqo::test::names_in;
using zelqo::test::read_file;
using zelqo::test::TempDir;
using zelqo::test::write_file;

namespace {

// Keeps only the group and others bits of what the path leads to, since fs::status follows links;
// fs::perms::none means only the owner has access.
fs::perms others(const fs::path& p) {
  return fs::status(p).permissions() & (fs::perms::group_all | fs::perms::others_all);
}

// Masks with 07777 so the setuid, setgid and sticky bits are compared too. A failed stat gives
// 0xffff, which no expected mode equals, so a missing file fails the check instead of passing.
unsigned mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffff;
}

// The process's umask for one scope.
class Umask {
 public:
  // ::umask installs the new mask and returns the previous one in one call; it is stored so the
  // destructor restores it, even when an ASSERT leaves the test early.
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  // The mask that was in force before this scope began.
  mode_t old_;
};

}  // namespace

// A replace at a fixed temporary path.
platform::Replacement through(const fs::path& temporary, bool keep_failed = false) {
  // A true keep_failed sets keep_failed_temporary, which AFailedStepNamesItselfAndKeepsTheOldFile
  // checks by whether the temporary still exists after a failed rename.
  platform::Replacement how;
  how.temporary = temporary;
  how.keep_failed_temporary = keep_failed;
  return how;
}

// Only the chosen flag differs from a default Replacement. The tests using it expect existing
// permissions to be kept, links to be followed under the sticky-folder rule, in-place writes and
// refusals at the Create step.
platform::Replacement chosen() {
  platform::Replacement how;
  how.chosen = true;
  return how;
}

TEST(AtomicWrite, ReplacesTheTargetAndLeavesNoTemporary) {
  TempDir tmp;
  write_file(tmp / "a.json", "old");
  write_file(tmp / "a.json.tmp", std::string(5000, 'z'));  // a leftover is removed first
  // The leftover holds 5000 bytes and the new text 3, so reading back exactly "new" shows the
  // leftover was not written over in place, which would leave 4997 trailing bytes.
  ASSERT_TRUE(platform::replace_file(tmp / "a.json", "new", through(tmp / "a.json.tmp")).ok());
  EXPECT_EQ(read_file(tmp / "a.json"), "new");
  EXPECT_FALSE(fs::exists(tmp / "a.json.tmp"));
  EXPECT_EQ(others(tmp / "a.json"), fs::perms::none) << "owner-only unless asked";

  // Without a temporary path, replace_file picks its own temporary name; the listing of exactly
  // the two targets shows that it is gone after success.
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
  // what labels the failure output, write performs one complete write and reports success, and
  // want is the expected result of mode().
  struct Case {
    const char* what;
    std::function<bool(const fs::path&)> write;
    unsigned want;
  };
  // Every step must succeed; && stops at the first failure, so a failed create never reaches
  // write_all or close.
  auto output = [](Mode m, FileAccess a = FileAccess::OwnerOnly) {
    return [m, a](const fs::path& f) {
      auto out = platform::OutputFile::create(f, m, a);
      return out.ok() && out->write_all("x").ok() && out->close().ok();
    };
  };
  // Only the cases that ask for FileAccess::Shared expect 0644; every other way of writing expects
  // 0600.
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
  // The existing pass covers files that are already there, and the other pass covers files the
  // write creates.
  for (const bool existing : {false, true}) {
    for (const auto& c : cases) {
      TempDir tmp;
      const fs::path f = tmp / "f";
      if (existing) {
        // The target and a leftover temporary, open to others.
        for (const auto& p : {f, fs::path(f.string() + ".tmp")}) {
          write_file(p, "old");
          // These bits make 0646 (0600 | 040 | 006), so an expected 0600 shows the write narrows
          // an open mode instead of keeping it.
          fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read | fs::perms::others_write);
        }
      }
      // Under 077 a new file would come out 0600 by itself, so the shared cases' 0644 shows the
      // mode is set explicitly. Under 022 the owner-only cases would get 0644 from the mask, so
      // their 0600 shows they don't depend on it either.
      Umask mask(existing ? 022 : 077);
      ASSERT_TRUE(c.write(f)) << c.what;
      EXPECT_EQ(mode(f), c.want) << c.what << (existing ? ", over an open file" : "");
    }
  }
  TempDir tmp;
  write_file(tmp / "log", "kept\n");
  auto out = platform::OutputFile::create(tmp / "log", Mode::KeepAndAppend);
  ASSERT_TRUE(out.ok() && out->write_all("more\n").ok());
  // The line written is appended after the existing text, which is not truncated.
  EXPECT_EQ(read_file(tmp / "log"), "kept\nmore\n") << "keep and append keeps what the file holds";
}

TEST(FileModes, FoldersAreMadeForTheOwnerAlone) {
  TempDir tmp;
  // Under this mask a plain mkdir would give 0755, so 0700 on all three levels shows the mode is
  // set by the call itself.
  Umask mask(022);
  ASSERT_TRUE(platform::create_private_folders(tmp / "a" / "b" / "c").ok());
  for (const char* p : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode(tmp / p), 0700u) << p;
  // A second call over folders that already exist succeeds.
  EXPECT_TRUE(platform::create_private_folders(tmp / "a" / "b" / "c").ok()) << "there already";

  // create leaves a folder that is there as it is; make_private closes it.
  fs::create_directory(tmp / "open");
  // The folder is made 0755 so the next calls can be seen either keeping or closing it.
  fs::permissions(tmp / "open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  ASSERT_TRUE(platform::create_private_folders(tmp / "open" / "in").ok());
  EXPECT_EQ(mode(tmp / "open"), 0755u);
  EXPECT_EQ(mode(tmp / "open" / "in"), 0700u);
  // make_private_folder changes a folder that is already there to 0700, where
  // create_private_folders left it at 0755.
  ASSERT_TRUE(platform::make_private_folder(tmp / "open").ok());
  EXPECT_EQ(mode(tmp / "open"), 0700u);
  // Neither "new" nor "logs" exists yet, so make_private_folder also creates what is missing; only
  // the last folder's mode is checked.
  ASSERT_TRUE(platform::make_private_folder(tmp / "new" / "logs").ok());
  EXPECT_EQ(mode(tmp / "new" / "logs"), 0700u);

  write_file(tmp / "file", "x");
  // A regular file at the path and a regular file as a parent both give not_a_directory from
  // create_private_folders, and make_private_folder fails on both.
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
  // remove_temporary true passes keep_failed false, so both settings of keep_failed_temporary are
  // traced through a failing rename.
  for (const Case c : {Case{true}, Case{false}}) {
    TempDir tmp;
    // A non-empty folder in place of the target: the rename fails.
    write_file(tmp / "t" / "inside", "old");
    // The target is a non-empty folder, so writing the temporary succeeds and the rename over the
    // folder is the step that fails.
    auto r = platform::replace_file(tmp / "t", "new", through(tmp / "t.tmp", !c.remove_temporary));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().step, platform::FileStep::Rename);
    // The error_code converts to true only when it holds an error, so the failing step must carry
    // one.
    EXPECT_TRUE(r.error().code);
    EXPECT_EQ(read_file(tmp / "t" / "inside"), "old");
    EXPECT_EQ(fs::exists(tmp / "t.tmp"), !c.remove_temporary);
  }
  TempDir tmp;
  write_file(tmp / "t" / "inside", "old");
  // No fixed temporary path and no keep flag are given, so the listing expects replace_file to
  // remove its own temporary after the failure.
  auto own_name = platform::replace_file(tmp / "t", "new");
  ASSERT_FALSE(own_name.ok());
  EXPECT_EQ(own_name.error().step, platform::FileStep::Rename);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"t"}) << "a temporary of its own name is removed";
  // The parent folder "no" is missing, so the temporary cannot be created and the failure is
  // reported at Create, before any rename.
  auto missing = platform::replace_file(tmp / "no" / "t", "x", through(tmp / "no" / "t.tmp"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().step, platform::FileStep::Create);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

TEST(WholeFile, ExclusiveRefusesAnExistingFileAndTruncateReplacesIt) {
  TempDir tmp;
  const fs::path f = tmp / "copy";
  // The first Exclusive create succeeds because nothing is at the path yet.
  ASSERT_TRUE(platform::write_whole_file(f, "first", platform::CreateMode::Exclusive, true).ok());
  auto again = platform::write_whole_file(f, "second", platform::CreateMode::Exclusive, true);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().step, platform::FileStep::Create);
  EXPECT_EQ(again.error().code, std::errc::file_exists);
  EXPECT_EQ(read_file(f), "first");  // a refused create removes nothing
  // Truncate replaces the 5-byte "first" with "2" and leaves no trailing bytes.
  ASSERT_TRUE(platform::write_whole_file(f, "2", platform::CreateMode::Truncate, false).ok());
  EXPECT_EQ(read_file(f), "2");
}

TEST(WholeFile, AFullDeviceFailsTheWrite) {
  // On /dev/full every write fails with ENOSPC, while opening it works.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // The error step is Write and not Create, so the open of the device succeeds and only the 64 KiB
  // write is refused.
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
  // A limit equal to the size is accepted; one byte less (99999) is refused as file_too_large.
  EXPECT_TRUE(platform::read_regular_file(tmp / "f", 100000).ok());
  auto over = platform::read_regular_file(tmp / "f", 99999);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), std::errc::file_too_large);
  auto missing = platform::read_regular_file(tmp / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  EXPECT_TRUE(platform::check_readable_file(tmp / "f").ok());
  // check_readable_file answers is_a_directory for a folder, while read_regular_file answers
  // invalid_argument for one.
  auto folder = platform::check_readable_file(tmp.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), std::errc::is_a_directory);
}

TEST(ReplaceFile, ReplacesWholeKeepingPermissionsAndFollowingLinks) {
  TempDir tmp;
  platform::FileAccess owner_only = platform::FileAccess::OwnerOnly;
  platform::Replacement how = chosen();
  how.access = owner_only;
  // This file did not exist, so it gets the requested owner-only access.
  ASSERT_TRUE(platform::replace_file(tmp / "new.txt", "first", how).ok());
  EXPECT_EQ(read_file(tmp / "new.txt"), "first");
  EXPECT_EQ(others(tmp / "new.txt"), fs::perms::none);

  // The 5000 bytes outlast "second", so any byte left behind would show in the read.
  write_file(tmp / "kept.txt", std::string(5000, 'o'));
  const auto shared = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  fs::permissions(tmp / "kept.txt", shared);
  ASSERT_TRUE(platform::replace_file(tmp / "kept.txt", "second", how).ok());
  EXPECT_EQ(read_file(tmp / "kept.txt"), "second");
  // The existing file keeps exactly 0640 even though owner-only access was requested.
  EXPECT_EQ(fs::status(tmp / "kept.txt").permissions(), shared);

  // Through a link: the file it names is replaced and the link stays.
  write_file(tmp / "real" / "doc.txt", "old");
  // The link sits in tmp and names a file in real, so the checks below show the named file was
  // replaced and both folders hold no extra names.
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
  // The pipe exists so that a replace aimed at it can be checked for being refused instead of
  // opened.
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
    // Every case fails at Create: a folder with is_a_directory, the pipe with invalid_argument and
    // the missing parent with no_such_file_or_directory.
    auto r = platform::replace_file(c.target, "x", chosen());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().step, platform::FileStep::Create);
    EXPECT_EQ(r.error().code, c.code);
  }
  // Nothing was created beside the targets, and the folder holds no temporary.
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"folder", "pipe"}));
  EXPECT_TRUE(fs::is_empty(tmp / "folder"));
}

TEST(ReadRegularFile, TheOpenedFileDecidesAndAtMostOneBytePastTheLimitIsRead) {
  TempDir tmp;
  write_file(tmp / "f", std::string(100000, 'q'));
  auto exact = platform::read_regular_file(tmp / "f", 100000);
  ASSERT_TRUE(exact.ok());
  // size_when_opened is the size the file had when opened, here equal to the bytes read.
  EXPECT_EQ(exact->size_when_opened, 100000u);
  EXPECT_EQ(exact->bytes, std::string(100000, 'q'));
  auto over = platform::read_regular_file(tmp / "f", 99999);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), std::errc::file_too_large);

  // A proc file is regular with a size of 0 and still has bytes: the read stops one past the limit.
  auto status = platform::read_regular_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status.ok());
  // The reported size is 0 yet more than 100 bytes come back, so the read goes on to the end
  // instead of trusting the size.
  EXPECT_EQ(status->size_when_opened, 0u);
  EXPECT_GT(status->bytes.size(), 100u);
  // With a limit of 16 the read stops after 17 bytes and reports file_too_large.
  auto grown = platform::read_regular_file("/proc/self/status", 16);
  ASSERT_FALSE(grown.ok());
  EXPECT_EQ(grown.error(), std::errc::file_too_large);

  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0644), 0);  // refused without waiting for a writer
  // Both a folder and a pipe give invalid_argument here.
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
    // sync can be called between writes, and the file stays open for the next write.
    ASSERT_TRUE(out->sync().ok());
    ASSERT_TRUE(out->write_all("b\n").ok());
    ASSERT_TRUE(out->close().ok());
    // After close the file reports not open, a later write fails, and a second close still
    // succeeds.
    EXPECT_FALSE(out->is_open());
    EXPECT_FALSE(out->write_all("c\n").ok());
    EXPECT_TRUE(out->close().ok());
  }
  // TruncateAndAppend dropped the 6 bytes of "stale\n" before the two writes.
  EXPECT_EQ(read_file(f), "a\nb\n");
  EXPECT_TRUE(platform::sync_file(f).ok());
  EXPECT_TRUE(platform::sync_folder(tmp.path()).ok());
  // sync_folder reports an error for a folder that does not exist.
  EXPECT_FALSE(platform::sync_folder(tmp / "none").ok());
}

// What stands at a fixed temporary path (another account's link, a pipe, a leftover) is removed,
// never written through: the file it names stays as it was, and the write neither waits nor fails.
TEST(AtomicWrite, WhatStandsAtAFixedTemporaryPathIsRemovedNotWrittenThrough) {
  // plant puts something at the temporary path; precious is the file that a link there could lead
  // to.
  struct Case {
    const char* what;
    std::function<void(const fs::path& temporary, const fs::path& precious)> plant;
  };
  const Case cases[] = {
      {"a link to the person's file", [](const fs::path& t, const fs::path& p) { fs::create_symlink(p, t); }},
      {"a link to nothing", [](const fs::path& t, const fs::path& p) { fs::create_symlink(p.parent_path() / "made", t); }},
      {"a pipe", [](const fs::path& t, const fs::path&) { ASSERT_EQ(::mkfifo(t.c_str(), 0666), 0); }},
      {"a leftover", [](const fs::path& t, const fs::path&) { write_file(t, std::string(5000, 'z')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path target = tmp / "settings.json", temporary = tmp / "settings.json.tmp";
    const fs::path precious = tmp / "home" / "precious";
    write_file(precious, "mine");
    write_file(target, "old");
    c.plant(temporary, precious);
    // r starts as success only so that it has a value before the lambda assigns the real result.
    zelqo::Status<platform::FileError> r = zelqo::ok_unit();
    // For the pipe case, opening the pipe for writing would block with no reader, so the call runs
    // inside ends_without_a_reader.
    ASSERT_TRUE(zelqo::test::ends_without_a_reader(temporary, [&] {
      // keep_failed is true, yet the planted thing must still be gone, because the replace
      // succeeds.
      r = platform::replace_file(target, "new", through(temporary, true));
    })) << "waited for a reader";
    ASSERT_TRUE(r.ok());
    // The rename put a regular file at the target, not a link.
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(read_file(precious), "mine");
    // symlink_status is used so that a dangling link left at the temporary path would still count
    // as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
    // No file named "made" was created through the dangling link.
    EXPECT_EQ(names_in(tmp / "home"), std::vector<std::string>{"precious"});
  }
}

// The output of the log, the manifest and the segments opens the regular file at its path and
// nothing else: a link is not followed (what it names stays as it was), a pipe is not waited for.
TEST(OutputFile, OpensOnlyARegularFileAtItsPath) {
  using Mode = platform::OutputFile::Mode;
  for (const Mode mode : {Mode::Truncate, Mode::TruncateAndAppend, Mode::KeepAndAppend}) {
    for (const bool pipe : {false, true}) {
      SCOPED_TRACE(static_cast<int>(mode));
      SCOPED_TRACE(pipe ? "a pipe" : "a link");
      TempDir tmp;
      const fs::path path = tmp / "Zelqo.log";
      write_file(tmp / "precious", "mine");
      if (pipe) ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
      else fs::create_symlink(tmp / "precious", path);
      // opened starts true, so if the lambda never ran the EXPECT_FALSE below would fail instead
      // of passing silently.
      bool opened = true;
      ASSERT_TRUE(zelqo::test::ends_without_a_reader(path, [&] {
        auto out = platform::OutputFile::create(path, mode);
        opened = out.ok() && out->is_open();
        // Reaching this write already fails the test; it runs so that a write through a followed
        // link would also show on precious.
        if (opened) (void)out->write_all("line\n");
      })) << "waited for a reader";
      EXPECT_FALSE(opened);
      EXPECT_EQ(read_file(tmp / "precious"), "mine");
    }
  }
}

// A link is followed only as the kernel's rule for sticky shared folders (fs.protected_symlinks)
// would follow it; one the rule refuses answers "permission denied" and changes nothing.
TEST(ReplaceFile, ALinkIsFollowedOnlyAsTheRuleForSharedFoldersLets) {
  if (!zelqo::test::can_act_as_other_account()) GTEST_SKIP() << "needs root to make links of another account";
  TempDir tmp;
  const fs::path mine = tmp / "mine", shared = tmp / "shared", theirs = tmp / "theirs", plain = tmp / "plain";
  for (const auto& f : {"precious", "doc", "doc2", "doc3"}) write_file(mine / f, "mine");
  // shared is root's sticky folder open to all (01777), theirs is the same but owned by the other
  // account, and plain is root's 0755 folder, which others may not write.
  for (const auto& [folder, owner, mode] : {std::tuple{shared, 0u, 01777u}, std::tuple{theirs, kOtherAccount, 01777u},
                                            std::tuple{plain, 0u, 0755u}}) {
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
  }
  // their.txt belongs to the other account and is writable by all (0666), so only the link rule
  // can stop a save through r3.txt.
  write_file(shared / "their.txt", "theirs");
  ASSERT_EQ(::chown((shared / "their.txt").c_str(), kOtherAccount, kOtherAccount), 0);
  ASSERT_EQ(::chmod((shared / "their.txt").c_str(), 0666), 0);
  struct Case {
    const char* what;
    fs::path link, names;
    uid_t link_owner;
    fs::path saved_to;  // the path given to the save
    fs::path file;      // the file the link leads to
    bool followed;
  };
  const uid_t me = ::geteuid();
  // Under the rule, a link in a sticky world-writable folder is followed only when the follower
  // owns it or its owner also owns the folder. Links in other folders are always followed, which
  // is what the followed column expresses.
  const Case cases[] = {
      {"another's link in a shared folder", shared / "r2.txt", mine / "precious", kOtherAccount, shared / "r2.txt",
       mine / "precious", false},
      {"another's link to its own file", shared / "r3.txt", shared / "their.txt", kOtherAccount, shared / "r3.txt",
       shared / "their.txt", false},
      {"another's link to a folder on the way", shared / "dir", mine, kOtherAccount, shared / "dir" / "precious",
       mine / "precious", false},
      {"the person's own link in a shared folder", shared / "own.txt", mine / "doc", me, shared / "own.txt",
       mine / "doc", true},
      {"the folder owner's link", theirs / "t.txt", mine / "doc2", kOtherAccount, theirs / "t.txt", mine / "doc2",
       true},
      {"another's link in a folder others may not write", plain / "p.txt", mine / "doc3", kOtherAccount,
       plain / "p.txt", mine / "doc3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_symlink(c.names, c.link);
    // lchown changes the owner of the link itself, not of what it names.
    ASSERT_EQ(::lchown(c.link.c_str(), c.link_owner, c.link_owner), 0);
    const std::string before = read_file(c.file);
    // The listing is taken before the save, so a leftover temporary or a link replaced by a file
    // would show as a difference.
    const auto names_before = names_in(c.link.parent_path());
    auto r = platform::replace_file(c.saved_to, "saved", chosen());
    EXPECT_EQ(r.ok(), c.followed);
    if (!c.followed) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().step, platform::FileStep::Create);
      EXPECT_EQ(r.error().code, std::errc::permission_denied);
    }
    EXPECT_EQ(read_file(c.file), c.followed ? "saved" : before);
    EXPECT_TRUE(fs::is_symlink(c.link));
    // The link still names the same target, so a refused or followed save never rewrote the link.
    EXPECT_EQ(fs::read_symlink(c.link), c.names);
    EXPECT_EQ(names_in(c.link.parent_path()), names_before);
  }
}

// Where the folder takes no new file from the person (root's 0755 folder, a file in it the person
// may write), or the new file could not keep the old one's owner and group (a file shared through
// its group), the save writes into the file in place: it works, and the file keeps its owners and
// permissions. A new file in such a folder is still refused.
TEST(ReplaceFile, WritesInPlaceWhereTheFolderOrTheOwnersRefuse) {
  if (!zelqo::test::can_act_as_other_account()) GTEST_SKIP() << "needs root to act as another account";
  constexpr gid_t kTeam = 100;
  TempDir tmp;
  // The test folder is opened to 0755 so that the other account can reach the folders inside it.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  struct Case {
    const char* what;
    uid_t folder_owner;
    uid_t file_owner;
    gid_t file_group;
    unsigned file_mode;
    const char* saved_to;  // the file the person saves to, beside "f.txt"
    bool saved;
  };
  // In the first case the file is writable but the folder takes no new file. In the second, a new
  // file would belong to the other account and not to root and kTeam. Both must be saved in place,
  // and the third, needing a new file, is refused.
  const Case cases[] = {
      {"root's folder, the person's file", 0, kOtherAccount, kOtherAccount, 0640, "f.txt", true},
      {"the person's folder, a file shared through its group", kOtherAccount, 0, kTeam, 0664, "f.txt", true},
      {"root's folder, a new file", 0, kOtherAccount, kOtherAccount, 0640, "new.txt", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = tmp / ("folder" + std::to_string(++n));
    const fs::path file = folder / "f.txt";
    // The old text is longer than "new", so an in-place write must also shorten the file for the
    // read to equal "new".
    write_file(file, "an old text, longer than the new one");
    ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chown(file.c_str(), c.file_owner, c.file_group), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const fs::path target = folder / c.saved_to;
    // The lambda returns 0 on success and 1 on failure; the group-shared case can write only
    // through kTeam, which is passed in this call.
    const int answer = zelqo::test::run_as_other_account(
        [&] { return platform::replace_file(target, "new", chosen()).ok() ? 0 : 1; }, {kTeam});
    EXPECT_EQ(answer, c.saved ? 0 : 1);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(read_file(file), c.saved ? "new" : "an old text, longer than the new one");
    // The in-place save keeps the file's owner, group and mode as set above.
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode & 07777, c.file_mode);
    // Only f.txt is left, so no temporary stays behind, not even after the refused new file.
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"f.txt"});
  }
}

// The temporary file's name keeps 200 bytes of the target's at most, cut between two characters:
// a name cut inside one is not valid UTF-8.
TEST(ReplaceFile, TheTemporaryNameIsCutBetweenCharacters) {
  // Builds a string of times copies of s; with 0 it is empty.
  auto repeat = [](std::string_view s, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += s;
    return out;
  };
  struct Case {
    const char* what;
    std::string name;
    std::string kept;
  };
  // Cutting at 200 bytes would split the two-byte character after 199 a's, so 199 are kept. For
  // three-byte characters 66 × 3 = 198 fits, while 67 × 3 = 201 would not.
  const Case cases[] = {
      {"a two-byte character across the cut", repeat("a", 199) + "\xc3\xa9" + "x.txt", repeat("a", 199)},
      {"three-byte characters", repeat("\xe2\x82\xac", 84), repeat("\xe2\x82\xac", 66)},
      {"ASCII", repeat("b", 250), repeat("b", 200)},
      {"a short name", "notes.txt", "notes.txt"},
  };
  // The same naming is checked with a default Replacement and with chosen().
  for (const bool person : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      TempDir tmp;
      // Non-blocking, so the read below returns at once and fails the ASSERT if no event was
      // queued.
      const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      ASSERT_GE(watch, 0);
      ASSERT_GE(::inotify_add_watch(watch, tmp.path().c_str(), IN_CREATE), 0);
      // The target is made by the rename, which is not a creation event, so the first IN_CREATE is
      // the temporary.
      ASSERT_TRUE(platform::replace_file(tmp / c.name, "x", person ? chosen() : platform::Replacement{}).ok());
      alignas(inotify_event) char buf[8192];
      const ssize_t got = ::read(watch, buf, sizeof buf);
      ::close(watch);
      ASSERT_GT(got, 0);
      // Only the first event in the buffer is read.
      const auto* event = reinterpret_cast<const inotify_event*>(buf);
      const std::string temporary(event->name);
      EXPECT_EQ(temporary.substr(0, c.kept.size() + 2), "." + c.kept + ".") << temporary;
      // For the ASCII case that is 1 + 200 + 1 + 12 + 4 = 218 bytes.
      EXPECT_EQ(temporary.size(), c.kept.size() + 2 + 12 + 4) << temporary;  // random hex and ".tmp"
      // Only the target is left after the replace.
      EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{c.name});
    }
  }
}

// A folder of the program is the person's own, or it is refused, naming it and saying why, and
// left as it is.
TEST(Folders, AFolderOfAnotherAccountIsRefusedAndLeftAsItIs) {
  if (!zelqo::test::can_act_as_other_account()) GTEST_SKIP() << "needs root to make folders of another account";
  struct Case {
    const char* what;
    std::function<void(const fs::path& folder, const fs::path& elsewhere)> make;
    const char* refusal;  // what the error says after the path; nullptr: accepted
  };
  // lchown sets the owner of a link itself, so a case can give a link and its target different
  // owners.
  auto owned_by = [](const fs::path& p, uid_t uid) { ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0); };
  const Case cases[] = {
      {"missing", [](const fs::path&, const fs::path&) {}, nullptr},
      {"the person's own, open", [](const fs::path& f, const fs::path&) { fs::create_directory(f); ::chmod(f.c_str(), 0755); },
       nullptr},
      {"the person's own link to the person's folder",
       [](const fs::path& f, const fs::path& e) { fs::create_symlink(e, f); }, nullptr},
      {"another's, open to all",
       [&](const fs::path& f, const fs::path&) {
         fs::create_directory(f);
         ::chmod(f.c_str(), 0777);
         owned_by(f, kOtherAccount);
       },
       " belongs to another user"},
      {"another's link to the person's folder",
       [&](const fs::path& f, const fs::path& e) {
         fs::create_symlink(e, f);
         owned_by(f, kOtherAccount);
       },
       " belongs to another user"},
      {"the person's link to another's folder",
       [&](const fs::path& f, const fs::path& e) {
         // The target folder is given to the other account before the person's link to it is made.
         owned_by(e, kOtherAccount);
         fs::create_symlink(e, f);
       },
       " belongs to another user"},
      {"a file", [](const fs::path& f, const fs::path&) { write_file(f, "x"); }, " is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path folder = tmp / "ai.hollarn.desktop", elsewhere = tmp / "elsewhere";
    fs::create_directory(elsewhere);
    c.make(folder, elsewhere);
    // check_own_folder reports a refusal as a text: the folder's path followed by the reason.
    auto checked = platform::check_own_folder(folder);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(checked.ok()) << checked.error();
      // An accepted folder, missing or present, is then made private. mode() follows links, so in
      // the link case the folder it names gets 0700.
      ASSERT_TRUE(platform::make_private_folder(folder).ok());
      EXPECT_EQ(mode(folder), 0700u);
      continue;
    }
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), folder.string() + c.refusal);
    // The mode is taken before the call so it can be compared afterwards; mode() follows links
    // here.
    const unsigned mode_before = mode(folder);
    auto made = platform::make_private_folder(folder);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), folder.string() + c.refusal);
    EXPECT_EQ(mode(folder), mode_before) << "not changed";
    // A refused folder is left empty, and a refused file is still a regular file, so nothing was
    // created inside either.
    EXPECT_TRUE(fs::is_regular_file(folder) || fs::is_empty(folder));
  }
}

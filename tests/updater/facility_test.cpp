// The signed-update facility on real files and a real server: version order, minisign checks
// with keys made by the minisign command line, the manifest, secure unpacking, and the installer
// step's swap.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "framework/updater/archive.h"
#include "framework/updater/installer.h"
#include "framework/updater/minisign.h"
#include "framework/updater/semver.h"
#include "framework/updater/updater.h"
#include "platform/private_file.h"
#include "support/process.h"
#include "support/standin_fixture.h"
#include "support/temp_dir.h"
#include "updater/download_fixture.h"
#include "updater/update_kit.h"

namespace zelqo::updater {
namespace {

namespace fs = std::filesystem;
namespace kit = zelqo::test::update;
using zelqo::test::read_file;
using zelqo::test::TempDir;
using zelqo::test::write_file;

// Each adjacent pair is compared both ways, so a compare that gives the same sign for (a, b) and
// (b, a) fails. The 14 versions give 13 pairs. The list requires numeric rather than text order
// (0.2.9 < 0.2.16, beta.2 < beta.11, 2.0.0 < 10.0.0) and requires a pre-release to rank below its
// release.
TEST(SemVerOrder, PreReleasesRankBelowTheirRelease) {
  // Each is greater than the one before (semantic versioning's own example, and more).
  const char* ascending[] = {"0.2.9",        "0.2.16",      "1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",   "1.0.0-beta.2", "1.0.0-beta.11",   "1.0.0-rc.1",    "1.0.0",
                             "1.0.1",        "1.1.0",       "2.0.0",            "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_semver(ascending[i]), b = parse_semver(ascending[i + 1]);
    // The ASSERT ends the test before *a or *b could be read from an empty optional.
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(SemVer::compare(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(SemVer::compare(*b, *a), 0) << ascending[i + 1] << " > " << ascending[i];
  }
  // Build metadata after "+" and a leading "v" take no part in ordering, so these two must compare
  // equal.
  EXPECT_EQ(SemVer::compare(*parse_semver("1.0.0+build.5"), *parse_semver("v1.0.0")), 0);
  // Each of these must fail to parse: empty text, fewer or more than three numbers, a leading
  // zero, an empty or leading-zero pre-release identifier, an empty identifier between dots, a
  // part that is not a number, and empty build metadata.
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0-a..b", "1.0.x", "1.0.0+"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(UpdateManifest, OffersOnlyANewerVersionForThisPlatform) {
  // The signature text is only carried along: read_manifest does not verify it, and the test
  // expects it back byte for byte.
  const std::string sig = "untrusted comment: x\nRWQ\ntrusted comment: y\nZZ\n";
  auto doc = [&](const std::string& v, const std::string& url = "https://h/z.tar.gz") {
    return kit::manifest(v, url, sig);
  };
  // A pre-release of 0.3.0 is newer than 0.2.16, so it is offered together with the current
  // version and the notes from the document that kit::manifest writes.
  auto newer = read_manifest(doc("0.3.0-beta.1"), "linux-x86_64", "0.2.16");
  ASSERT_TRUE(newer.ok()) << newer.error();
  ASSERT_TRUE(newer.value());
  EXPECT_EQ(newer.value()->version, "0.3.0-beta.1");
  EXPECT_EQ(newer.value()->current_version, "0.2.16");
  EXPECT_EQ(newer.value()->notes, "Better meetings.");
  EXPECT_EQ(newer.value()->signature, sig);
  for (const char* v : {"0.2.16", "0.2.15", "0.2.16-rc.1"}) {  // never a downgrade
    // A version that is not newer gives ok() with an empty value, meaning "no update" rather than
    // an error. 0.2.16-rc.1 counts here because it ranks below 0.2.16.
    auto r = read_manifest(doc(v), "linux-x86_64", "0.2.16");
    ASSERT_TRUE(r.ok()) << v;
    EXPECT_FALSE(r.value()) << v;
  }
  // Each of these is an error, not "no update": another target, an http download URL, a version
  // that is not semver, and text that is not JSON.
  EXPECT_FALSE(read_manifest(doc("0.3.0"), "windows-x86_64", "0.2.16").ok());
  EXPECT_FALSE(read_manifest(doc("0.3.0", "http://h/z.tar.gz"), "linux-x86_64", "0.2.16").ok());
  EXPECT_FALSE(read_manifest(doc("latest"), "linux-x86_64", "0.2.16").ok());
  EXPECT_FALSE(read_manifest("not json", "linux-x86_64", "0.2.16").ok());
}

class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both keys come from the minisign command line in the test's folder. The file is 300003
    // bytes, and the tampering step changes only its last byte.
    key_ = kit::make_key(tmp_.path(), "release");
    other_ = kit::make_key(tmp_.path(), "other");
    ASSERT_FALSE(key_.pub_text.empty()) << "minisign -G failed";
    file_ = tmp_ / "zelqo.tar.gz";
    write_file(file_, std::string(300000, 'z') + "end");
  }
  // As the facility checks a download: through the open file it wrote.
  Status<> verify(const std::string& key_text, const std::string& sig_text) {
    // A key or signature that fails to parse returns its own error before any file is made. Only
    // after both parse is the file copied into a newly created private file and verified through
    // that open handle, as the facility does.
    auto k = parse_public_key(key_text);
    if (!k.ok()) return err(k.error());
    auto s = parse_signature(sig_text);
    if (!s.ok()) return err(s.error());
    // Removing the previous call's file lets create_new make a fresh one at the same path on every
    // call.
    fs::remove(tmp_ / "download");
    auto download = zelqo_desktop_lib::platform::PrivateFile::create_new(tmp_ / "download");
    if (!download) return err(download.error().message());
    EXPECT_TRUE(download->write_all(read_file(file_)));
    return verify_download(k.value(), s.value(), *download);
  }
  TempDir tmp_;
  kit::Key key_, other_;
  fs::path file_;
};

TEST_F(Minisign, AcceptsOnlyTheRightKeyTheRightFileAndTheSignedComment) {
  const std::string sig = kit::sign(key_, file_);
  ASSERT_FALSE(sig.empty());
  // Every form of the key: the setting's base64, the file, the key line.
  const std::string key_line = key_.pub_text.substr(key_.pub_text.find('\n') + 1);
  // All three forms must parse to a key that verifies the same signature.
  for (const std::string& form : {key_.pub_base64, key_.pub_text, key_line}) {
    auto r = verify(form, sig);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  }
  // This fixes the length of the base64 form that make_key returns.
  EXPECT_EQ(key_.pub_base64.size(), 152u);

  // A signature checked against a different key must fail, and the error must name the signature.
  auto other = verify(other_.pub_base64, sig);
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().find("signature"), std::string::npos) << other.error();

  std::string changed_comment = sig;
  // Five characters of the trusted comment are changed in place. In minisign the global signature
  // covers the trusted comment, so an edited comment must fail even though the file and key are
  // unchanged.
  changed_comment.replace(changed_comment.find("zelqo test release"), 5, "ZELQO");
  auto comment = verify(key_.pub_base64, changed_comment);
  ASSERT_FALSE(comment.ok());
  EXPECT_NE(comment.error().find("signature"), std::string::npos);

  // The length stays the same and only the last byte differs, so the check must read the content
  // to its end.
  write_file(file_, std::string(300000, 'z') + "enD");
  auto tampered = verify(key_.pub_base64, sig);
  ASSERT_FALSE(tampered.ok());
  EXPECT_NE(tampered.error().find("signature"), std::string::npos);

  // An empty key and text that is not a minisign signature are both refused at parsing.
  EXPECT_FALSE(parse_public_key("").ok());
  EXPECT_FALSE(parse_signature("garbage").ok());
}

class Unpacking : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unpacking runs through the built installer binary found by build_path, so the test needs it
    // built.
    installer_ = zelqo::test::build_path(std::string(kInstallerName));
    ASSERT_TRUE(fs::exists(installer_)) << installer_;
    fs::create_directories(tmp_ / "outside");
  }
  Status<> unpack(const std::vector<kit::Entry>& entries, std::uint64_t unpacked_limit = kUnpackedLimit) {
    // Each call writes the entries as a tarball and clears the staging folder and the previous
    // download, so rows never see each other's output. It then copies the archive into a new
    // private file and unpacks that open file into staging under the given limit.
    const fs::path archive = tmp_ / "u.tar.gz";
    EXPECT_TRUE(kit::write_tarball(archive, entries));
    fs::remove_all(staging());
    fs::remove(tmp_ / "u.download");
    auto file = zelqo_desktop_lib::platform::PrivateFile::create_new(tmp_ / "u.download");
    if (!file) return err(file.error().message());
    EXPECT_TRUE(file->write_all(read_file(archive)));
    return unpack_with(installer_, *file, staging(), unpacked_limit);
  }
  // The permission bits, as a number to compare with 0755 and the like.
  unsigned mode_of(const fs::path& p) const {
    // symlink_status reads a link's own mode, not its target's. perms::mask keeps the set-id and
    // sticky bits, so a kept 04755 would show as 04755, not 0755.
    return static_cast<unsigned>(fs::symlink_status(p).permissions() & fs::perms::mask);
  }
  // Staging sits inside tmp_ beside "outside", so one ".." from staging lands in tmp_.
  fs::path staging() const { return tmp_ / ".zelqo.update"; }
  TempDir tmp_;
  fs::path installer_;
};

TEST_F(Unpacking, KeepsTheTreeAndItsModes) {
  // The archive holds a folder, an executable, a plain file and a relative link. The executable
  // bit and the link must both survive unpacking.
  auto r = unpack({{kit::Entry::Dir, "./lib", "", 0755},
                   {kit::Entry::File, "./zelqo", "#!/bin/sh\n", 0755},
                   {kit::Entry::File, "./lib/data", "bytes", 0644},
                   {kit::Entry::Symlink, "./current", "zelqo", 0777}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(staging() / "lib" / "data"), "bytes");
  EXPECT_EQ(access((staging() / "zelqo").c_str(), X_OK), 0);
  EXPECT_TRUE(fs::is_symlink(staging() / "current"));
}

TEST_F(Unpacking, RefusesEntriesThatReachOutOfTheStagingFolder) {
  const std::string out = (tmp_ / "outside").string();
  // Each row is a separate archive. must_not_exist is where its escaping file would land: "../x"
  // from staging is tmp_/x, and "a/../../y" is tmp_/y. The hard-link row has no such path and is
  // checked after the loop instead.
  struct Row {
    const char* name;
    std::vector<kit::Entry> entries;
    fs::path must_not_exist;
  } rows[] = {
      {"dot-dot", {{kit::Entry::File, "ok", "x"}, {kit::Entry::File, "../x", "evil"}}, tmp_ / "x"},
      {"dot-dot inside", {{kit::Entry::File, "a/../../y", "evil"}}, tmp_ / "y"},
      {"absolute", {{kit::Entry::File, out + "/abs", "evil"}}, tmp_ / "outside" / "abs"},
      {"through a symlink", {{kit::Entry::Symlink, "link", out}, {kit::Entry::File, "link/s", "evil"}},
       tmp_ / "outside" / "s"},
      {"hard link to a file outside", {{kit::Entry::Hardlink, "h", out + "/target"}}, {}},
  };
  // The hard-link row needs a real target outside staging, and that target's content must still
  // read "mine" afterwards.
  write_file(tmp_ / "outside" / "target", "mine");
  for (const auto& row : rows) {
    auto r = unpack(row.entries);
    EXPECT_FALSE(r.ok()) << row.name;
    // The whole archive is refused. This check also shows that no escaping file was written before
    // the refusal, even when an accepted entry such as "ok" comes first.
    if (!row.must_not_exist.empty()) EXPECT_FALSE(fs::exists(row.must_not_exist)) << row.name;
  }
  EXPECT_EQ(read_file(tmp_ / "outside" / "target"), "mine");
  // No hard link named h may appear in the outside folder.
  EXPECT_FALSE(fs::exists(tmp_ / "outside" / "h"));
}

TEST_F(Unpacking, NeverSetsAGroupOrOtherWriteBitAndLeavesTheTopFolderAsItIs) {
  // Group and other write bits are cleared and nothing is added: 0777 becomes 0755, 0666 becomes
  // 0644, and 0640 stays 0640. The "." and "./" entries ask for 0777 and 0707 on the top folder
  // and must be ignored.
  auto r = unpack({{kit::Entry::Dir, ".", "", 0777},
                   {kit::Entry::Dir, "./lib", "", 0777},
                   {kit::Entry::File, "./zelqo", "#!/bin/sh\n", 0777},
                   {kit::Entry::File, "./lib/data", "bytes", 0666},
                   {kit::Entry::File, "./deep/inner/file", "f", 0640},
                   {kit::Entry::Dir, "./", "", 0707}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(mode_of(staging()), 0755u) << "the \".\" entry changed the staging folder";
  EXPECT_EQ(mode_of(staging() / "lib"), 0755u);
  EXPECT_EQ(mode_of(staging() / "zelqo"), 0755u);
  EXPECT_EQ(mode_of(staging() / "lib" / "data"), 0644u);
  EXPECT_EQ(mode_of(staging() / "deep" / "inner" / "file"), 0640u);
  // Folders the archive does not list are made without those bits as well.
  for (const fs::path& p : {staging() / "deep", staging() / "deep" / "inner"}) EXPECT_EQ(mode_of(p) & 022u, 0u) << p;
}

TEST_F(Unpacking, NeverKeepsSetIdOrStickyBits) {
  // Each row must end at 0755. For example, 07777 loses 07000 and 022, and the folder's 03777
  // loses 03000 and 022. 04755, 02755 and 01755 lose only their high bit.
  struct Row {
    kit::Entry entry;
    fs::path path;
  } rows[] = {
      {{kit::Entry::File, "./suid", "#!/bin/sh\n", 04755}, "suid"},
      {{kit::Entry::File, "./sgid", "#!/bin/sh\n", 02755}, "sgid"},
      {{kit::Entry::File, "./all", "#!/bin/sh\n", 07777}, "all"},
      {{kit::Entry::Dir, "./shared", "", 03777}, "shared"},
      {{kit::Entry::Dir, "./sticky", "", 01755}, "sticky"},
  };
  std::vector<kit::Entry> entries;
  for (const auto& row : rows) entries.push_back(row.entry);
  // All five entries go into one archive, so a single unpack must strip every kind of bit.
  auto r = unpack(entries);
  ASSERT_TRUE(r.ok()) << r.error();
  for (const auto& row : rows) EXPECT_EQ(mode_of(staging() / row.path), 0755u) << row.entry.name;
}

// A small archive must not fill the disk: past the limit the whole archive is refused, and
// nothing of it stays.
TEST_F(Unpacking, StopsOnceTheUnpackedBytesPassTheLimit) {
  // 4 << 20 is 4194304, the number the error text must carry.
  constexpr std::uint64_t kLimit = 4u << 20;
  // A mebibyte of zeros compresses to very little, so the archive stays small while its unpacked
  // size grows.
  const std::string mib(1u << 20, '\0');
  auto files = [&](int n, const std::string& data) {
    std::vector<kit::Entry> entries = {{kit::Entry::Dir, "./lib", "", 0755}};
    for (int i = 0; i < n; ++i) entries.push_back({kit::Entry::File, "./lib/f" + std::to_string(i), data, 0644});
    return entries;
  };
  // The limit is inclusive: four 1 MiB files, exactly 4194304 bytes, are taken. One byte more is
  // refused, whether it comes as a single large file, a fifth file, or a one-byte extra file
  // (4194305 bytes).
  struct Row {
    const char* name;
    std::vector<kit::Entry> entries;
    bool taken;
  } rows[] = {
      {"up to the limit", files(4, mib), true},
      {"one file past it", {{kit::Entry::File, "./big", std::string(kLimit + 1, '\0'), 0644}}, false},
      {"files that pass it together", files(5, mib), false},
      {"one byte past it", [&] { auto e = files(4, mib); e.push_back({kit::Entry::File, "./x", "x", 0644}); return e; }(),
       false},
  };
  for (const auto& row : rows) {
    auto r = unpack(row.entries, kLimit);
    EXPECT_EQ(r.ok(), row.taken) << row.name << ": " << (r.ok() ? "" : r.error());
    if (r.ok()) continue;
    EXPECT_NE(r.error().find("unpacks to more than 4194304 bytes"), std::string::npos) << row.name << ": " << r.error();
    // With symlink_status even a dangling link at the staging path counts. A refusal must remove
    // whatever was unpacked before the limit was passed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging()))) << row.name << ": the unpacked part stayed";
  }
  // The default limit is 1 GiB.
  EXPECT_EQ(kUnpackedLimit, 1ull << 30);
}

TEST_F(Unpacking, TakesOnlyFilesFoldersAndLinksThatStayInside) {
  const std::vector<kit::Entry> tree = {{kit::Entry::Dir, "./lib", "", 0755},
                                        {kit::Entry::File, "./zelqo", "#!/bin/sh\n", 0755}};
  // Each row is the base tree plus one entry, so a refusal can only come from that entry.
  auto with = [&](kit::Entry e) {
    auto entries = tree;
    entries.push_back(std::move(e));
    return entries;
  };
  // Links are taken when they resolve inside staging; "../zelqo" from lib lands on the top's
  // zelqo. FIFOs and hard links are refused even when they point inside. Links that leave through
  // "..", an absolute path or the self link are refused, and so is an empty target.
  struct Row {
    kit::Entry entry;
    bool taken;
  } rows[] = {
      {{kit::Entry::Symlink, "./current", "zelqo"}, true},
      {{kit::Entry::Symlink, "./lib/up", "../zelqo"}, true},
      {{kit::Entry::Symlink, "./lib/self", "."}, true},
      {{kit::Entry::Fifo, "./pipe", ""}, false},
      {{kit::Entry::Hardlink, "./again", "zelqo"}, false},
      {{kit::Entry::Symlink, "./out", "../outside"}, false},
      {{kit::Entry::Symlink, "./lib/out", "../../outside"}, false},
      {{kit::Entry::Symlink, "./abs", (tmp_ / "outside").string()}, false},
      {{kit::Entry::Symlink, "./round", "lib/../.."}, false},
      {{kit::Entry::Symlink, "./lib/back", "self/.."}, false},  // self is "." : its ".." is the top's parent
      {{kit::Entry::Symlink, "./empty", ""}, false},
  };
  for (const auto& row : rows) {
    auto r = unpack(with(row.entry));
    EXPECT_EQ(r.ok(), row.taken) << row.entry.name << " -> " << row.entry.data << ": " << (r.ok() ? "" : r.error());
    // A refusal must name the entry that caused it.
    if (!row.taken && !r.ok())
      EXPECT_NE(r.error().find(row.entry.name), std::string::npos) << r.error();
  }
}

// The installer step on a small copy whose program records that it ran.
class InstallerStep : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both progs write "old" or "new" to tmp_/ran, which "../ran" reaches from either folder.
    // After the swap, that file tells which tree was started.
    installed_ = tmp_ / "zelqo";
    write_file(installed_ / "prog", "#!/bin/sh\necho old > \"$(dirname \"$0\")/../ran\"\n");
    // The old-only and new-only files show which tree sits at the installed path.
    write_file(installed_ / "old-only", "o");
    write_file(staging_for() / "prog", "#!/bin/sh\necho new > \"$(dirname \"$0\")/../ran\"\n");
    write_file(staging_for() / "new-only", "n");
    // owner_all (0700) makes both scripts runnable.
    for (const auto& p : {installed_ / "prog", staging_for() / "prog"})
      fs::permissions(p, fs::perms::owner_all);
  }
  fs::path staging_for() const { return tmp_ / ".zelqo.update"; }
  std::vector<std::string> argv(pid_t wait_pid) {
    // These are the installer's own arguments; the binary's path is put first so the line can
    // start a child. wait_pid is the process the step must wait out before it swaps.
    InstallerArgs a;
    a.wait_pid = wait_pid;
    a.installed = installed_;
    a.staging = staging_for();
    a.start = "prog";
    auto line = installer_command_line(a);
    line.insert(line.begin(), zelqo::test::build_path(std::string(kInstallerName)));
    return line;
  }
  TempDir tmp_;
  fs::path installed_;
};

TEST_F(InstallerStep, WaitsForTheOldProcessThenSwapsAndStartsTheNewProgram) {
  zelqo::test::Child old({"/bin/sleep", "30"});
  // XDG_STATE_HOME points into the test's folder, so anything the step keeps under the state
  // folder stays there.
  zelqo::test::Child step(argv(old.pid()), {{"XDG_STATE_HOME", (tmp_ / "state").string()}});
  // After 400 ms with the old process still alive, the old-only file must still be in place.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(fs::exists(installed_ / "old-only")) << "swapped while the old process ran";
  old.kill(SIGKILL);
  (void)old.wait();
  // Once the old process is gone, the step must finish with status 0 within 10 s.
  EXPECT_EQ(step.wait(std::chrono::seconds(10)), 0);
  EXPECT_TRUE(fs::exists(installed_ / "new-only"));
  EXPECT_FALSE(fs::exists(installed_ / "old-only"));
  EXPECT_FALSE(fs::exists(staging_for()));
  // The new program may still be starting after the step exits, so this polls for its mark for up
  // to 100 × 50 ms, which is 5 s.
  for (int i = 0; i < 100 && read_file(tmp_ / "ran").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_file(tmp_ / "ran"), "new\n");
}

TEST_F(InstallerStep, AnInterruptedUpdateLeavesTheOldCopyRunnable) {
  zelqo::test::Child old({"/bin/sleep", "30"});
  {
    zelqo::test::Child step(argv(old.pid()), {{"XDG_STATE_HOME", (tmp_ / "state").string()}});
    // The step is killed at 300 ms, while the old process is still alive and holding it back.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    step.kill(SIGKILL);
    (void)step.wait();
  }
  old.kill(SIGKILL);
  (void)old.wait();
  EXPECT_TRUE(fs::exists(installed_ / "old-only"));
  // The old copy must still start and write "old".
  EXPECT_EQ(kit::run(kit::quoted((installed_ / "prog").string())), 0);
  EXPECT_EQ(read_file(tmp_ / "ran"), "old\n");

  // A staging folder that is not beside the copy, or a program outside it, is refused.
  auto line = argv(1);
  // Dropping the binary path leaves only the arguments that parse_installer_args reads.
  line.erase(line.begin());
  auto a = parse_installer_args(line);
  ASSERT_TRUE(a.ok()) << a.error();
  // Indexes 5 and 7 follow the layout installer_command_line produces, holding the staging folder
  // and the start program. A change to that layout must be matched here.
  line[5] = (tmp_ / "elsewhere").string();
  EXPECT_FALSE(parse_installer_args(line).ok());
  line = argv(1);
  line.erase(line.begin());
  line[7] = "../prog";
  EXPECT_FALSE(parse_installer_args(line).ok());
}

// The facility's download and install for a copy "installed" in a folder of the test's own,
// from the stand-in's update routes.
using Download = kit::DownloadKit<>;

TEST_F(Download, AnArchiveOverItsLimitIsCutOrNotDownloadedAtAll) {
  // A one-byte file is published, but each download answer below is a 16 MiB body from a fault, so
  // only the size limit decides the outcome.
  write_file(tmp_ / "small.tar.gz", "x");
  const Update update = publish(tmp_ / "small.tar.gz");
  Config c = config();
  c.archive_limit = 1 << 20;
  auto u = Updater::build(c, std::chrono::seconds(20));
  ASSERT_TRUE(u.ok()) << u.error();
  // The answer either announces its length or leaves it out, and both cases must end in the same
  // error.
  for (bool announced : {true, false}) {
    standin_->fault({{"route", "download"}, {"status", 200}, {"body_size", 16 << 20}, {"announce_length", announced},
                     {"content_type", "application/octet-stream"}});
    std::uint64_t received = 0;
    bool finished = false;
    auto r = u->download_and_install(
        update, [&](std::size_t n, std::optional<std::uint64_t>) { received += n; }, [&] { finished = true; },
        [] { return true; });
    ASSERT_FALSE(r.ok()) << announced;
    EXPECT_EQ(r.error(), "network error (too large): the answer passed the limit of 1048576 bytes") << announced;
    EXPECT_FALSE(finished);
    // When the announced length is over the limit, the body is refused before any chunk reaches
    // the callback.
    if (announced) EXPECT_EQ(received, 0u) << "an announced length above the limit is not downloaded";
    EXPECT_LE(received, 1u << 20);
    // After the failure, only the installed folder is left in apps: no download file and no
    // staging folder.
    EXPECT_EQ(beside_the_copy(), std::vector<std::string>{"zelqo"});
  }
  // The default archive limit is 512 MiB, and a default Config carries it.
  EXPECT_EQ(kArchiveLimit, 512ull << 20);
  EXPECT_EQ(Config{}.archive_limit, kArchiveLimit);
  // exit_code_ stays empty because the exit hook was never called.
  EXPECT_FALSE(exit_code_);
}

// The download is a file of its own, made new (0600) and never through what lies at its path;
// what is unpacked is the very file whose signature was checked, whatever is put at the path later.
TEST_F(Download, UnpacksTheVeryFileItVerified) {
  // The two archives differ only in MARK, so the staged MARK shows which archive was unpacked.
  const fs::path good = tmp_ / "good.tar.gz";
  ASSERT_TRUE(kit::write_tarball(good, {{kit::Entry::File, "zelqo-headless", "#!/bin/sh\n", 0755},
                                        {kit::Entry::File, std::string(kInstallerName), "x", 0755},
                                        {kit::Entry::File, "MARK", "verified"}}));
  const fs::path other = tmp_ / "other.tar.gz";
  ASSERT_TRUE(kit::write_tarball(other, {{kit::Entry::File, "zelqo-headless", "#!/bin/sh\n", 0755},
                                         {kit::Entry::File, std::string(kInstallerName), "x", 0755},
                                         {kit::Entry::File, "MARK", "swapped in"}}));
  const Update update = publish(good);
  write_file(tmp_ / "victim", "mine");
  // Writing through this link would change a file the test owns and expects to still read "mine".
  fs::create_symlink(tmp_ / "victim", download_path());  // left at the download's path
  // The answer is held back until release_faults, which keeps the download in progress while the
  // loop below looks at its file.
  standin_->fault({{"route", "download"}, {"delay_ms", 60000}});
  auto u = Updater::build(config(), std::chrono::seconds(20));
  ASSERT_TRUE(u.ok()) << u.error();

  std::string unpacked;
  std::optional<Status<>> result;
  // The call runs in its own thread because it blocks while the answer is held back.
  std::thread install([&] {
    result = u->download_and_install(
        update, [](std::size_t, std::optional<std::uint64_t>) {},
        [&] { fs::rename(other, download_path()); },  // after the download, before its check
        [&] {
          // This reads what was unpacked, then returns false so the hand-over is called off and
          // the copy is left as it was.
          unpacked = read_file(tmp_ / "apps" / ".zelqo.update" / "MARK");
          return false;
        });
  });
  // While the answer is held back, the download file is there.
  struct stat st {};
  // lstat is used, not stat, so the planted link is not taken for the download; only a regular
  // file at that path counts. The loop polls for up to 200 × 25 ms.
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    seen = ::lstat(download_path().c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  standin_->release_faults();
  // The thread is joined before any ASSERT can return, because leaving the test with a joinable
  // std::thread calls std::terminate.
  install.join();
  ASSERT_TRUE(seen) << "no download file of its own at " << download_path();
  // The file must have owner read and write only and a single link, so it is no hard link to
  // another file.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(read_file(tmp_ / "victim"), "mine") << "written through the link at the download's path";
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error(), "the installation was called off before the hand-over");
  // The file renamed over the path after the download is not the one that was unpacked.
  EXPECT_EQ(unpacked, "verified");
  EXPECT_EQ(beside_the_copy(), std::vector<std::string>{"zelqo"});
  EXPECT_FALSE(exit_code_);
}

// The test builds its own server and key instead of using DownloadKit, because only the check is
// exercised.
TEST(UpdateCheck, ReadsTheManifestOverHttps) {
  TempDir tmp;
  fs::create_directories(tmp / "dl");
  zelqo::test::Standin::Options o;
  o.args = {"--downloads", (tmp / "dl").string()};
  zelqo::test::Standin standin(o);
  ASSERT_TRUE(standin.running()) << standin.error();
  // ZELQO_CA_FILE names the server's CA file; it is unset at the end of the test.
  setenv("ZELQO_CA_FILE", standin.ca_file().c_str(), 1);
  auto key = kit::make_key(tmp.path(), "k");
  Config c;
  c.endpoint = standin.base_url() + "/downloads/linux/latest.json";
  c.pubkey = key.pub_base64;
  c.current_version = "0.2.16";
  auto u = Updater::build(c, std::chrono::seconds(20));
  ASSERT_TRUE(u.ok()) << u.error();

  // With no latest.json in the folder yet, the check fails with the server's 404.
  auto missing = u->check();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Update manifest request failed with status: 404");

  // The signature "s" is accepted here, which shows that check only reads the manifest and does
  // not verify the signature.
  write_file(tmp / "dl" / "latest.json", kit::manifest("0.2.17", standin.base_url() + "/downloads/linux/z.tar.gz", "s"));
  auto found = u->check();
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_TRUE(found.value());
  EXPECT_EQ(found.value()->version, "0.2.17");

  // A fault answers the manifest route with 503, which is reported the same way as the 404.
  standin.fault({{"route", "manifest"}, {"status", 503}});
  auto unavailable = u->check();
  ASSERT_FALSE(unavailable.ok());
  EXPECT_EQ(unavailable.error(), "Update manifest request failed with status: 503");

  // An http endpoint is refused when the updater is built, before any request is made.
  c.endpoint = "http://127.0.0.1:" + std::to_string(standin.port()) + "/downloads/linux/latest.json";
  EXPECT_FALSE(Updater::build(c, std::chrono::seconds(20)).ok());
  c.endpoint = standin.base_url() + "/downloads/linux/latest.json";
  // An empty public key is refused at build time as well.
  c.pubkey = "";
  EXPECT_FALSE(Updater::build(c, std::chrono::seconds(20)).ok());
  unsetenv("ZELQO_CA_FILE");
}

}  // namespace
}  // namespace zelqo::updater

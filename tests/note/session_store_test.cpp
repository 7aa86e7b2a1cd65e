// The store on disk: folders, listing, deleting, atomic writes and serialised update cycles.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "framework_core/log.h"
#include "note/session_store.h"
#include "support/other_account.h"
#include "support/temp_dir.h"

namespace note = zelqo_desktop_lib::note;
namespace fs = std::filesystem;
using note::Session;
using note::SessionStore;
using zelqo::test::read_file;
using zelqo::test::TempDir;
using zelqo::test::write_file;

namespace {

// Three ids in the lowercase hyphenated form, used as folder names and record ids throughout.
constexpr const char* kId1 = "0b9f4c1e-5a7d-4e21-9c3b-2f6d8e1a7b40";
constexpr const char* kId2 = "7d3c2b1a-0f9e-4d8c-b7a6-958473625140";
constexpr const char* kId3 = "c0ffee00-1234-4abc-8def-0123456789ab";

// Only id and startedAt are set; status and duration keep the Session defaults.
Session make(const std::string& id, const std::string& started) {
  Session s;
  s.id = id;
  s.started_at = started;
  return s;
}

// root sits two levels below the temporary folder and is not created, so tests can see which calls
// create it. The store is constructed before the folder exists.
struct StoreFixture : ::testing::Test {
  TempDir tmp;
  fs::path root = tmp / "data/sessions";
  SessionStore store{root};

  // Writes straight through write_session_file, because save_session refuses to create a recording
  // folder.
  void put(const Session& s) {
    fs::create_directories(root / s.id);
    ASSERT_TRUE(note::write_session_file(root / s.id, s).ok());
  }
};

}  // namespace

// Accepts the hyphenated form in either case, 32 bare hex digits, the braced form and the urn:uuid
// form. It rejects wrong lengths, non-hex digits, misplaced hyphens, braces around the undashed
// form, and any path parts.
TEST(SessionId, StandardForms) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"0b9f4c1e-5a7d-4e21-9c3b-2f6d8e1a7b40", true},
      {"0B9F4C1E-5A7D-4E21-9C3B-2F6D8E1A7B40", true},
      {"0b9f4c1e5a7d4e219c3b2f6d8e1a7b40", true},
      {"{0b9f4c1e-5a7d-4e21-9c3b-2f6d8e1a7b40}", true},
      {"urn:uuid:0b9f4c1e-5a7d-4e21-9c3b-2f6d8e1a7b40", true},
      {"abc", false},
      {"", false},
      {"notes", false},
      {"0b9f4c1e-5a7d-4e21-9c3b-2f6d8e1a7b4", false},
      {"0b9f4c1e-5a7d-4e21-9c3b-2f6d8e1a7b4g", false},
      {"0b9f4c1e5a7d-4e21-9c3b-2f6d8e1a7b40-", false},
      {"{0b9f4c1e5a7d4e219c3b2f6d8e1a7b40}", false},
      {"../0b9f4c1e-5a7d-4e21-9c3b-2f6d8e1a", false},
      {"0b9f4c1e-5a7d-4e21-9c3b-2f6d8e1a7b40/..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(note::is_session_id(c.text), c.ok) << c.text;
}

TEST_F(StoreFixture, SessionDirKeepsTheIdTextAndTouchesNothing) {
  // The id text is joined to root unchanged, keeping braces and uppercase, and nothing is created
  // on disk.
  auto d = note::session_dir_in(root, "{0B9F4C1E-5A7D-4E21-9C3B-2F6D8E1A7B40}");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, root / "{0B9F4C1E-5A7D-4E21-9C3B-2F6D8E1A7B40}");
  EXPECT_FALSE(fs::exists(root));
  auto bad = note::session_dir_in(root, "../x");
  ASSERT_FALSE(bad.ok());
  // The id is checked before any path is built, so "../x" never becomes a path.
  EXPECT_EQ(bad.error().kind, note::IoErrorKind::InvalidInput);
  EXPECT_EQ(bad.error().message, "not a session id");
}

TEST_F(StoreFixture, MissingSessionsFolderIsCreatedByEveryLookup) {
  // Listing, deleting and loading each recreate a missing root, even when the load itself then
  // fails.
  EXPECT_TRUE(store.list_sessions().empty());
  EXPECT_TRUE(fs::is_directory(root));
  fs::remove_all(tmp / "data");
  EXPECT_TRUE(store.delete_session(kId1).ok());
  EXPECT_TRUE(fs::is_directory(root));
  fs::remove_all(tmp / "data");
  EXPECT_FALSE(store.load_session(kId1).ok());
  EXPECT_TRUE(fs::is_directory(root));
}

TEST_F(StoreFixture, SaveLoadRoundTripAndFileBytes) {
  Session s = make(kId1, "2025-01-02T10:00:00Z");
  s.title = "a\tb";
  s.user_notes = std::string("\x01", 1);
  fs::create_directories(root / kId1);
  // The folder is made first, because save only writes into an existing one.
  ASSERT_TRUE(store.save_session(s).ok());
  std::string bytes = read_file(root / kId1 / "session.json");
  ASSERT_FALSE(bytes.empty());
  // The file ends at the closing brace with no newline after it.
  EXPECT_EQ(bytes.back(), '}');
  // The file holds the pretty form, with a space after each colon and control bytes escaped.
  EXPECT_NE(bytes.find("\"title\": \"a\\tb\""), std::string::npos);
  EXPECT_NE(bytes.find("\"userNotes\": \"\\u0001\""), std::string::npos);
  // After a successful save, no temporary file is left beside the record.
  EXPECT_FALSE(fs::exists(root / kId1 / "session.json.tmp"));
  auto back = store.load_session(kId1);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, s);
}

TEST_F(StoreFixture, SaveNeverCreatesTheRecordingFolder) {
  // A missing recording folder makes save fail rather than create it, and an invalid id fails with
  // the same message as delete.
  auto r = store.save_session(make(kId1, "x"));
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(fs::exists(root / kId1));
  EXPECT_EQ(store.save_session(make("abc", "x")).error().message, "not a session id");
}

TEST_F(StoreFixture, ListingSkipsWhatCannotBeReadAndSortsByStartBytes) {
  // Order is by the bytes of startedAt, ascending. "2025-01-01" is a prefix of
  // "2025-01-01T23:59:59Z", so kId3 comes first, then kId2, then kId1.
  put(make(kId1, "2025-01-02T10:00:00Z"));
  put(make(kId2, "2025-01-01T23:59:59Z"));
  put(make(kId3, "2025-01-01"));
  // Not UUID-named, though readable.
  fs::create_directories(root / "notes");
  note::write_session_file(root / "notes", make("notes", "2000")).value();
  // UUID-named folder without a record.
  fs::create_directories(root / "11111111-2222-4333-8444-555555555555");
  // Record without durationSeconds.
  write_file(root / "22222222-2222-4333-8444-555555555555/session.json",
             R"({"id":"22222222-2222-4333-8444-555555555555","status":"ready","startedAt":"1999"})");
  // Status that does not exist.
  write_file(root / "33333333-2222-4333-8444-555555555555/session.json",
             R"({"id":"33333333-2222-4333-8444-555555555555","status":"paused","startedAt":"1999","durationSeconds":1})");
  // A plain file with a UUID name.
  write_file(root / "44444444-2222-4333-8444-555555555555", "{}");

  // Only UUID-named folders whose session.json reads cleanly are listed. Each bad entry above is
  // skipped without failing the whole listing.
  auto list = store.list_sessions();
  std::vector<std::string> ids;
  for (const auto& s : list) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{kId3, kId2, kId1}));
  // Skipped folders stay on disk untouched.
  EXPECT_TRUE(fs::exists(root / "22222222-2222-4333-8444-555555555555/session.json"));
  EXPECT_TRUE(fs::exists(root / "notes"));
}

TEST_F(StoreFixture, ARecordLargerThanAnyTheProgramWritesIsLeftOutAndLogged) {
  const fs::path logs = tmp / "logs";
  // The log is opened in the temporary folder so the warning can be read back after shutdown.
  zelqo::log::init({logs});
  // Valid records padded with white space to the bound and one byte past it.
  auto padded = [&](const std::string& id, std::size_t size) {
    std::string text = note::session_file_text(make(id, "2025-01-01T00:00:00Z"));
    // Trailing spaces keep the record valid (see surrounding_whitespace), so file size alone
    // decides the outcome.
    text.resize(size, ' ');
    fs::create_directories(root / id);
    write_file(root / id / "session.json", text);
  };
  // A file of exactly kMaxSessionFileBytes is accepted; one byte more is not.
  padded(kId1, note::kMaxSessionFileBytes);
  padded(kId2, note::kMaxSessionFileBytes + 1);
  put(make(kId3, "2025-01-02T00:00:00Z"));
  std::vector<std::string> ids;
  for (const auto& s : store.list_sessions()) ids.push_back(s.id);
  zelqo::log::shutdown();
  EXPECT_EQ(ids, (std::vector<std::string>{kId1, kId3}));
  EXPECT_TRUE(store.load_session(kId1).ok());
  auto big = store.load_session(kId2);
  ASSERT_FALSE(big.ok());
  // Loading the oversized record fails with the generic message for EFBIG.
  EXPECT_EQ(big.error().message, std::error_code(EFBIG, std::generic_category()).message());
  // The one left out is named in the log and stays on disk.
  const std::string log = read_file(logs / "Zelqo.log");
  // The warning names the full path of the left-out file and the byte bound.
  EXPECT_NE(log.find("[zelqo_desktop_lib::note][WARN] session store: " + (root / kId2 / "session.json").string() +
                     " is larger than any record (4194304 bytes); it is left out"),
            std::string::npos)
      << log;
  // The file exactly at the bound is not mentioned in the log at all.
  EXPECT_EQ(log.find(kId1), std::string::npos) << log;
  // The oversized file is neither cut down nor removed.
  EXPECT_EQ(fs::file_size(root / kId2 / "session.json"), note::kMaxSessionFileBytes + 1);
}

TEST_F(StoreFixture, ARecordThatNamesAnotherFolderIsListedOnlyWithItsFolder) {
  put(make(kId1, "2025-01-01"));
  fs::create_directories(root / kId2);
  // The kId2 folder holds a record whose id is kId1.
  ASSERT_TRUE(note::write_session_file(root / kId2, make(kId1, "2025-01-02")).ok());
  // The same UUID in another of its text forms still names another folder.
  const std::string upper = "0B9F4C1E-5A7D-4E21-9C3B-2F6D8E1A7B40";
  fs::create_directories(root / kId3);
  ASSERT_TRUE(note::write_session_file(root / kId3, make(upper, "2025-01-03")).ok());

  // A record whose id differs from its folder name is left out of list_sessions, and the uppercase
  // spelling of kId1 counts as different. list_stored_sessions still reports all three records,
  // each with the folder it was found in.
  auto list = store.list_sessions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, kId1);
  auto stored = store.list_stored_sessions();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].folder, kId1);
  EXPECT_EQ(stored[1].folder, kId2);
  EXPECT_EQ(stored[1].session.id, kId1);
  EXPECT_EQ(stored[2].folder, kId3);

  // Loading or changing such a folder's record reaches neither it nor the recording it names.
  const auto before1 = read_file(root / kId1 / "session.json");
  const auto before2 = read_file(root / kId2 / "session.json");
  // Loading such a folder fails with InvalidData, and update refuses it before the callback ever
  // runs.
  for (const char* folder : {kId2, kId3}) {
    auto loaded = store.load_session(folder);
    ASSERT_FALSE(loaded.ok()) << folder;
    EXPECT_EQ(loaded.error().kind, note::IoErrorKind::InvalidData);
    bool called = false;
    auto changed = store.update_session(folder, [&](note::Session& s) {
      called = true;
      s.title = "changed";
      return true;
    });
    EXPECT_FALSE(changed.ok()) << folder;
    EXPECT_FALSE(called);
  }
  // Neither the mismatched folder nor the folder its record names was rewritten.
  EXPECT_EQ(read_file(root / kId1 / "session.json"), before1);
  EXPECT_EQ(read_file(root / kId2 / "session.json"), before2);
  EXPECT_TRUE(store.load_session(kId1).ok());
}

TEST_F(StoreFixture, ListingIsStableForEqualStarts) {
  // Byte order, not locale: "Z" (0x5A) sorts before "a" (0x61), and a non-ASCII byte last.
  put(make(kId1, "2025-01-01T00:00:00a"));
  put(make(kId2, "2025-01-01T00:00:00\xC3\xA9"));
  put(make(kId3, "2025-01-01T00:00:00Z"));
  // "Z" before "a" before a non-ASCII byte matches unsigned byte comparison of startedAt.
  auto list = store.list_sessions();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, kId3);
  EXPECT_EQ(list[1].id, kId1);
  EXPECT_EQ(list[2].id, kId2);

  // Equal keys keep the order in which the folder was listed.
  TempDir other;
  SessionStore st(other.path());
  // All four records share one start, so their order depends only on how ties are broken.
  std::vector<std::string> ids = {kId1, kId2, kId3, "44444444-2222-4333-8444-555555555555"};
  for (const auto& id : ids) {
    fs::create_directories(other.path() / id);
    note::write_session_file(other.path() / id, make(id, "same")).value();
  }
  std::vector<std::string> listed;
  // directory_iterator order is unspecified, so the expected order is read from the file system
  // itself. The listing must match it, which requires a stable sort.
  for (fs::directory_iterator it(other.path()); it != fs::directory_iterator(); ++it) {
    listed.push_back(it->path().filename().string());
  }
  std::vector<std::string> got;
  for (const auto& s : st.list_sessions()) got.push_back(s.id);
  EXPECT_EQ(got, listed);
}

TEST_F(StoreFixture, DeleteRules) {
  put(make(kId1, "x"));
  // A nested file shows that delete removes a folder that is not empty.
  write_file(root / kId1 / "mic/000001.m4a", "data");
  ASSERT_TRUE(store.delete_session(kId1).ok());
  EXPECT_FALSE(fs::exists(root / kId1));
  // Deleting an id with no folder succeeds.
  EXPECT_TRUE(store.delete_session(kId2).ok()) << "a missing folder counts as deleted";
  auto bad = store.delete_session("abc");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "not a session id");
  // A path-like id never reaches the file system.
  fs::create_directories(tmp / "data/keep");
  // A path-like id is rejected before any removal, so the sibling folder survives.
  EXPECT_FALSE(store.delete_session("../keep").ok());
  EXPECT_TRUE(fs::exists(tmp / "data/keep"));
}

TEST_F(StoreFixture, DeleteGoesThroughTheReservedNameAndFinishDeletesCompletesOnlyThose) {
  put(make(kId1, "x"));
  write_file(root / kId1 / "mic/000001.m4a", "data");
  // Left by an earlier delete of the same id that a kill stopped: no obstacle.
  write_file(root / (std::string(kId1) + ".deleting") / "mixed/chunk_000.m4a", "old");
  ASSERT_TRUE(store.delete_session(kId1).ok());
  EXPECT_FALSE(fs::exists(root / kId1));
  EXPECT_FALSE(fs::exists(root / (std::string(kId1) + ".deleting")));

  write_file(root / (std::string(kId2) + ".deleting") / "mic/000001.m4a", "a");
  // finish_deletes removes .deleting folders whose stem is a session id in any accepted form,
  // braced ones included. It leaves a stem that is not an id, a plain file with an id stem, and
  // live record folders.
  write_file(root / (std::string("{") + kId3 + "}.deleting") / "session.json", "{}");
  write_file(root / "notes.deleting/keep", "k");
  write_file(root / "44444444-2222-4333-8444-555555555555.deleting", "a plain file");
  // The id is recreated after its delete, so finish_deletes must leave this live folder alone.
  put(make(kId1, "y"));
  store.finish_deletes();
  EXPECT_FALSE(fs::exists(root / (std::string(kId2) + ".deleting")));
  EXPECT_FALSE(fs::exists(root / (std::string("{") + kId3 + "}.deleting")));
  EXPECT_TRUE(fs::exists(root / "notes.deleting/keep"));
  EXPECT_TRUE(fs::exists(root / "44444444-2222-4333-8444-555555555555.deleting"));
  EXPECT_TRUE(fs::exists(root / kId1 / "session.json"));
}

// --- write_file_atomic -----------------------------------------------------------------------

TEST(WriteFileAtomic, PathsWithoutAFileName) {
  // Paths with no final file name are rejected as InvalidInput before any disk access.
  for (const char* p : {"", "/", "..", "dir/.."}) {
    auto r = note::write_file_atomic(p, "x");
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error().kind, note::IoErrorKind::InvalidInput) << p;
    EXPECT_EQ(r.error().message, "not a file path") << p;
  }
}

TEST(WriteFileAtomic, TrailingSeparatorNamesTheFile) {
  TempDir tmp;
  // A trailing separator is ignored, and the file named before it is written.
  ASSERT_TRUE(note::write_file_atomic((tmp / "a.json").string() + "/", "v").ok());
  EXPECT_EQ(read_file(tmp / "a.json"), "v");
}

TEST(WriteFileAtomic, ReplacesAndReusesALeftOverTemporaryFile) {
  TempDir tmp;
  fs::path target = tmp / "session.json";
  write_file(target, "old");
  // The leftover temporary file is longer than the new content. Since the target must read exactly
  // "new", no stale bytes may remain.
  write_file(tmp / "session.json.tmp", std::string(10000, 'z'));
  ASSERT_TRUE(note::write_file_atomic(target, "new").ok());
  EXPECT_EQ(read_file(target), "new");
  EXPECT_FALSE(fs::exists(tmp / "session.json.tmp"));
}

TEST(WriteFileAtomic, FailedRenameKeepsTheOldFileAndTheTemporary) {
  TempDir tmp;
  // A non-empty folder in place of the target: the rename fails.
  fs::path target = tmp / "settings.json";
  // Writing a file inside target makes target a non-empty directory.
  write_file(target / "inside", "old");
  auto r = note::write_file_atomic(target, "new");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(read_file(target / "inside"), "old");
  // On failure, the new bytes stay in the temporary file and the target is untouched.
  EXPECT_EQ(read_file(tmp / "settings.json.tmp"), "new");
}

// Another account's link at the temporary path of the settings file (where it could write) does
// not turn the person's file into the settings: the link goes, the file it names stays.
TEST(WriteFileAtomic, ALinkAtTheTemporaryPathIsNotWrittenThrough) {
  TempDir tmp;
  write_file(tmp / "home" / "precious", "mine");
  const fs::path target = tmp / "meeting-detection.json";
  // The temporary path is a symlink to a file outside the target's name.
  fs::create_symlink(tmp / "home" / "precious", tmp / "meeting-detection.json.tmp");
  ASSERT_TRUE(note::write_file_atomic(target, "{\"settings\": 1}").ok());
  EXPECT_EQ(read_file(tmp / "home" / "precious"), "mine");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read_file(target), "{\"settings\": 1}");
  // The link itself is gone after the write, not merely left dangling or followed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "meeting-detection.json.tmp")));
}

// A pipe in place of session.json is no record: reading it fails at once and the listing goes
// on without it, rather than waiting for a writer for good.
TEST_F(StoreFixture, APipeInPlaceOfTheRecordIsSkippedWithoutWaiting) {
  put(make(kId1, "2025-01-01T00:00:00Z"));
  fs::create_directories(root / kId2);
  const fs::path pipe = root / kId2 / "session.json";
  // The FIFO replaces the record, with owner-only permissions.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  bool read_failed = false;
  std::vector<std::string> listed;
  // The reads and listing run inside the helper, and the assertion fails with "waited for a
  // writer" if they block.
  ASSERT_TRUE(zelqo::test::ends_without_a_reader(pipe, [&] {
    // A direct read of the pipe must fail, not block.
    read_failed = !note::read_session_file(root / kId2).ok();
    for (const auto& s : store.list_sessions()) listed.push_back(s.id);
  })) << "waited for a writer";
  EXPECT_TRUE(read_failed);
  EXPECT_EQ(listed, std::vector<std::string>{kId1});
}

TEST(WriteFileAtomic, MissingFolderFailsWithNotFound) {
  TempDir tmp;
  // A missing parent folder gives NotFound and is not created.
  auto r = note::write_file_atomic(tmp / "nope/session.json", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, note::IoErrorKind::NotFound);
}

TEST(WriteFileAtomic, ReadersSeeWholeFilesOnly) {
  TempDir tmp;
  fs::path target = tmp / "session.json";
  // The sizes differ, so a reader catching a partial overwrite would see neither string whole.
  const std::string a(200000, 'a'), b(150000, 'b');
  ASSERT_TRUE(note::write_file_atomic(target, a).ok());
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      std::string got = read_file(target);
      ++reads;
      if (got != a && got != b) ++torn;
    }
  });
  // Writes alternate b, a, b and so on, so each one changes the content the reader may catch.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(note::write_file_atomic(target, i % 2 ? a : b).ok());
  done = true;
  reader.join();
  // At least one read must have happened, or torn == 0 would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

// --- update cycles ---------------------------------------------------------------------------

TEST_F(StoreFixture, ConcurrentUpdateCyclesLoseNothing) {
  put(make(kId1, "2025-01-01T00:00:00Z"));
  // Four appenders make 25 updates each, alongside a title writer. Every update must see the
  // previous one's result, so cycles on one id run one at a time.
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = store.update_session(kId1, [&](Session& s) {
          // t * 1000 + i gives each appended value a distinct number across threads.
          s.uploaded_chunks.push_back(static_cast<std::uint64_t>(t * 1000 + i));
          s.duration_seconds += 1.0;
          return true;
        });
        ASSERT_TRUE(r.ok()) << r.error().message;
      }
    });
  }
  // A writer of another field at the same time.
  threads.emplace_back([&] {
    for (int i = 0; i < kEach; ++i) {
      ASSERT_TRUE(store.update_session(kId1, [&](Session& s) {
        s.title = "t" + std::to_string(i);
        return true;
      }).ok());
    }
  });
  for (auto& th : threads) th.join();
  auto s = store.load_session(kId1);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->uploaded_chunks.size(), static_cast<std::size_t>(kThreads * kEach));
  // 100 additions of 1.0 are exact in a double, so exact equality holds.
  EXPECT_EQ(s->duration_seconds, kThreads * kEach);
  // The only title writer runs its loop in order, so its last value, t24, must survive.
  EXPECT_EQ(s->title, "t" + std::to_string(kEach - 1));
}

TEST_F(StoreFixture, UpdateThatDeclinesWritesNothing) {
  put(make(kId1, "x"));
  std::string before = read_file(root / kId1 / "session.json");
  struct stat st1 {};
  ::stat((root / kId1 / "session.json").c_str(), &st1);
  // The callback edits the record but returns false, which declines the write.
  auto r = store.update_session(kId1, [](Session& s) {
    s.title = "changed";
    return false;
  });
  ASSERT_TRUE(r.ok());
  // The result is the record as loaded; the callback's edit is not carried into it.
  EXPECT_FALSE(r->title);
  struct stat st2 {};
  ::stat((root / kId1 / "session.json").c_str(), &st2);
  // The same inode shows the file was not even replaced with identical bytes.
  EXPECT_EQ(st1.st_ino, st2.st_ino) << "the file was replaced";
  EXPECT_EQ(read_file(root / kId1 / "session.json"), before);
}

TEST_F(StoreFixture, UpdateReportsLoadFailures) {
  // An update of a missing record gives NotFound and creates no folder.
  auto missing = store.update_session(kId1, [](Session&) { return true; });
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, note::IoErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(root / kId1)) << "an update never creates a recording";
  EXPECT_EQ(store.update_session("abc", [](Session&) { return true; }).error().message, "not a session id");
  // Writing the broken file creates the kId2 folder, so the failure comes from parsing, not from
  // lookup.
  write_file(root / kId2 / "session.json", "{broken");
  auto broken = store.update_session(kId2, [](Session&) { return true; });
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind, note::IoErrorKind::InvalidData);
  // A record that cannot be parsed is left exactly as it was.
  EXPECT_EQ(read_file(root / kId2 / "session.json"), "{broken");
}

TEST_F(StoreFixture, DeleteWaitsForARunningCycle) {
  put(make(kId1, "x"));
  std::atomic<bool> inside{false};
  std::atomic<bool> deleted{false};
  std::thread updater([&] {
    // The callback sleeps while holding the cycle; the check that the delete has not finished
    // shows delete waits for it.
    auto r = store.update_session(kId1, [&](Session& s) {
      inside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_FALSE(deleted.load());
      s.title = "late";
      return true;
    });
    EXPECT_TRUE(r.ok());
  });
  while (!inside) std::this_thread::yield();
  ASSERT_TRUE(store.delete_session(kId1).ok());
  deleted = true;
  updater.join();
  // The cycle's write happened before the delete, and the delete still removed everything.
  EXPECT_FALSE(fs::exists(root / kId1));
  // A cycle after the delete cannot bring the record back.
  EXPECT_FALSE(store.update_session(kId1, [](Session&) { return true; }).ok());
  EXPECT_FALSE(fs::exists(root / kId1));
}

/*
 * Tests startup recovery of recorded sessions, and the main window's size. Each Recovery test
 * writes session records into a temporary store with put. It then runs recover_sessions with two
 * callbacks that collect the ids it finalises and the ids it queues. Finally it reads the store
 * and the files back to see what changed. The last test checks main_window_size against several
 * monitors and against no monitor at all.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "framework/main_window.h"
#include "recorder/recovery.h"
#include "support/temp_dir.h"
#include <string>
#include <vector>

using namespace zelqo_desktop_lib;
using recorder::recover_sessions;
using zelqo::main_window_size;
using zelqo::MainWindowSize;
using note::Session;
using note::SessionStatus;

namespace {

// Sets only the fields the recovery tests compare. The duration defaults to 12.5, so a kept
// duration such as 42.25 is told apart from the default.
Session make(const std::string& id, SessionStatus status, const std::string& started, double duration = 12.5) {
  Session s;
  s.id = id;
  s.status = status;
  s.started_at = started;
  s.duration_seconds = duration;
  return s;
}

class Recovery : public ::testing::Test {
 protected:
  // Creates the folder the store names for s.id and writes the record into it. An ASSERT failure
  // here returns only from put, not from the test.
  void put(const Session& s) {
    auto dir = store.session_dir(s.id);
    ASSERT_TRUE(dir.ok());
    std::filesystem::create_directories(dir.value());
    ASSERT_TRUE(note::write_session_file(dir.value(), s).ok());
  }
  zelqo::test::TempDir tmp;
  // Declared after tmp, so tmp already exists when its path is read here.
  note::SessionStore store{tmp.path() / "sessions"};
};

}  // namespace

TEST_F(Recovery, EachStatusIsTreatedAsItsRowSays) {
  const std::string rec = "11111111-1111-4111-8111-111111111111", intr = "22222222-2222-4222-8222-222222222222",
                    stop = "33333333-3333-4333-8333-333333333333", ready_new = "44444444-4444-4444-8444-444444444444",
                    ready_old = "55555555-5555-4555-8555-555555555555", upl = "66666666-6666-4666-8666-666666666666",
                    done = "77777777-7777-4777-8777-777777777777", failed = "88888888-8888-4888-8888-888888888888";
  // A session still marked Recording is expected to turn Interrupted and keep its own 42.25
  // seconds.
  put(make(rec, SessionStatus::Recording, "2026-12-01T10:00:00Z", 42.25));
  put(make(intr, SessionStatus::Interrupted, "2026-12-01T10:01:00Z"));
  put(make(stop, SessionStatus::Stopped, "2026-12-01T10:02:00Z"));
  // The start times order the queue: ready_old on the 2nd, then ready_new on the 3rd, then upl on
  // the 4th.
  put(make(ready_new, SessionStatus::Ready, "2026-12-03T09:00:00Z"));
  put(make(ready_old, SessionStatus::Ready, "2026-12-02T09:00:00Z"));
  put(make(upl, SessionStatus::Uploading, "2026-12-04T09:00:00Z"));
  // An Uploaded session's folder is expected to be removed.
  put(make(done, SessionStatus::Uploaded, "2026-12-01T08:00:00Z"));
  put(make(failed, SessionStatus::Failed, "2026-12-01T08:30:00Z"));

  std::vector<std::string> finalized, queued;
  // The first callback receives the finalised ids and the second receives the queued ids.
  recover_sessions(store, {[&](const std::string& id) { finalized.push_back(id); },
                           [&](const std::string& id) { queued.push_back(id); }});

  auto r = store.load_session(rec);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, SessionStatus::Interrupted);
  EXPECT_EQ(r->duration_seconds, 42.25);
  EXPECT_EQ(store.load_session(intr)->status, SessionStatus::Interrupted);
  EXPECT_EQ(store.load_session(failed)->status, SessionStatus::Failed);
  // Only the Stopped session is finalised; the Interrupted and Failed ones keep their status and
  // go to neither list.
  EXPECT_EQ(finalized, std::vector<std::string>{stop});
  // Oldest first.
  EXPECT_EQ(queued, (std::vector<std::string>{ready_old, ready_new, upl}));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "sessions" / done));
}

TEST_F(Recovery, ARecordNamingAnotherRecordingIsLeftAloneAndSoIsThatRecording) {
  // Folder A holds a record whose id names recording B. Whatever A's status says, neither
  // folder is finalised, queued, deleted or rewritten.
  const std::string b = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
  const std::string folders[] = {"a0000000-0000-4000-8000-000000000001", "a0000000-0000-4000-8000-000000000002",
                                 "a0000000-0000-4000-8000-000000000003", "a0000000-0000-4000-8000-000000000004"};
  const SessionStatus statuses[] = {SessionStatus::Uploaded, SessionStatus::Stopped, SessionStatus::Ready,
                                    SessionStatus::Recording};
  put(make(b, SessionStatus::Interrupted, "2026-12-01T10:00:00Z"));
  // A recording file under b, so the test can check that b's audio is left in place.
  zelqo::test::write_file(tmp.path() / "sessions" / b / "mic/000001.m4a", "audio");
  const auto b_record = zelqo::test::read_file(tmp.path() / "sessions" / b / "session.json");
  std::vector<std::string> a_records;
  for (int i = 0; i < 4; ++i) {
    auto dir = tmp.path() / "sessions" / folders[i];
    std::filesystem::create_directories(dir);
    // Every one of these records carries b's id, not its own folder's name.
    ASSERT_TRUE(note::write_session_file(dir, make(b, statuses[i], "2026-12-01T09:00:00Z")).ok());
    a_records.push_back(zelqo::test::read_file(dir / "session.json"));
  }

  std::vector<std::string> finalized, queued;
  recover_sessions(store, {[&](const std::string& id) { finalized.push_back(id); },
                           [&](const std::string& id) { queued.push_back(id); }});

  EXPECT_TRUE(finalized.empty());
  EXPECT_TRUE(queued.empty());
  EXPECT_EQ(zelqo::test::read_file(tmp.path() / "sessions" / b / "session.json"), b_record);
  EXPECT_EQ(zelqo::test::read_file(tmp.path() / "sessions" / b / "mic/000001.m4a"), "audio");
  // Streaming i names which folder's record changed.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(zelqo::test::read_file(tmp.path() / "sessions" / folders[i] / "session.json"), a_records[i]) << i;
}

TEST(MainWindowSize, FollowsThePrimaryMonitorsWorkArea) {
  zelqo::WindowConfig c;
  c.width = 1280;
  c.height = 820;
  c.min_width = 960;
  c.min_height = 600;
  struct Case {
    double w, h, scale;
    MainWindowSize want;
  } cases[] = {
      {1366, 728, 1.0, {1280, 704, 960, 600}},
      {1024, 560, 1.0, {1000, 536, 960, 536}},
      {2560, 1400, 1.5, {1280, 820, 960, 600}},
      {20, 10, 1.0, {1, 1, 1, 1}},
  };
  for (const auto& k : cases) {
    // The monitor's two rectangles are the same here.
    zelqo::Monitor m{"m", {0, 0, k.w, k.h}, {0, 0, k.w, k.h}, k.scale};
    auto s = main_window_size(c, m);
    EXPECT_EQ(s.width, k.want.width) << k.w;
    EXPECT_EQ(s.height, k.want.height) << k.h;
    EXPECT_EQ(s.min_width, k.want.min_width) << k.w;
    EXPECT_EQ(s.min_height, k.want.min_height) << k.h;
  }
  // With no monitor, the configured sizes come back unchanged.
  auto none = main_window_size(c, std::nullopt);
  EXPECT_EQ(none.width, 1280);
  EXPECT_EQ(none.min_height, 600);
}

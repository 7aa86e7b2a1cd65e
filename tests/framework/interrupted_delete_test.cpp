// A delete that a kill interrupts (after an upload, or a discard) is finished at the next start,
// and nothing else in the sessions folder is touched.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "note/session_store.h"
#include "support/headless_client.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
namespace note = zelqo_desktop_lib::note;
using zelqo::test::HeadlessClient;
using zelqo::test::read_file;
using zelqo::test::write_file;

namespace {

constexpr const char* kDoomed = "d0000000-0000-4000-8000-00000000000d";
constexpr const char* kKept = "c0000000-0000-4000-8000-00000000000c";
constexpr const char* kNoRecord = "e0000000-0000-4000-8000-00000000000e";

class InterruptedDelete : public ::testing::Test {
 protected:
  fs::path sessions() const { return tmp_.path() / "data/ai.hollarn.desktop/sessions"; }

  void put_record(const fs::path& folder, const std::string& id, note::SessionStatus status) {
    note::Session s;
    s.id = id;
    s.status = status;
    s.started_at = "2026-12-01T10:00:00Z";
    s.duration_seconds = 31;
    s.chunks = {"chunk_000.m4a"};
    fs::create_directories(folder);
    ASSERT_TRUE(note::write_session_file(folder, s).ok());
  }
  // A recording's media: the manifest, `segments` files per track and the mixed chunk.
  static void put_media(const fs::path& folder, int segments) {
    write_file(folder / "segments.jsonl", "{}\n");
    for (const char* track : {"mic", "system"}) {
      fs::create_directories(folder / track);
      for (int i = 1; i <= segments; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%06d.m4a", i);
        write_file(folder / track / name, "a");
      }
    }
    write_file(folder / "mixed/chunk_000.m4a", "chunk");
  }
  // What must survive: another recording, a folder without a record, folders that are not
  // recordings (one of them with the reserved ending).
  void put_bystanders() {
    put_record(sessions() / kKept, kKept, note::SessionStatus::Interrupted);
    put_media(sessions() / kKept, 2);
    write_file(sessions() / kNoRecord / "mic/000001.m4a", "a");
    write_file(sessions() / "notes/keep.txt", "keep");
    write_file(sessions() / "notes.deleting/keep.txt", "keep");
    kept_record_ = read_file(sessions() / kKept / "session.json");
  }
  void expect_bystanders_untouched() {
    EXPECT_EQ(read_file(sessions() / kKept / "session.json"), kept_record_);
    EXPECT_EQ(read_file(sessions() / kKept / "mic/000002.m4a"), "a");
    EXPECT_EQ(read_file(sessions() / kKept / "mixed/chunk_000.m4a"), "chunk");
    EXPECT_EQ(read_file(sessions() / kNoRecord / "mic/000001.m4a"), "a");
    EXPECT_EQ(read_file(sessions() / "notes/keep.txt"), "keep");
    EXPECT_EQ(read_file(sessions() / "notes.deleting/keep.txt"), "keep");
  }
  void expect_doomed_gone() {
    EXPECT_FALSE(fs::exists(sessions() / kDoomed));
    EXPECT_FALSE(fs::exists(sessions() / (std::string(kDoomed) + ".deleting")));
  }
  // Starts the program, waits until start-up is done and closes it.
  void start_and_close() {
    HeadlessClient program(tmp_.path());
    ASSERT_TRUE(program.wait_ready());
    program.close_stdin();
    EXPECT_EQ(program.wait(), 0);
  }

  zelqo::test::TempDir tmp_;
  std::string kept_record_;
};

}  // namespace

TEST_F(InterruptedDelete, WhatAKillLeftOfADeleteIsGoneAfterTheNextStart) {
  // The states a kill can leave once the folder carries the reserved name: whole (an upload's
  // delete, a discard of a waiting recording), or partly emptied.
  struct Case {
    const char* name;
    std::optional<note::SessionStatus> record;
    int segments;
  } cases[] = {
      {"uploaded, whole", note::SessionStatus::Uploaded, 3},
      {"discarded, whole", note::SessionStatus::Interrupted, 3},
      {"partly removed", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sessions());
    put_bystanders();
    const fs::path half = sessions() / (std::string(kDoomed) + ".deleting");
    if (c.record) put_record(half, kDoomed, *c.record);
    put_media(half, c.segments);
    start_and_close();
    expect_doomed_gone();
    expect_bystanders_untouched();
  }
}

TEST_F(InterruptedDelete, AProgramKilledWhileDeletingFinishesTheDeleteAtTheNextStart) {
  // The folder holds enough files that the kill lands while they are being removed.
  struct Case {
    const char* name;
    note::SessionStatus status;
    const char* command;  // none: start-up deletes the uploaded recording
    const char* action;
  } cases[] = {
      {"delete of an uploaded recording", note::SessionStatus::Uploaded, nullptr, nullptr},
      {"discard of an interrupted recording", note::SessionStatus::Interrupted, "recorder_resolve", "discard"},
      {"discard of a failed recording by id", note::SessionStatus::Failed, "recorder_discard", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sessions());
    put_bystanders();
    put_record(sessions() / kDoomed, kDoomed, c.status);
    put_media(sessions() / kDoomed, 4000);
    {
      HeadlessClient program(tmp_.path());
      if (c.command) {
        ASSERT_TRUE(program.wait_ready());
        nlohmann::ordered_json args = {{"sessionId", kDoomed}};
        if (c.action) args["action"] = c.action;
        program.send({{"id", 1}, {"cmd", c.command}, {"args", args}});
      }
      // Kill as soon as the folder is no longer whole under its own name.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (fs::exists(sessions() / kDoomed / "session.json") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      program.kill(SIGKILL);
      (void)program.wait();
    }
    // The kill landed inside the delete: the folder is under the reserved name, partly emptied.
    ASSERT_TRUE(fs::exists(sessions() / (std::string(kDoomed) + ".deleting")))
        << "the delete was over before the kill";
    EXPECT_FALSE(fs::exists(sessions() / kDoomed));
    start_and_close();
    expect_doomed_gone();
    expect_bystanders_untouched();
  }
}

// Self-update end to end: a copy installed with scripts/install updates itself from the
// stand-in, and refuses what it must refuse.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "e2e/update_fixture.h"

namespace zelqo::test::update {
namespace {

class SelfUpdate : public InstalledCopy<> {};

TEST_F(SelfUpdate, InstallsASignedNewerVersionAndStartsIt) {
  // scripts/install wrote this entry; its Exec must point into prefix_, the copy that
  // start_program runs.
  const std::string entry = read_file(tmp_ / "data" / "applications" / "ai.hollarn.desktop.desktop");
  EXPECT_NE(entry.find("Exec=\"" + prefix_.string() + "/"), std::string::npos) << entry;
  const fs::path archive = package_new_copy("NEW-RELEASE");
  // Kept to compare with the downloaded and total counts of the last progress event.
  const auto size = fs::file_size(archive);
  publish("0.2.17", archive, key_);
  // Only the old tree has this file, so its absence afterwards shows the prefix was replaced
  // rather than unpacked over.
  write_file(prefix_ / "OLD-RELEASE", "old\n");

  start_program();
  auto checked = call("app_update_check");
  ASSERT_TRUE(checked && checked->contains("ok")) << (checked ? checked->dump() : "no answer");
  EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "available"}));
  EXPECT_EQ(statuses_.back()["version"], "0.2.17");
  EXPECT_EQ(statuses_.back()["notes"], "Better meetings.");
  // The new program's start writes the desktop entry again: its return shows that it ran.
  fs::remove(tmp_ / "data" / "applications" / "ai.hollarn.desktop.desktop");

  statuses_.clear();
  const int id = next_id_++;
  // Sent by hand instead of through call: a successful install gives no answer with this id, and
  // the program ends, so the wait below is for the "exit" line.
  program_->send({{"id", id}, {"window", "main"}, {"cmd", "app_update_install"}, {"args", ojson::object()}});
  auto exit_line = program_->wait_within(
      [&](const ojson& j) {
        if (is_status(j)) statuses_.push_back(j["payload"]);
        return j.contains("exit");
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(exit_line) << "the program did not end";
  // Keeps TearDown from sending close to a program that has already ended.
  exited_ = true;
  EXPECT_EQ((*exit_line)["exit"], 0);
  EXPECT_EQ(program_->wait(std::chrono::seconds(15)), 0);

  auto p = phases();
  // At least the first downloading event, a final progress event and installing.
  ASSERT_GE(p.size(), 3u);
  EXPECT_EQ(p.front(), "downloading");
  EXPECT_EQ(statuses_.front()["downloaded"], 0);
  EXPECT_EQ(p.back(), "installing");
  // The event just before installing is the last progress report, which must cover the whole
  // archive.
  const auto& last_progress = statuses_[statuses_.size() - 2];
  EXPECT_EQ(last_progress["phase"], "downloading");
  EXPECT_EQ(last_progress["downloaded"], size);
  EXPECT_EQ(last_progress["total"], size);

  // The installer finishes after the old process has gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls for up to 30 seconds until the marker is in place, the staging folder is gone and the
  // new program has rewritten the desktop entry.
  while (std::chrono::steady_clock::now() < deadline &&
         !(fs::exists(prefix_ / "NEW-RELEASE") && !fs::exists(staging()) &&
           fs::exists(tmp_ / "data" / "applications" / "ai.hollarn.desktop.desktop")))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(fs::exists(prefix_ / "NEW-RELEASE"));
  EXPECT_FALSE(fs::exists(prefix_ / "OLD-RELEASE"));
  EXPECT_FALSE(fs::exists(staging())) << "the old tree is still there";
  // The downloaded archive lies beside the staging folder under this name and must also be
  // removed.
  EXPECT_FALSE(fs::exists(staging().string() + ".tar.gz"));
  EXPECT_TRUE(fs::exists(tmp_ / "data" / "applications" / "ai.hollarn.desktop.desktop")) << "the new copy did not start";
  const std::string log = read_file(tmp_ / "state" / "ai.hollarn.desktop" / "logs" / "Zelqo.log");
  EXPECT_NE(log.find("updater: 0.2.17 is available (this is 0.2.16)"), std::string::npos) << log;
  EXPECT_NE(log.find("updater: installer: the new copy is in place"), std::string::npos) << log;
  // Let the new program (which has no input) end before the folder goes.
  std::this_thread::sleep_for(std::chrono::seconds(2));
}

TEST_F(SelfUpdate, ASignatureByAnotherKeyIsRefusedAndTheUpdateStaysPending) {
  // Signed with other_key_, while start_program hands the program key_ as ZELQO_UPDATE_PUBKEY.
  publish("0.2.17", package_new_copy("NEW-RELEASE"), other_key_);
  start_program();
  ASSERT_TRUE(call("app_update_check"));
  const std::string refused = "The update couldn't be verified, so it wasn't installed.";
  for (int attempt = 0; attempt < 2; ++attempt) {  // still pending: a second try says the same
    statuses_.clear();
    auto a = call("app_update_install");
    ASSERT_TRUE(a && a->contains("err")) << (a ? a->dump() : "no answer");
    EXPECT_EQ((*a)["err"], refused);
    ASSERT_FALSE(statuses_.empty());
    EXPECT_EQ(statuses_.back()["phase"], "failed");
    EXPECT_EQ(statuses_.back()["version"], "0.2.17");
    EXPECT_EQ(statuses_.back()["message"], refused);
  }
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_FALSE(fs::exists(staging().string() + ".tar.gz"));
  EXPECT_FALSE(fs::exists(prefix_ / "NEW-RELEASE"));
  auto status = call("app_update_status");
  ASSERT_TRUE(status);
  // A failed verification leaves the phase at failed, not available.
  EXPECT_EQ((*status)["ok"]["phase"], "failed");
}

TEST_F(SelfUpdate, AnArchiveReachingOutsideTheStagingFolderIsRefused) {
  start_program();
  // An absolute path outside the staging folder, for the second row.
  const std::string outside = (tmp_ / "apps" / "abs").string();
  struct Row {
    const char* version;
    std::vector<Entry> entries;
    fs::path must_not_exist;
  } rows[] = {
      {"0.2.17", {{Entry::File, "zelqo-headless", "x", 0755}, {Entry::File, "../x", "evil"}}, tmp_ / "apps" / "x"},
      {"0.2.18", {{Entry::File, outside, "evil"}}, outside},
  };
  // The first row escapes with "../x" beside a valid binary; the second uses an absolute path.
  // must_not_exist is where each entry would land if it were extracted.
  for (const auto& row : rows) {
    const fs::path archive = tmp_ / "evil.tar.gz";
    ASSERT_TRUE(write_tarball(archive, row.entries));
    publish(row.version, archive, key_);
    ASSERT_TRUE(call("app_update_check"));
    // Confirms the check picked up this row's manifest, so the install acts on this archive.
    ASSERT_EQ(statuses_.back()["version"], row.version);
    auto a = call("app_update_install");
    ASSERT_TRUE(a && a->contains("err")) << (a ? a->dump() : "no answer");
    EXPECT_EQ((*a)["err"], "The update didn't install. Try again in a moment.") << row.version;
    EXPECT_FALSE(fs::exists(row.must_not_exist)) << row.version;
    EXPECT_FALSE(fs::exists(staging())) << row.version;
    // The installed binary is still there: the refusal left the copy as it was.
    EXPECT_TRUE(fs::exists(prefix_ / "zelqo-headless"));
  }
}

// Whoever controls the manifest cannot offer a signed archive as another version or platform:
// the signed comment must name both. The archive would fail to unpack, so the answer shows that
// the refusal came first.
TEST_F(SelfUpdate, AnArchiveSignedForAnotherReleaseIsRefusedBeforeUnpacking) {
  const fs::path archive = tmp_ / "other.tar.gz";
  // The "../x" entry makes unpacking fail, so a verification error in the answer and log shows the
  // signature check came first.
  ASSERT_TRUE(write_tarball(archive, {{Entry::File, "zelqo-headless", "x", 0755}, {Entry::File, "../x", "evil"}}));
  start_program();
  const std::string refused = "The update couldn't be verified, so it wasn't installed.";
  // A wrong version, a wrong platform, a missing platform, a trailing space and unrelated text;
  // the log check below expects the exact comment for 9.9.9 on linux-x86_64.
  const char* comments[] = {"zelqo 0.2.16 linux-x86_64", "zelqo 9.9.9 windows-x86_64", "zelqo 9.9.9",
                            "zelqo 9.9.9 linux-x86_64 ", "zelqo test release"};
  for (const char* comment : comments) {
    // The default file name is used, but the trusted comment is overridden.
    publish("9.9.9", archive, key_, "", comment);
    ASSERT_TRUE(call("app_update_check"));
    ASSERT_EQ(statuses_.back()["version"], "9.9.9");
    auto a = call("app_update_install");
    ASSERT_TRUE(a && a->contains("err")) << (a ? a->dump() : "no answer");
    EXPECT_EQ((*a)["err"], refused) << comment;
    EXPECT_EQ(statuses_.back()["message"], refused) << comment;
    EXPECT_FALSE(fs::exists(tmp_ / "apps" / "x")) << comment;
    EXPECT_FALSE(fs::exists(staging())) << comment;
    EXPECT_FALSE(fs::exists(staging().string() + ".tar.gz")) << comment;
  }
  const std::string log = read_file(tmp_ / "state" / "ai.hollarn.desktop" / "logs" / "Zelqo.log");
  EXPECT_NE(log.find("updater: install failed: the update signature's trusted comment does not name zelqo 9.9.9 "
                     "linux-x86_64"),
            std::string::npos)
      << log;
  // No unpacking was attempted for any of the comments.
  EXPECT_EQ(log.find("could not be unpacked"), std::string::npos) << log;
}

TEST_F(SelfUpdate, A404OnTheArchiveIsADownloadThatStopped) {
  // Serving under "gone.tar.gz" makes publish delete the copied file, so the manifest's URL
  // answers 404.
  publish("0.2.17", package_new_copy("NEW-RELEASE"), key_, "gone.tar.gz");
  start_program();
  ASSERT_TRUE(call("app_update_check"));
  auto a = call("app_update_install");
  ASSERT_TRUE(a && a->contains("err")) << (a ? a->dump() : "no answer");
  EXPECT_EQ((*a)["err"], "The download stopped. Check your connection and try again.");
  const std::string log = read_file(tmp_ / "state" / "ai.hollarn.desktop" / "logs" / "Zelqo.log");
  EXPECT_NE(log.find("updater: install failed: Download request failed with status: 404"), std::string::npos) << log;
  // A failed download leaves no partial archive behind.
  EXPECT_FALSE(fs::exists(staging().string() + ".tar.gz"));
}

// Uses no fixture and no installation: the program runs from the build.
TEST(SelfUpdateFromTheBuild, ACopyOutsideAnInstallationRefusesToUpdateItself) {
  TempDir tmp;
  TempDir dl;
  Standin::Options o;
  o.args = {"--downloads", dl.path().string()};
  Standin standin(o);
  ASSERT_TRUE(standin.running()) << standin.error();
  Key key = make_key(tmp.path(), "k");
  // A single byte is enough, since the refusal comes before any download.
  write_file(dl / "z.tar.gz", "z");
  write_file(dl / "latest.json",
             manifest("0.2.17", standin.base_url() + "/downloads/linux/z.tar.gz", sign(key, dl / "z.tar.gz")));
  // Unlike start_program, no executable path is passed, so the copy from the build runs.
  HeadlessClient program(tmp.path(), {},
                         {{"ZELQO_DOWNLOAD_HOST", "127.0.0.1:" + std::to_string(standin.port())},
                          {"ZELQO_CA_FILE", standin.ca_file().string()},
                          {"ZELQO_UPDATE_PUBKEY", key.pub_base64}});
  ASSERT_TRUE(program.wait_ready());
  program.send({{"id", 1}, {"cmd", "app_update_check"}, {"args", ojson::object()}});
  // The check runs first so that the install has a pending update, making its refusal depend only
  // on where the copy runs.
  ASSERT_TRUE(program.answer(1, std::chrono::seconds(30)));
  program.send({{"id", 2}, {"cmd", "app_update_install"}, {"args", ojson::object()}});
  auto a = program.answer(2, std::chrono::seconds(30));
  ASSERT_TRUE(a && a->contains("err"));
  EXPECT_EQ((*a)["err"], "This copy of Zelqo doesn't run from the Zelqo app, so it can't update itself.");
  EXPECT_TRUE(standin.requests_of("download").empty());
  // Closing the main window ends the program, which must exit with 0.
  program.write_line(R"({"close": "main"})");
  EXPECT_EQ(program.wait(std::chrono::seconds(15)), 0);
}

}  // namespace
}  // namespace zelqo::test::update

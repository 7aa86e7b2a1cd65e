// Self-update during a recording: refused, with the phase left as it was; a recording that
// starts while the download runs is not cut off by the hand-over either.
#include <gtest/gtest.h>

#include "e2e/update_fixture.h"
#include "support/pulse_suite.h"

namespace zelqo::test::update {
namespace {

class SelfUpdateWhileRecording : public InstalledCopy<PulseSuite<>> {
 protected:
  // Reads until the answer of `id`, keeping status events and the answer of `also` on the way.
  std::optional<ojson> answer_of(int id, int also, std::optional<ojson>& also_answer,
                                 std::chrono::seconds limit = std::chrono::seconds(60)) {
    return program_->wait_within(
        [&](const ojson& j) {
          if (is_status(j)) statuses_.push_back(j["payload"]);
          if (j.contains("exit")) exited_ = true;
          if (j.contains("id") && j["id"] == also) also_answer = j;
          return j.contains("id") && j["id"] == id;
        },
        limit);
  }
};

TEST_F(SelfUpdateWhileRecording, TheInstallWaitsForTheRecordingToFinish) {
  ASSERT_TRUE(daemon_->ok()) << daemon_->error();
  use_default_devices();
  publish("0.2.17", package_new_copy("NEW-RELEASE"), key_);
  start_program();
  ASSERT_TRUE(call("app_update_check"));
  auto started = call("recorder_start", {{"options", {{"captureSystem", false}}}});
  ASSERT_TRUE(started && started->contains("ok")) << (started ? started->dump() : "no answer");

  statuses_.clear();
  auto a = call("app_update_install");
  ASSERT_TRUE(a && a->contains("err")) << (a ? a->dump() : "no answer");
  EXPECT_EQ((*a)["err"], "Finish your recording first. Zelqo restarts to update.");
  EXPECT_TRUE(statuses_.empty());
  auto status = call("app_update_status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["ok"]["phase"], "available");
  EXPECT_TRUE(standin_->requests_of("download").empty());
  EXPECT_FALSE(fs::exists(prefix_ / "NEW-RELEASE"));
  auto stopped = call("recorder_stop");
  ASSERT_TRUE(stopped && stopped->contains("ok")) << (stopped ? stopped->dump() : "no answer");
}

TEST_F(SelfUpdateWhileRecording, ARecordingStartedDuringTheDownloadKeepsRunning) {
  ASSERT_TRUE(daemon_->ok()) << daemon_->error();
  use_default_devices();
  publish("0.2.17", package_new_copy("NEW-RELEASE"), key_);
  start_program();
  ASSERT_TRUE(call("app_update_check"));
  // The archive is held back until the recording runs.
  standin_->fault({{"route", "download"}, {"delay_ms", 120000}});

  statuses_.clear();
  const int install = next_id_++;
  program_->send({{"id", install}, {"window", "main"}, {"cmd", "app_update_install"}, {"args", ojson::object()}});
  std::optional<ojson> install_answer;
  auto downloading = program_->wait_within(
      [&](const ojson& j) {
        if (j.contains("id") && j["id"] == install) install_answer = j;
        return is_status(j) && j["payload"]["phase"] == "downloading";
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(downloading) << "the download did not start";
  const int start = next_id_++;
  program_->send({{"id", start},
                  {"window", "main"},
                  {"cmd", "recorder_start"},
                  {"args", {{"options", {{"captureSystem", false}}}}}});
  auto started = answer_of(start, install, install_answer);
  ASSERT_TRUE(started && started->contains("ok")) << (started ? started->dump() : "no answer");
  ASSERT_FALSE(install_answer) << "the install ended before its download: " << install_answer->dump();

  standin_->release_faults();
  std::optional<ojson> unused;
  auto a = answer_of(install, -1, unused);
  ASSERT_TRUE(a && a->contains("err")) << (a ? a->dump() : "no answer");
  EXPECT_EQ((*a)["err"], "Finish your recording first. Zelqo restarts to update.");
  EXPECT_FALSE(exited_);
  EXPECT_EQ(standin_->requests_of("download").size(), 1u);
  ASSERT_FALSE(statuses_.empty());
  EXPECT_EQ(statuses_.back()["phase"], "available");
  EXPECT_EQ(statuses_.back()["version"], "0.2.17");

  // Nothing was installed and nothing lies beside the installed copy.
  EXPECT_FALSE(fs::exists(prefix_ / "NEW-RELEASE"));
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(tmp_ / "apps")) beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"zelqo"});
  const std::string log = read_file(tmp_ / "state" / "ai.hollarn.desktop" / "logs" / "Zelqo.log");
  EXPECT_NE(log.find("updater: a recording started during the download; 0.2.17 installs after it ends"),
            std::string::npos)
      << log;

  // The recording still runs until the person stops it; the update is still pending then (a
  // failed download shows it: no "There is no update to install.").
  auto stopped = call("recorder_stop");
  ASSERT_TRUE(stopped && stopped->contains("ok")) << (stopped ? stopped->dump() : "no answer");
  standin_->fault({{"route", "download"}, {"status", 503}});
  auto again = call("app_update_install");
  ASSERT_TRUE(again && again->contains("err")) << (again ? again->dump() : "no answer");
  EXPECT_EQ((*again)["err"], "The download stopped. Check your connection and try again.");
}

}  // namespace
}  // namespace zelqo::test::update

// Self-update during a recording: refused, with the phase left as it was.
#include <gtest/gtest.h>

#include "e2e/update_fixture.h"
#include "support/pulse_suite.h"

namespace zelqo::test::update {
namespace {

class SelfUpdateWhileRecording : public InstalledCopy<PulseSuite<>> {};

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

}  // namespace
}  // namespace zelqo::test::update

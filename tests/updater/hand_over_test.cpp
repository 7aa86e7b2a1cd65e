// The update's hand-over against a real recorder on a real sound server and the real facility:
// once the last check has found no recording, none starts until the process ends; a hand-over
// that fails after that check opens the recorder again.
#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <thread>

#include "recorder/app_fixture.h"
#include "support/pulse_suite.h"
#include "updater/download_fixture.h"
#include "updater/updater.h"

namespace zelqo_desktop_lib::updater {
namespace {

namespace fs = std::filesystem;
namespace kit = zelqo::test::update;
using recorder::RecorderError;
using recorder::StartedBy;
using recorder::test::ojson;

class HandOver : public kit::DownloadKit<zelqo::test::PulseSuite<recorder::test::RecorderApp>> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon_->ok()) << daemon_->error();
    ASSERT_NO_FATAL_FAILURE(use_default_devices());
    DownloadKit::SetUp();
    app_->manage(std::make_shared<UpdaterState>());
    zelqo::test::write_file(installed_ / "uninstall", "#!/bin/sh\n");
  }

  // The program's own updater, its facility pointed at the stand-in; `at_exit` runs where the
  // process would be asked to end, once the installer step has started.
  UpdaterDeps deps(std::function<void()> at_exit) {
    UpdaterDeps d = default_updater_deps(*app_);
    d.executable_dir = [this]() -> std::optional<fs::path> { return installed_; };
    d.install = [this, at_exit](const Update& u, const auto& chunk, const auto& finished,
                                const auto& may_hand_over) -> zelqo::Status<> {
      zelqo::updater::Config c = config();
      c.exit = [this, at_exit](int code) {
        at_exit();
        exit_code_ = code;
      };
      ZELQO_TRY(auto facility, zelqo::updater::Updater::build(c, std::chrono::seconds(20)));
      return facility.download_and_install(u, chunk, finished, may_hand_over);
    };
    return d;
  }
  // A new copy whose installer step does nothing, or cannot be started at all.
  void offer_new_copy(int installer_mode) {
    const fs::path archive = tmp_ / "new.tar.gz";
    ASSERT_TRUE(kit::write_tarball(archive, {{kit::Entry::File, "zelqo-headless", "#!/bin/sh\n", 0755},
                                             {kit::Entry::File, std::string(zelqo::updater::kInstallerName),
                                              "#!/bin/sh\nexit 0\n", installer_mode}}));
    set_pending_update(updater_state(*app_), publish(archive));
  }
  zelqo::CommandResult press_record() { return recorder::recorder_start(*app_, args({{"options", {{"captureSystem", false}}}})); }
  std::vector<std::string> recordings() const {
    std::vector<std::string> ids;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "sessions", ec)) ids.push_back(e.path().filename().string());
    return ids;
  }
};

TEST_F(HandOver, NoRecordingStartsBetweenTheLastCheckAndTheExit) {
  ASSERT_NO_FATAL_FAILURE(offer_new_copy(0755));
  std::optional<zelqo::CommandResult> pressed;
  std::optional<zelqo::Result<recorder::RecorderSnapshot, RecorderError>> detected;
  auto r = app_update_install(*app_, deps([&] {
                                // The person presses Record, and a meeting is detected, as the process ends.
                                pressed = press_record();
                                detected = recorder::start_recording(*app_, std::nullopt, std::nullopt, StartedBy::Meeting);
                              }));
  ASSERT_TRUE(r.ok()) << r.error().dump();
  EXPECT_EQ(exit_code_, 0);
  ASSERT_TRUE(pressed && detected);
  ASSERT_FALSE(pressed->ok()) << "a recording started as the process ended: " << pressed->value().dump();
  EXPECT_EQ(recorder::test::answer_value(pressed->error()),
            ojson::parse(R"({"code":"restarting_to_update","message":"Zelqo is restarting to update. Record again once it's back."})"));
  ASSERT_FALSE(detected->ok());
  EXPECT_EQ(detected->error(), RecorderError::RestartingToUpdate);
  EXPECT_FALSE(recorder::is_recording(*app_));
  EXPECT_TRUE(recordings().empty());
}

TEST_F(HandOver, AHandOverThatFailsAfterTheLastCheckOpensTheRecorderAgain) {
  ASSERT_NO_FATAL_FAILURE(offer_new_copy(0644));  // the installer step cannot be started
  auto r = app_update_install(*app_, deps([] {}));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(exit_code_);
  auto started = press_record();
  ASSERT_TRUE(started.ok()) << started.error().dump();
  EXPECT_TRUE(recorder::is_recording(*app_));
  ASSERT_TRUE(recorder::stop_recording(*app_).ok());
}

// The last check and a start at the same moment: either the start wins and the hand-over is
// called off, or the hand-over wins and the start is refused; never both through.
TEST_F(HandOver, TheLastCheckAndAStartAtOnceLetOnlyOneThrough) {
  for (int round = 0; round < 8; ++round) {
    std::latch go(2);
    bool closed = false;
    std::optional<zelqo::CommandResult> pressed;
    std::thread closer([&] {
      go.arrive_and_wait();
      closed = recorder::close_for_update(*app_);
    });
    std::thread starter([&] {
      go.arrive_and_wait();
      pressed = press_record();
    });
    closer.join();
    starter.join();
    ASSERT_TRUE(pressed);
    const bool recording = recorder::is_recording(*app_);
    EXPECT_NE(closed, recording) << "round " << round;
    EXPECT_EQ(pressed->ok(), recording) << "round " << round;
    if (recording) {
      ASSERT_TRUE(recorder::stop_recording(*app_).ok());
    } else {
      EXPECT_EQ(recorder::test::answer_value(pressed->error())["code"], "restarting_to_update") << "round " << round;
      recorder::reopen_after_update(*app_);
    }
  }
}

}  // namespace
}  // namespace zelqo_desktop_lib::updater

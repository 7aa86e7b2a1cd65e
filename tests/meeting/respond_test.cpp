// A prompt's answer whose start the recorder refuses (the desktop's microphone switch is off, in
// in-memory settings): the prompt stays, to be answered again.
#include <gtest/gtest.h>

#include "meeting_detector/prompts.h"
#include "meeting_state/meeting_state.h"
#include "recorder/microphone_switch.h"

namespace zelqo_desktop_lib::meeting_detector {
namespace {

using recorder::test::MicrophoneSwitchApp;

class FailedStart : public MicrophoneSwitchApp {
 protected:
  void SetUp() override {
    MicrophoneSwitchApp::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto ms = std::make_shared<MeetingState>();
    const DetectedApp zoom{"zoom.exe", "Zoom", false};
    ms->inner.current_meeting =
        DetectedMeeting{kId, zoom, MeetingPrompt{kId, zoom.id, zoom.name, false, false, false}, 60000, std::nullopt};
    app_->manage(ms);
  }
  zelqo::CommandResult respond(const char* action) {
    return meeting_respond(*app_, args({{"meetingId", kId}, {"action", action}}));
  }
  static constexpr const char* kId = "4d1f7a0e-2b9c-4e58-8a61-3c0b9d7e5f12";
};

TEST_F(FailedStart, LeavesThePromptToBeAnsweredAgain) {
  ASSERT_TRUE(mic_->turn_off());
  auto& ms = app_->state<MeetingState>();
  // Again and again: a refused start marks nothing that would turn the next answer away.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto r = respond("start");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error()["code"], "microphone_denied");
    EXPECT_TRUE(prompt_pending(ms));
  }
  EXPECT_FALSE(recorder::is_recording(*app_));
  EXPECT_EQ(respond("later").error()["code"], "not_found");
  EXPECT_TRUE(respond("dismiss").ok());
  EXPECT_FALSE(prompt_pending(ms));
}

}  // namespace
}  // namespace zelqo_desktop_lib::meeting_detector

// The desktop's microphone privacy switch as the recorder answers it (in-memory settings).
#include <gtest/gtest.h>

#include "recorder/microphone_switch.h"

using namespace zelqo_desktop_lib;
using namespace zelqo_desktop_lib::recorder;
using namespace zelqo_desktop_lib::recorder::test;

namespace {

using Consent = MicrophoneSwitchApp;

// With the microphone off: permission reads "denied", the start is refused with a fixed message,
// no session is written and nothing records. Turning it back on reads "granted".
TEST_F(Consent, DeniedMicrophoneRefusesTheStartAndCreatesNothing) {
  ASSERT_TRUE(mic_->turn_off());
  CommandArgs none;
  EXPECT_EQ(recorder_mic_permission(*app_, none).value(), "denied");
  CommandArgs a;
  a.values = {{"options", ojson::object()}};
  auto r = recorder_start(*app_, a);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()["code"], "microphone_denied");
  EXPECT_EQ(r.error()["message"],
            "Zelqo can't use the microphone. Turn it on in Settings \xE2\x86\x92 Privacy & security \xE2\x86\x92 Microphone.");
  // The sessions folder may exist but must be empty.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sessions") && !std::filesystem::is_empty(dir_ / "sessions"));
  EXPECT_FALSE(is_recording(*app_));

  ASSERT_TRUE(mic_->turn_on());
  EXPECT_EQ(recorder_mic_permission(*app_, none).value(), "granted");
}

}  // namespace

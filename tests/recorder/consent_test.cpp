// The desktop's microphone privacy switch as the recorder answers it (in-memory settings).
#include <gtest/gtest.h>

#include <gio/gio.h>

#include "recorder/app_fixture.h"

using namespace zelqo_desktop_lib;
using namespace zelqo_desktop_lib::recorder;
using namespace zelqo_desktop_lib::recorder::test;

namespace {

class Consent : public RecorderApp {
 protected:
  void SetUp() override {
    GSettingsSchemaSource* sources = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        sources ? g_settings_schema_source_lookup(sources, "org.gnome.desktop.privacy", TRUE) : nullptr;
    if (!schema) GTEST_SKIP() << "org.gnome.desktop.privacy is not installed";
    g_settings_schema_unref(schema);
    ASSERT_STREQ(std::getenv("GSETTINGS_BACKEND"), "memory");
    settings_ = g_settings_new("org.gnome.desktop.privacy");
    RecorderApp::SetUp();
  }
  void TearDown() override {
    if (!settings_) return;
    g_settings_set_boolean(settings_, "disable-microphone", FALSE);
    g_object_unref(settings_);
    RecorderApp::TearDown();
  }
  GSettings* settings_ = nullptr;
};

TEST_F(Consent, DeniedMicrophoneRefusesTheStartAndCreatesNothing) {
  ASSERT_TRUE(g_settings_set_boolean(settings_, "disable-microphone", TRUE));
  CommandArgs none;
  EXPECT_EQ(recorder_mic_permission(*app_, none).value(), "denied");
  CommandArgs a;
  a.values = {{"options", ojson::object()}};
  auto r = recorder_start(*app_, a);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()["code"], "microphone_denied");
  EXPECT_EQ(r.error()["message"],
            "Zelqo can't use the microphone. Turn it on in Settings \xE2\x86\x92 Privacy & security \xE2\x86\x92 Microphone.");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sessions") && !std::filesystem::is_empty(dir_ / "sessions"));
  EXPECT_FALSE(is_recording(*app_));

  ASSERT_TRUE(g_settings_set_boolean(settings_, "disable-microphone", FALSE));
  EXPECT_EQ(recorder_mic_permission(*app_, none).value(), "granted");
}

}  // namespace

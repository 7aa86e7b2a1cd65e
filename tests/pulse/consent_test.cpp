// The microphone privacy switch through GSettings (run with the in-memory settings backend).
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <cstdlib>

#include "platform/audio.h"

namespace audio = zelqo_desktop_lib::platform::audio;

// With ZELQO_EXPECT_NO_PRIVACY_SCHEMA set, the test checks that the schema is absent and that
// consent is then not denied. Otherwise it skips when the schema is missing and requires the
// memory backend, so the settings it writes stay in-process. The lookup includes parent schema
// sources, and the schema reference is released at once.
TEST(MicConsent, FollowsTheDesktopPrivacySwitch) {
  GSettingsSchemaSource* sources = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      sources ? g_settings_schema_source_lookup(sources, "org.gnome.desktop.privacy", TRUE) : nullptr;
  if (std::getenv("ZELQO_EXPECT_NO_PRIVACY_SCHEMA")) {
    ASSERT_EQ(schema, nullptr) << "the test hides the installed schemas";
    EXPECT_FALSE(audio::mic_consent_denied()) << "without the schema nothing is denied";
    return;
  }
  if (!schema) GTEST_SKIP() << "org.gnome.desktop.privacy is not installed";
  g_settings_schema_unref(schema);
  ASSERT_STREQ(std::getenv("GSETTINGS_BACKEND"), "memory");

  GSettings* settings = g_settings_new("org.gnome.desktop.privacy");
  EXPECT_FALSE(audio::mic_consent_denied()) << "the default allows the microphone";
  // Each setting change is asserted to succeed before consent is read again.
  ASSERT_TRUE(g_settings_set_boolean(settings, "disable-microphone", TRUE));
  EXPECT_TRUE(audio::mic_consent_denied());
  ASSERT_TRUE(g_settings_set_boolean(settings, "disable-microphone", FALSE));
  EXPECT_FALSE(audio::mic_consent_denied());
  // Other switches do not matter.
  ASSERT_TRUE(g_settings_set_boolean(settings, "disable-camera", TRUE));
  EXPECT_FALSE(audio::mic_consent_denied());
  g_object_unref(settings);
}

// The desktop's microphone privacy switch, in the in-memory settings the tests run with
// (GSETTINGS_BACKEND=memory); it is turned back on when the switch goes.
#pragma once

#include <gio/gio.h>

#include <cstdlib>
#include <memory>

#include "recorder/app_fixture.h"

namespace zelqo_desktop_lib::recorder::test {

class MicrophoneSwitch {
 public:
  // None when the desktop's privacy schema is not installed.
  static std::unique_ptr<MicrophoneSwitch> open() {
    GSettingsSchemaSource* sources = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        sources ? g_settings_schema_source_lookup(sources, "org.gnome.desktop.privacy", TRUE) : nullptr;
    if (!schema) return nullptr;
    g_settings_schema_unref(schema);
    return std::unique_ptr<MicrophoneSwitch>(new MicrophoneSwitch(g_settings_new("org.gnome.desktop.privacy")));
  }
  ~MicrophoneSwitch() {
    g_settings_set_boolean(settings_, "disable-microphone", FALSE);
    g_object_unref(settings_);
  }
  MicrophoneSwitch(const MicrophoneSwitch&) = delete;
  MicrophoneSwitch& operator=(const MicrophoneSwitch&) = delete;

  bool turn_off() { return g_settings_set_boolean(settings_, "disable-microphone", TRUE); }
  bool turn_on() { return g_settings_set_boolean(settings_, "disable-microphone", FALSE); }

 private:
  explicit MicrophoneSwitch(GSettings* settings) : settings_(settings) {}
  GSettings* settings_;
};

// A program whose tests may turn the microphone off; skipped where the schema is missing.
class MicrophoneSwitchApp : public RecorderApp {
 protected:
  void SetUp() override {
    mic_ = MicrophoneSwitch::open();
    if (!mic_) GTEST_SKIP() << "org.gnome.desktop.privacy is not installed";
    ASSERT_STREQ(std::getenv("GSETTINGS_BACKEND"), "memory");
    RecorderApp::SetUp();
  }
  void TearDown() override {
    if (!mic_) return;
    mic_.reset();
    RecorderApp::TearDown();
  }
  std::unique_ptr<MicrophoneSwitch> mic_;
};

}  // namespace zelqo_desktop_lib::recorder::test

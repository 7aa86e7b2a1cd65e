// The desktop's microphone switch: GNOME's privacy setting, read through GSettings.
#include <gio/gio.h>

#include "platform/audio.h"

namespace zelqo_desktop_lib::platform::audio {

bool mic_consent_denied() {
  GSettingsSchemaSource* sources = g_settings_schema_source_get_default();
  // With no schema source, or no privacy schema, the answer is "not denied": only an explicit
  // setting blocks the microphone.
  if (!sources) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(sources, "org.gnome.desktop.privacy", TRUE);
  if (!schema) return false;
  bool denied = false;
  // Reading a key the schema lacks is a GSettings error, hence the check. A missing key also
  // answers "not denied".
  if (g_settings_schema_has_key(schema, "disable-microphone")) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    denied = g_settings_get_boolean(settings, "disable-microphone");
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return denied;
}

}  // namespace zelqo_desktop_lib::platform::audio

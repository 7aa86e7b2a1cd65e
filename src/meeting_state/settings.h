// The person's meeting-detection choices: reading "meeting-detection.json" at start, the
// patch of meeting_settings_set, and the stored and announced forms.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "framework/result.h"
#include "meeting_state/meeting_state.h"

namespace zelqo {
class App;
}

namespace zelqo_desktop_lib::meeting_detector {

inline constexpr const char* kSettingsFileName = "meeting-detection.json";
inline constexpr std::uintmax_t kMaxSettingsFileBytes = 65536;

inline constexpr std::string_view kUnknownAppMessage = "That app isn't recognised.";
inline constexpr std::string_view kTooManyAppsMessage = "Too many apps have their own setting.";

// The id, or none when the text is not an acceptable application id: trimmed of Unicode white
// space, A-Z lower-cased, 1 to 128 bytes of a-z 0-9 . - _.
std::optional<std::string> normalize_app_id(std::string_view text);

// Exactly the JSON strings "off", "ask", "auto".
std::optional<MeetingMode> parse_meeting_mode(const nlohmann::json& value);

// The settings a file's bytes give (defaults for every key that does not read).
MeetingSettings parse_settings_file(std::string_view bytes);

// The file at the path: defaults when it is missing, over the size limit, unreadable or not JSON.
MeetingSettings read_settings_file(const std::filesystem::path& path);

// The stored form: pretty-printed, two spaces, no trailing newline.
std::string settings_file_text(const MeetingSettings& s);
// The answers' and the event's form, keys in the same order.
nlohmann::ordered_json meeting_settings_json(const MeetingSettings& s);
// Compact text of meeting_settings_json.
std::string serialize_meeting_settings(const MeetingSettings& s);

// The argument of meeting_settings_set. An absent or null key leaves its setting unchanged; an
// override of none removes that application's override.
struct Patch {
  std::optional<MeetingMode> mode;
  std::optional<std::uint32_t> end_grace_minutes;
  std::optional<std::uint32_t> silence_stop_minutes;
  std::optional<std::map<std::string, std::optional<MeetingMode>>> app_overrides;  // ids as given
};

// Reads a Patch; the error is the JSON reader's text for what did not read.
zelqo::Result<Patch, std::string> parse_patch(const nlohmann::ordered_json& value);
zelqo::Result<Patch, std::string> parse_patch(const nlohmann::json& value);

// Whether the patch chooses automatic recording (its mode or one of its overrides is auto).
bool patch_chooses_auto(const Patch& patch);

// Applies the patch to a copy and replaces the settings only on success; otherwise the
// settings stay as they were and the message is returned.
std::optional<std::string_view> apply_settings_patch(MeetingSettings& settings, const Patch& patch);

// Stores inner.settings at inner.settings_path (nothing without a path). Called with the
// state's lock held; a failure logs its warning and keeps the settings in memory.
void save_meeting_settings(const MeetingInner& inner);

// The reading at start: the application data folder's file into the state, with its path.
void load_meeting_settings(MeetingState& state, const zelqo::Result<std::filesystem::path, std::string>& folder);

}  // namespace zelqo_desktop_lib::meeting_detector

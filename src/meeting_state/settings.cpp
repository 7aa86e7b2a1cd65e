/*
 * Reads, checks, serialises and stores the meeting settings, and parses and applies patches from
 * pages. Reading the file is lenient: a bad or missing value keeps its default and bad override
 * entries are skipped. Patch parsing is strict and produces a message for a wrong type, an unknown
 * field or an unknown mode. apply_settings_patch checks on a copy, so settings change wholly or
 * not at all; saving writes the file atomically and only logs failures.
 */
#include "meeting_state/settings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "base/utf8.h"
#include "framework_core/log.h"
#include "note/session_store.h"
#include "platform/durable_files.h"

namespace zelqo_desktop_lib::meeting_detector {

namespace {

constexpr std::string_view kModeKey = "mode";
constexpr std::string_view kGraceKey = "endGraceMinutes";
constexpr std::string_view kSilenceKey = "silenceStopMinutes";
constexpr std::string_view kOverridesKey = "appOverrides";
constexpr std::string_view kFirstRunKey = "firstRunNoticeShown";

constexpr std::size_t kMaxAppIdBytes = 128;

// A file number: rounded half away from zero and clamped; the default when not finite.
std::uint32_t minutes_from_file(const nlohmann::json& v, std::uint32_t fallback, double lo, double hi) {
  if (!v.is_number()) return fallback;
  double d = v.get<double>();
  if (!std::isfinite(d)) return fallback;
  d = std::clamp(std::round(d), lo, hi);
  // d lies within lo..hi here, so the cast keeps its value.
  return static_cast<std::uint32_t>(d);
}

template <class J>
std::string describe(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.template get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string: return "string " + v.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

template <class J>
zelqo::Result<MeetingMode, std::string> read_mode(const J& v) {
  if (!v.is_string()) return zelqo::err("invalid type: " + describe(v) + ", expected a meeting mode");
  // Re-wrapped as JSON to reuse parse_meeting_mode, which takes a JSON value.
  if (auto m = parse_meeting_mode(nlohmann::json(v.template get<std::string>()))) return *m;
  return zelqo::err("unknown variant `" + v.template get<std::string>() + "`, expected one of `off`, `ask`, `auto`");
}

template <class J>
zelqo::Result<std::uint32_t, std::string> read_u32(const J& v) {
  if (v.is_number_unsigned()) {
    auto n = v.template get<std::uint64_t>();
    if (n > 4294967295ull) return zelqo::err("invalid value: integer `" + v.dump() + "`, expected u32");
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.template get<std::int64_t>();
    if (n < 0 || n > 4294967295ll) return zelqo::err("invalid value: integer `" + v.dump() + "`, expected u32");
    return static_cast<std::uint32_t>(n);
  }
  return zelqo::err("invalid type: " + describe(v) + ", expected u32");
}

std::string io_kind_text(const note::IoError& e) {
  // The description without the platform's capital ("permission denied").
  std::string s = e.message;
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

// After trimming, the id must be 1..128 bytes of ASCII letters, digits, '.', '-' or '_', with
// upper case lowered: " Zoom.EXE " gives "zoom.exe", "my app" gives none because of the space.
std::optional<std::string> normalize_app_id(std::string_view text) {
  std::string s(zelqo::utf8::trim(text));
  if (s.empty() || s.size() > kMaxAppIdBytes) return std::nullopt;
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  return s;
}

// Exact lower-case match only: "Ask" gives none.
std::optional<MeetingMode> parse_meeting_mode(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& s = value.get_ref<const std::string&>();
  if (s == "off") return MeetingMode::Off;
  if (s == "ask") return MeetingMode::Ask;
  if (s == "auto") return MeetingMode::Auto;
  return std::nullopt;
}

MeetingSettings parse_settings_file(std::string_view bytes) {
  MeetingSettings s;
  // No exceptions: a syntax error gives a discarded value, and it, like any non-object, yields the
  // defaults.
  nlohmann::json v = nlohmann::json::parse(bytes, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return s;
  if (auto it = v.find(kModeKey); it != v.end())
    if (auto m = parse_meeting_mode(*it)) s.mode = *m;
  if (auto it = v.find(kGraceKey); it != v.end()) s.end_grace_minutes = minutes_from_file(*it, 2, 1, 30);
  if (auto it = v.find(kSilenceKey); it != v.end()) s.silence_stop_minutes = minutes_from_file(*it, 5, 0, 60);
  if (auto it = v.find(kOverridesKey); it != v.end() && it->is_object()) {
    // nlohmann's object keeps its keys in byte order, the order the entries are taken in.
    std::size_t taken = 0;
    for (auto e = it->begin(); e != it->end(); ++e) {
      // Only accepted entries count, so invalid ones never use up the 64 places.
      if (taken >= kMaxOverrides) break;
      auto id = normalize_app_id(e.key());
      auto mode = parse_meeting_mode(e.value());
      if (!id || !mode) continue;
      s.app_overrides[*id] = *mode;
      ++taken;
    }
  }
  // Only a boolean is taken; anything else keeps false.
  if (auto it = v.find(kFirstRunKey); it != v.end() && it->is_boolean()) s.first_run_notice_shown = it->get<bool>();
  return s;
}

// Any failure (no file, too large, unreadable) yields the defaults; the size is checked before
// reading, so an oversized file is never loaded.
MeetingSettings read_settings_file(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxSettingsFileBytes) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return parse_settings_file(bytes);
}

// Keys keep a fixed order; overrides follow the map's byte order of ids.
nlohmann::ordered_json meeting_settings_json(const MeetingSettings& s) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o[kModeKey] = mode_json(s.mode);
  o[kGraceKey] = s.end_grace_minutes;
  o[kSilenceKey] = s.silence_stop_minutes;
  nlohmann::ordered_json overrides = nlohmann::ordered_json::object();
  for (const auto& [id, mode] : s.app_overrides) overrides[id] = mode_json(mode);
  o[kOverridesKey] = std::move(overrides);
  o[kFirstRunKey] = s.first_run_notice_shown;
  return o;
}

// Compact text, while the file form below is indented by two.
std::string serialize_meeting_settings(const MeetingSettings& s) { return meeting_settings_json(s).dump(); }

std::string settings_file_text(const MeetingSettings& s) { return meeting_settings_json(s).dump(2); }

zelqo::Result<Patch, std::string> parse_patch(const nlohmann::json& value) {
  return parse_patch(nlohmann::ordered_json(value));
}

// Null for a top-level key leaves that field unset; null for an override entry means removing it.
// Example: {"mode":"auto","appOverrides":{"zoom.exe":null}} sets mode Auto and removes zoom.exe.
// firstRunNoticeShown is not accepted and fails as an unknown field.
zelqo::Result<Patch, std::string> parse_patch(const nlohmann::ordered_json& value) {
  Patch p;
  if (!value.is_object()) return zelqo::err("invalid type: " + describe(value) + ", expected struct Patch");
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const auto& v = it.value();
    if (key == kModeKey) {
      if (v.is_null()) continue;
      ZELQO_TRY(p.mode, read_mode(v));
    } else if (key == kGraceKey || key == kSilenceKey) {
      if (v.is_null()) continue;
      ZELQO_TRY((key == kGraceKey ? p.end_grace_minutes : p.silence_stop_minutes), read_u32(v));
    } else if (key == kOverridesKey) {
      if (v.is_null()) continue;
      if (!v.is_object()) return zelqo::err("invalid type: " + describe(v) + ", expected a map");
      std::map<std::string, std::optional<MeetingMode>> entries;
      for (auto e = v.begin(); e != v.end(); ++e) {
        if (e.value().is_null()) {
          entries[e.key()] = std::nullopt;
          continue;
        }
        // Ids are kept raw here; apply_settings_patch normalises them.
        ZELQO_TRY(entries[e.key()], read_mode(e.value()));
      }
      p.app_overrides = std::move(entries);
    } else {
      return zelqo::err("unknown field `" + key +
                        "`, expected one of `mode`, `endGraceMinutes`, `silenceStopMinutes`, `appOverrides`");
    }
  }
  return p;
}

// True when the patch sets the mode or any override to auto.
bool patch_chooses_auto(const Patch& patch) {
  if (patch.mode == MeetingMode::Auto) return true;
  if (patch.app_overrides)
    for (const auto& [id, mode] : *patch.app_overrides)
      if (mode == MeetingMode::Auto) return true;
  return false;
}

// Numbers are clamped rather than refused: grace 0 becomes 1, 99 becomes 30, silence 90 becomes
// 60. An invalid id or more than 64 overrides returns a message with settings untouched.
std::optional<std::string_view> apply_settings_patch(MeetingSettings& settings, const Patch& patch) {
  MeetingSettings next = settings;
  if (patch.mode) next.mode = *patch.mode;
  if (patch.end_grace_minutes) next.end_grace_minutes = std::clamp<std::uint32_t>(*patch.end_grace_minutes, 1, 30);
  if (patch.silence_stop_minutes)
    next.silence_stop_minutes = std::clamp<std::uint32_t>(*patch.silence_stop_minutes, 0, 60);
  if (patch.app_overrides) {
    // std::map visits the ids in byte order, so of two that normalise alike the later wins.
    for (const auto& [raw, mode] : *patch.app_overrides) {
      auto id = normalize_app_id(raw);
      if (!id) return kUnknownAppMessage;
      if (mode) next.app_overrides[*id] = *mode;
      else next.app_overrides.erase(*id);
    }
    // Counted after every addition and removal, so at 64 entries a patch removing one and adding
    // one still applies.
    if (next.app_overrides.size() > kMaxOverrides) return kTooManyAppsMessage;
  }
  settings = std::move(next);
  return std::nullopt;
}

// Without a path (no settings folder), nothing is written. Parent folders are created first;
// failures are logged, never returned.
void save_meeting_settings(const MeetingInner& inner) {
  if (!inner.settings_path) return;
  const auto& path = *inner.settings_path;
  if (path.has_parent_path()) {
    if (auto made = zelqo_desktop_lib::platform::create_private_folders(path.parent_path()); !made) {
      std::string text = made.error().message();
      if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
      zelqo::log::warn(kTarget, "meeting detection: could not save its settings (" + text + ")");
      return;
    }
  }
  auto written = note::write_file_atomic(path, settings_file_text(inner.settings));
  if (!written.ok())
    zelqo::log::warn(kTarget, "meeting detection: could not save its settings (" + io_kind_text(written.error()) + ")");
}

// A folder error keeps the defaults and leaves settings_path empty, so later saves write nothing.
// The file is read outside the lock and only the replacement happens under it.
void load_meeting_settings(MeetingState& state, const zelqo::Result<std::filesystem::path, std::string>& folder) {
  if (!folder.ok()) {
    zelqo::log::warn(kTarget, "meeting detection: no settings folder (" + folder.error() + "); using the defaults");
    return;
  }
  auto path = folder.value() / kSettingsFileName;
  MeetingSettings s = read_settings_file(path);
  zelqo::log::info(kTarget, "meeting detection: mode " + std::string(mode_log(s.mode)));
  std::lock_guard lock(state.mu);
  state.inner.settings = std::move(s);
  state.inner.settings_path = std::move(path);
}

}  // namespace zelqo_desktop_lib::meeting_detector

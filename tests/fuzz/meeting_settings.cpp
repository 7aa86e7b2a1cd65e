// The meeting-detection settings: "meeting-detection.json" as read at start, and the patch of
// meeting_settings_set applied to what was read. Whatever comes in, the settings stay within
// their bounds and the stored form reads back as the same settings.
#include "fuzz_support.h"
#include "meeting_state/settings.h"

namespace md = zelqo_desktop_lib::meeting_detector;

namespace {

void check_bounds(const md::MeetingSettings& s) {
  FUZZ_CHECK(s.end_grace_minutes >= 1 && s.end_grace_minutes <= 30);
  FUZZ_CHECK(s.silence_stop_minutes <= 60);
  FUZZ_CHECK(s.app_overrides.size() <= zelqo_desktop_lib::meeting_detector::kMaxOverrides);
  for (const auto& [id, mode] : s.app_overrides) FUZZ_CHECK(md::normalize_app_id(id) == id);
  FUZZ_CHECK(md::parse_settings_file(md::settings_file_text(s)) == s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = zelqo::fuzz::text_of(data, size);
  auto settings = md::parse_settings_file(text);
  check_bounds(settings);

  auto value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  auto patch = md::parse_patch(value);
  if (!patch) return 0;
  const auto before = settings;
  if (md::apply_settings_patch(settings, *patch)) FUZZ_CHECK(settings == before);
  check_bounds(settings);
  (void)md::patch_chooses_auto(*patch);
  return 0;
}

// Meeting detection's managed state: phase, detected meeting, prompt, settings and the
// detector's wake-up signal.
#pragma once

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/runtime.h"

namespace zelqo_desktop_lib::meeting_detector {

struct MeetingSettings {
  std::string mode = "ask";
  nlohmann::json end_grace_minutes = 2;
  nlohmann::json silence_stop_minutes = 5;
  nlohmann::json app_overrides = nlohmann::json::object();
  bool first_run_notice_shown = false;
};

class MeetingState {
 public:
  static constexpr std::string_view kTypeName = "zelqo_desktop_lib::meeting_detector::MeetingState";

  std::mutex mu;
  std::string phase = "idle";
  std::optional<nlohmann::json> detected;
  std::optional<nlohmann::json> prompt;
  MeetingSettings settings;
  std::optional<std::filesystem::path> settings_path;  // filled by the setup hook
  std::vector<std::string> notified_meeting_ids;
  zelqo::Notify wake;
};

}  // namespace zelqo_desktop_lib::meeting_detector

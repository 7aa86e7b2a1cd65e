// The recorder's managed state: the live-transcript list and the running recording, each under
// its own lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelqo_desktop_lib::recorder {

enum class StartedBy { Manual, Meeting };

inline std::string_view started_by_name(StartedBy s) { return s == StartedBy::Manual ? "manual" : "meeting"; }

// The running recording: its id, who started it, and the flags its tick thread watches.
struct ActiveRecording {
  std::string session_id;
  StartedBy started_by = StartedBy::Manual;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> keep = std::make_shared<std::atomic<bool>>(false);
};

class RecorderState {
 public:
  static constexpr std::string_view kTypeName = "zelqo_desktop_lib::recorder::RecorderState";

  std::mutex transcript_mu;
  std::vector<nlohmann::json> live_transcript;

  std::mutex running_mu;
  std::optional<ActiveRecording> running;
};

}  // namespace zelqo_desktop_lib::recorder

// Meeting detection's managed state and its data model: the settings, the phase, the tracked
// meeting with its prompt, the queued detection, the last status, and the detector's wake-up.
//
// Lock rule: `mu` is held only to copy values out or to replace them, never across a wait, an
// emit or a call into the recorder. Storing the settings file is the one file operation done
// under it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/runtime.h"

namespace zelqo_desktop_lib::meeting_detector {

inline constexpr std::string_view kTarget = "zelqo_desktop_lib::meeting_detector";

enum class MeetingMode : std::uint8_t { Off = 0, Ask = 1, Auto = 2 };

// "off", "ask", "auto".
std::string_view mode_json(MeetingMode m);
// "Off", "Ask", "Auto".
std::string_view mode_log(MeetingMode m);

struct MeetingSettings {
  // Sorted by the bytes of the id; every id passed normalize_app_id; at most 64 entries.
  std::map<std::string, MeetingMode> app_overrides;
  std::uint32_t end_grace_minutes = 2;     // 1..30
  std::uint32_t silence_stop_minutes = 5;  // 0..60
  MeetingMode mode = MeetingMode::Ask;
  bool first_run_notice_shown = false;

  bool operator==(const MeetingSettings&) const = default;
};

inline constexpr std::size_t kMaxOverrides = 64;

// A recognised application. The id is the executable name of the table ("zoom.exe").
struct DetectedApp {
  std::string id;
  std::string name;
  bool browser = false;

  bool operator==(const DetectedApp&) const = default;
};

// Times are milliseconds on the detector's clock.
struct MeetingPhase {
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  struct Candidate {
    std::optional<std::uint64_t> since;
    std::optional<DetectedApp> app;
    bool operator==(const Candidate&) const = default;
  };
  struct Active {
    DetectedApp app;
    bool operator==(const Active&) const = default;
  };
  struct Ending {
    DetectedApp app;
    std::uint64_t since = 0;
    bool operator==(const Ending&) const = default;
  };
  std::variant<Idle, Candidate, Active, Ending> v;

  bool operator==(const MeetingPhase&) const = default;
  bool idle() const { return std::holds_alternative<Idle>(v); }
  // The phase's application: Candidate with one, Active, Ending.
  std::optional<DetectedApp> app() const;
  // "idle", "candidate", "active", "ending".
  std::string_view name() const;
};

struct MeetingPrompt {
  std::string meeting_id;
  std::string app_id;
  std::string app_name;
  bool browser = false;
  bool first_run = false;
  bool needs_permission = false;
  bool operator==(const MeetingPrompt&) const = default;
};

struct MeetingStatus {
  bool enabled = false;
  bool signed_in = false;
  std::string phase = "idle";
  std::optional<DetectedApp> app;
  std::optional<std::string> meeting_id;
  bool recording = false;
  std::optional<MeetingPrompt> prompt;
  std::string microphone = "granted";  // or "denied"
  bool operator==(const MeetingStatus&) const = default;
};

// The call the detector tracks.
struct DetectedMeeting {
  std::string meeting_id;
  DetectedApp app;
  std::optional<MeetingPrompt> prompt;
  std::uint64_t prompt_expires_at = 0;  // meaningful while prompt is set
  std::optional<std::string> session_id;
  // A "start" answer is waiting for the recorder: the prompt stays (the dock keeps it, it does
  // not expire) and every other answer finds it taken, until the start's outcome.
  bool prompt_answering = false;
};

// A detection held back while the last recording settles.
struct QueuedDetection {
  DetectedApp app;
  std::uint64_t run_at = 0;
  MeetingMode mode = MeetingMode::Ask;
};

struct MeetingInner {
  MeetingPhase phase;
  std::vector<std::string> notified_meeting_ids;  // oldest first, at most 32
  std::optional<std::filesystem::path> settings_path;
  std::optional<DetectedMeeting> current_meeting;
  std::optional<QueuedDetection> queued_detection;
  std::optional<MeetingStatus> last_status;
  std::optional<std::chrono::steady_clock::time_point> self_audio_until;
  MeetingSettings settings;
  std::uint64_t settle_until = 0;
  bool signed_in = false;
};

class MeetingState {
 public:
  static constexpr std::string_view kTypeName = "zelqo_desktop_lib::meeting_detector::MeetingState";

  std::mutex mu;
  MeetingInner inner;
  // Keeps one pending wake-up when nobody waits.
  zelqo::Notify wake;
  // The detector's thread: started once; the flag (with the wake-up) ends its rounds.
  std::atomic<bool> detector_started{false};
  std::atomic<bool> detector_stop{false};
};

// True when the mode is not off or at least one override is not off.
bool meeting_detection_enabled(const MeetingSettings& s);

// The effective mode of an application.
MeetingMode effective_mode(const std::map<std::string, MeetingMode>& overrides, MeetingMode fallback,
                           const std::string& app_id);

// Whether the tracked meeting holds a prompt (read under the lock).
bool prompt_pending(MeetingState& state);

}  // namespace zelqo_desktop_lib::meeting_detector

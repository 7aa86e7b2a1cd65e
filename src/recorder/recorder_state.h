// The recorder's managed state: the live-transcript list and the running recording, each under
// its own lock, the audio engine with the values it shares with the capture side, plus the
// hooks the assembly wires to the neighbouring subsystems. Each application owns its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "recorder/engine.h"

namespace zelqo {
class App;
class Clock;
}  // namespace zelqo

namespace zelqo_desktop_lib::recorder {

class CaptureBackend;

enum class StartedBy : std::uint8_t { Manual = 0, Meeting = 1 };

inline std::string_view started_by_name(StartedBy s) { return s == StartedBy::Manual ? "manual" : "meeting"; }
inline std::string_view started_by_log_text(StartedBy s) {
  return s == StartedBy::Manual ? "by the person" : "by meeting detection";
}

using Flag = std::shared_ptr<std::atomic<bool>>;
inline Flag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

// The running recording: its id, who started it, and the flags its tick thread watches.
struct ActiveRecording {
  std::string session_id;
  StartedBy started_by = StartedBy::Manual;
  Flag stop = new_flag();
  Flag keep = new_flag();
};

// What the recorder needs from subsystems assembled around it. Every member may be empty: a
// missing toast reports "not shown", a missing dock or upload queue does nothing.
struct RecorderHooks {
  // launch text, title, body -> whether the toast was shown.
  std::function<bool(const std::string&, const std::string&, const std::string&)> show_toast;
  std::function<void(zelqo::App&)> show_dock;
  std::function<void(zelqo::App&, double seconds)> hide_dock_after;
  // Hands a recording marked "ready" to the upload worker.
  std::function<void(zelqo::App&, const std::string& session_id)> queue_upload;
  // The capture threads; empty means the platform's own (PulseAudio).
  std::shared_ptr<CaptureBackend> capture;
  // The sessions folder; empty means the application data folder's "sessions".
  std::optional<std::filesystem::path> sessions_folder;
  // Sleeps and checkpoint timing of the tick thread and the event pump; null means the system
  // clock. Recorded time always comes from the recording clock.
  zelqo::Clock* clock = nullptr;
};

class RecorderState {
 public:
  static constexpr std::string_view kTypeName = "zelqo_desktop_lib::recorder::RecorderState";

  std::mutex transcript_mu;
  std::vector<nlohmann::json> live_transcript;

  std::mutex running_mu;
  std::optional<ActiveRecording> running;
  // Under running_mu: the update hands over and the process is about to end, so nothing starts.
  bool closed_for_update = false;

  // Taken after running_mu, never before it.
  AudioEngineState engine;

  // Recordings that wait for the disk: stopped ones whose "stopped" could not be stored yet (id
  // -> the recorded seconds to store with it), and ones whose chunks found no room.
  std::mutex waiting_mu;
  std::map<std::string, double> unsaved_stops;
  std::set<std::string> waiting_for_space;

  // The headless host's tests: the recorded time the tick loop reads runs this many times
  // faster (1 by default), so that the auto-stop's minutes pass in seconds.
  std::atomic<double> tick_speed{1.0};

  void set_hooks(RecorderHooks h) {
    std::lock_guard lock(hooks_mu_);
    hooks_ = std::move(h);
  }
  RecorderHooks hooks() const {
    std::lock_guard lock(hooks_mu_);
    return hooks_;
  }

 private:
  mutable std::mutex hooks_mu_;
  RecorderHooks hooks_;
};

}  // namespace zelqo_desktop_lib::recorder

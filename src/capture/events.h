// Capture state shared by a recorder and its audio pipeline: the recorder phase and the bounded
// queue of capture events (one of each per recorder, in capture::RecordingValues).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/clock.h"

namespace zelqo_desktop_lib::capture {

// 0 idle, 1 recording, 2 paused; any other value reads as idle.
enum class RecorderPhase : std::uint8_t { Idle = 0, Recording = 1, Paused = 2 };

// The phase byte: read without a lock by the tick loop and the capture threads; written only
// under the recorder's engine lock.
using PhaseByte = std::atomic<std::uint8_t>;

void set_recorder_phase(PhaseByte& byte, RecorderPhase phase);
RecorderPhase recorder_phase(const PhaseByte& byte);
// "idle", "recording" or "paused".
std::string_view phase_name(std::uint8_t value);
std::string_view phase_name(const PhaseByte& byte);

// A capture event: a JSON object (keys kept in ascending byte order by nlohmann::json).
using CaptureEvent = nlohmann::json;

// First-in-first-out ring of at most `capacity` events; the oldest goes when a new one
// does not fit. The lock is held only for the append or the removal of one event.
class CaptureEventQueue {
 public:
  static constexpr std::size_t capacity = 1000;

  void push(CaptureEvent event);
  // Removes and gives the oldest event, none when empty.
  std::optional<CaptureEvent> pop();
  // Up to max events in queue order, taking the lock once per event.
  std::vector<CaptureEvent> drain(std::size_t max);
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<CaptureEvent> events_;
};

// Builds {extra..., "type", "code", "message" (when given), "ts"} — later members replace
// earlier ones of the same key — and queues it. "ts" is the wall clock in Unix milliseconds
// (0 before 1970). `extra` must be an object or null.
void push_capture_event(CaptureEventQueue& queue, std::string_view type, std::string_view code,
                        std::optional<std::string> message = std::nullopt,
                        const nlohmann::json& extra = nlohmann::json::object(),
                        zelqo::Clock& clock = zelqo::system_clock());

// The same event object push_capture_event queues, without queuing it.
CaptureEvent make_capture_event(std::string_view type, std::string_view code,
                                const std::optional<std::string>& message,
                                const nlohmann::json& extra, std::int64_t unix_ms);

}  // namespace zelqo_desktop_lib::capture

/*
 * Implements the phase byte and the event queue a recorder shares with its audio threads. The
 * phase is one atomic byte, stored with release and loaded with acquire; events are JSON objects
 * built outside any lock, then pushed into a mutex-guarded deque that drops its oldest entries
 * once it holds capacity.
 */
#include "capture/events.h"

#include <algorithm>

namespace zelqo_desktop_lib::capture {

void set_recorder_phase(PhaseByte& byte, RecorderPhase phase) {
  byte.store(static_cast<std::uint8_t>(phase), std::memory_order_release);
}

RecorderPhase recorder_phase(const PhaseByte& byte) {
  switch (byte.load(std::memory_order_acquire)) {
    case 1:
      return RecorderPhase::Recording;
    case 2:
      return RecorderPhase::Paused;
    default:
      return RecorderPhase::Idle;
  }
}

std::string_view phase_name(std::uint8_t value) {
  switch (value) {
    case 1:
      return "recording";
    case 2:
      return "paused";
    default:
      return "idle";
  }
}

std::string_view phase_name(const PhaseByte& byte) { return phase_name(byte.load(std::memory_order_acquire)); }

void CaptureEventQueue::push(CaptureEvent event) {
  std::lock_guard lock(mutex_);
  while (events_.size() >= capacity) events_.pop_front();
  events_.push_back(std::move(event));
}

std::optional<CaptureEvent> CaptureEventQueue::pop() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return std::nullopt;
  CaptureEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::vector<CaptureEvent> CaptureEventQueue::drain(std::size_t max) {
  std::vector<CaptureEvent> out;
  // Each pop locks on its own, so pushes from other threads can land between them and a drain can
  // stop short of max while more arrive.
  while (out.size() < max) {
    auto e = pop();
    if (!e) break;
    out.push_back(std::move(*e));
  }
  return out;
}

void CaptureEventQueue::clear() {
  // Declared before the lock, so the old events are destroyed after the lock is released rather
  // than while it is held.
  std::deque<CaptureEvent> gone;
  std::lock_guard lock(mutex_);
  gone.swap(events_);
}

std::size_t CaptureEventQueue::size() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

CaptureEvent make_capture_event(std::string_view type, std::string_view code,
                                const std::optional<std::string>& message,
                                const nlohmann::json& extra, std::int64_t unix_ms) {
  // Any non-object extra, null included, starts from an empty object.
  CaptureEvent event = extra.is_object() ? extra : nlohmann::json::object();
  event["type"] = std::string(type);
  event["code"] = std::string(code);
  if (message) event["message"] = *message;
  event["ts"] = std::max<std::int64_t>(unix_ms, 0);
  return event;
}

void push_capture_event(CaptureEventQueue& queue, std::string_view type, std::string_view code,
                        std::optional<std::string> message, const nlohmann::json& extra,
                        zelqo::Clock& clock) {
  // Built in full before the queue lock is taken.
  CaptureEvent event = make_capture_event(type, code, message, extra, clock.unix_millis());
  queue.push(std::move(event));
}

}  // namespace zelqo_desktop_lib::capture

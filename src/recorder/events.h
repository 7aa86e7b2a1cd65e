// Capture events on their way to the pages: the drain that sorts them, and the forwarding that
// emits them and keeps the live transcript.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/events.h"

namespace zelqo {
class App;
}

namespace zelqo_desktop_lib::recorder {

class RecorderState;

inline constexpr std::size_t kDrainMax = 64;
inline constexpr std::size_t kLiveTranscriptMax = 20000;
inline constexpr std::size_t kTranscriptLookBack = 64;

// One drain's events by kind, each list in queue order.
struct DrainedEvents {
  std::vector<nlohmann::json> notices;      // "hint", "warning", "error"
  std::vector<nlohmann::json> transcripts;  // "transcript"
  std::vector<nlohmann::json> live;         // "live"
};

// Takes at most 64 events from the queue (the lock once per event), logs each as it goes and
// sorts them; "segment", "state" and unknown events are logged and dropped.
DrainedEvents drain_capture_events(capture::CaptureEventQueue& queue);

// The key of a live-transcript item: its "track" text and "segment" integer (signed 64-bit).
std::optional<std::pair<std::string, std::int64_t>> transcript_item_key(const nlohmann::json& item);

// Adds the batch's transcript items to the list: an item replaces the newest of the last 64
// with its key, otherwise is appended while the list holds fewer than 20,000. Items without a
// key are not kept.
void merge_transcript(std::vector<nlohmann::json>& list, const std::vector<nlohmann::json>& items);

// Emits the notices ("recorder://event"), the live items ("recorder://live") and the
// transcript items ("recorder://transcript", one array), keeping the live transcript.
void forward_capture_events(zelqo::App& app, const DrainedEvents& batch);

}  // namespace zelqo_desktop_lib::recorder

/*
 * Sorts events popped from the capture queue into notices, live items and transcript items,
 * logging them on the way. It then carries them to the pages: each kind is emitted on its own
 * channel, and transcript items are also merged into the recorder's live transcript under its
 * transcript lock. Transcript items are matched by their "track" and "segment" key, so a newer
 * version of a segment replaces the older one instead of being appended.
 */
#include "recorder/events.h"

#include <limits>

#include "framework/app.h"
#include "framework_core/log.h"
#include "recorder/recorder_state.h"

namespace zelqo_desktop_lib::recorder {

namespace {

constexpr std::string_view kTarget = "zelqo_desktop_lib::recorder";

// Gives "" for a non-object, a missing key or a non-string value. Type checks and log lines
// therefore never throw on a malformed event.
std::string text_member(const nlohmann::json& e, const char* key) {
  if (!e.is_object()) return "";
  auto it = e.find(key);
  if (it == e.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Gives "-1" when the member is missing or is not an integer. An unsigned value above the signed
// 64-bit maximum, such as 2^63, also gives "-1", the same range that transcript_item_key accepts.
std::string int_member(const nlohmann::json& e, const char* key) {
  auto it = e.find(key);
  if (it == e.end() || !it->is_number_integer()) return "-1";
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return "-1";
    return std::to_string(v);
  }
  return std::to_string(it->get<std::int64_t>());
}

}  // namespace

DrainedEvents drain_capture_events(capture::CaptureEventQueue& queue) {
  DrainedEvents out;
  // At most kDrainMax (64) pops per call. With 100 events queued, 36 stay for the next drain; an
  // empty pop ends the loop early.
  for (std::size_t i = 0; i < kDrainMax; ++i) {
    auto e = queue.pop();
    if (!e) break;
    // Type and code are read before the object check, so a non-object event is still logged, with
    // both texts empty.
    const std::string type = text_member(*e, "type");
    const std::string code = text_member(*e, "code");
    // A non-object event is logged and dropped, so every list holds only objects.
    if (!e->is_object()) {
      zelqo::log::info(kTarget, "audio engine " + type + ": " + code);
    } else if (type == "hint" || type == "warning" || type == "error") {
      zelqo::log::info(kTarget, "audio engine " + type + ": " + code);
      out.notices.push_back(std::move(*e));
    } else if (type == "live") {
      zelqo::log::info(kTarget, "live transcript: " + code);
      out.live.push_back(std::move(*e));
    } else if (type == "transcript") {
      out.transcripts.push_back(std::move(*e));
    } else if (type == "segment") {
      // Segment events are only logged, with "?" when the track is missing or is not text.
      auto track = e->find("track");
      std::string t = track != e->end() && track->is_string() ? track->get<std::string>() : "?";
      zelqo::log::info(kTarget, "segment closed: " + t + " #" + int_member(*e, "index") + " at " +
                                    int_member(*e, "offset_ms") + " ms, " + int_member(*e, "duration_ms") +
                                    " ms long");
    } else {
      zelqo::log::info(kTarget, "audio engine " + type + ": " + code);
    }
  }
  return out;
}

std::optional<std::pair<std::string, std::int64_t>> transcript_item_key(const nlohmann::json& item) {
  if (!item.is_object()) return std::nullopt;
  auto track = item.find("track");
  auto segment = item.find("segment");
  if (track == item.end() || !track->is_string()) return std::nullopt;
  // Both members are required. A negative segment is accepted, but an unsigned one above the
  // signed 64-bit maximum gets no key.
  if (segment == item.end() || !segment->is_number_integer()) return std::nullopt;
  if (segment->is_number_unsigned()) {
    auto v = segment->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return std::make_pair(track->get<std::string>(), static_cast<std::int64_t>(v));
  }
  return std::make_pair(track->get<std::string>(), segment->get<std::int64_t>());
}

// Each item is compared with at most the 64 newest entries. Because earlier items of the same
// batch are already in the list, a later item with the same key replaces them.
void merge_transcript(std::vector<nlohmann::json>& list, const std::vector<nlohmann::json>& items) {
  for (const auto& item : items) {
    auto key = transcript_item_key(item);
    if (!key) continue;
    bool replaced = false;
    std::size_t looked = 0;
    // Walks from the newest entry backwards. In a list of 100 it checks indices 99 down to 36, and
    // the first match wins.
    for (std::size_t i = list.size(); i > 0 && looked < kTranscriptLookBack; --i, ++looked) {
      if (transcript_item_key(list[i - 1]) == key) {
        list[i - 1] = item;
        replaced = true;
        break;
      }
    }
    // Once the list holds 20,000 items, items with new keys are dropped, but replacements within
    // the look-back still happen.
    if (!replaced && list.size() < kLiveTranscriptMax) list.push_back(item);
  }
}

// Emit results are ignored. The transcript lock is held only for the merge, not while emitting,
// and without a RecorderState the items are still emitted but not kept.
void forward_capture_events(zelqo::App& app, const DrainedEvents& batch) {
  for (const auto& n : batch.notices) (void)app.emit("recorder://event", n);
  for (const auto& l : batch.live) (void)app.emit("recorder://live", l);
  if (batch.transcripts.empty()) return;
  if (auto rs = app.try_state<RecorderState>()) {
    std::lock_guard lock(rs->transcript_mu);
    merge_transcript(rs->live_transcript, batch.transcripts);
  }
  // The array holds every transcript item of the batch, including those without a key that the
  // merge skipped.
  nlohmann::json all = nlohmann::json::array();
  for (const auto& t : batch.transcripts) all.push_back(t);
  (void)app.emit("recorder://transcript", all);
}

}  // namespace zelqo_desktop_lib::recorder

// Finalisation of a stopped recording: mix its segments into chunk files, then store the outcome
// in its `session.json` ("ready" with the chunk names, or "failed" with a message) and hand it
// on (the upload queue, or "upload://failed" to the pages). Runs on a blocking worker.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dsp/mixer.h"
#include "note/session_store.h"

namespace zelqo_desktop_lib::dsp {

// What finalisation needs from the application; either may be empty.
struct FinalizeHooks {
  // An event to every window: "upload://failed" with {"sessionId","message","retrying"}.
  std::function<void(const std::string& event_name, const nlohmann::ordered_json& payload)> emit;
  // Hands a recording marked "ready" to the upload queue.
  std::function<void(const std::string& session_id)> queue_upload;
};

struct FinalizeOutcome {
  enum class Kind {
    NotFound,  // the recording or its folder could not be found: nothing changed
    Ready,     // chunks written, "ready" saved (queued unless the save failed)
    Failed,    // "failed" stored (as far as the save went) and announced
    NoSpace,   // the disk took no more chunk bytes: still "stopped", the reason in its last error
  };
  Kind kind = Kind::NotFound;
  // Chunks written (Ready) or the number the person sees (Failed: -1 - code).
  std::int32_t n = 0;
  bool saved = false;
  std::string detail;  // the underlying failure's text, for the caller's log
};

// "Nothing was recorded." for -1, otherwise "The recording could not be prepared (error {n})."
std::string failure_message(std::int32_t n);

// The last error of a recording whose chunks did not fit on the disk; its segments are fine and
// it is finalised again.
inline constexpr std::string_view kNoSpaceMessage =
    "The recording could not be prepared because the disk is full. It is prepared again once there is space.";

// Whether a mix failed because the disk (or the person's quota) is full, rather than on the
// recording itself: the chunk or its folder could not be written for want of space.
bool for_want_of_space(const MixError& error);

// The file names of n chunks: chunk_000.m4a ... chunk_{n-1}.m4a.
std::vector<std::string> chunk_names(std::int32_t n);

FinalizeOutcome finalize_session(const note::SessionStore& store, std::string_view session_id,
                                 const FinalizeHooks& hooks, const mixer::MixOptions& options = {});

}  // namespace zelqo_desktop_lib::dsp

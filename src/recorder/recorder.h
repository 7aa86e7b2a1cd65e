// The recorder: whether a recording runs, which one and who started it; start, pause, resume
// and stop of the audio pipeline as one unit; "recorder://state" for the pages.
//
// Callers outside the recorder: the commands, meeting detection (start_recording,
// stop_recording, is_recording, running_recording_ref), start-up recovery (spawn_finalize) and
// the exit routine (stop_capture, elapsed_seconds).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/result.h"
#include "note/session.h"
#include "note/session_store.h"
#include "recorder/engine.h"
#include "recorder/errors.h"
#include "recorder/recorder_state.h"

namespace zelqo {
class App;
}

namespace zelqo_desktop_lib::recorder {

// The recorder as the pages see it.
struct RecorderSnapshot {
  std::string state = "idle";  // "idle", "recording", "paused"
  std::optional<std::string> session_id;
  double elapsed_seconds = 0;
  std::optional<std::string> title;
  std::optional<StartedBy> started_by;
};

// {"state","sessionId","elapsedSeconds","title","startedBy"}, in this order; a non-finite
// elapsed time is null.
nlohmann::ordered_json snapshot_to_value(const RecorderSnapshot& s);

// The registered RecorderState, or none.
std::shared_ptr<RecorderState> recorder_state(zelqo::App& app);

// Whether a recording runs (read under the running-recording lock).
bool is_recording(zelqo::App& app);
// The running recording's id and who started it.
std::optional<std::pair<std::string, StartedBy>> running_recording_ref(zelqo::App& app);

// The update's hand-over, in one step under the running-recording lock: false when a recording
// runs; otherwise true, and from then on every start answers RestartingToUpdate, until
// reopen_after_update (the hand-over failed) or the end of the process.
bool close_for_update(zelqo::App& app);
void reopen_after_update(zelqo::App& app);

// The desktop's microphone privacy switch, as the recorder's capture sees it.
bool mic_consent_denied(zelqo::App& app);

// The store the recorder reads and writes (the hooks' folder, else the application's).
note::SessionStore recorder_store(zelqo::App& app);

// Recorded seconds of the current (or last) recording, pauses excluded. The exit routine reads
// it before stop_capture.
double elapsed_seconds(RecorderState& rs);

// Starts a recording. A missing capture-system choice means yes; the title is trimmed, cut to
// 255 characters, and an empty one is none.
zelqo::Result<RecorderSnapshot, RecorderError> start_recording(zelqo::App& app, std::optional<std::string> title,
                                                               std::optional<bool> capture_system,
                                                               StartedBy started_by);
// Stops the running recording, stores it "stopped" with its duration and starts finalisation.
zelqo::Result<note::Session, RecorderError> stop_recording(zelqo::App& app);

RecorderSnapshot recorder_snapshot(zelqo::App& app, RecorderState& rs);
// Builds the snapshot, emits "recorder://state" to every window and gives it back.
RecorderSnapshot emit_recorder_state(zelqo::App& app, RecorderState& rs);

// Runs finalisation of the recording on the blocking pool without waiting.
void spawn_finalize(zelqo::App& app, const std::string& session_id);

// Finalises again the recordings whose chunks found the disk full (an upload round calls it).
void retry_finalisations_waiting_for_space(zelqo::App& app);

// Stores "stopped" for the recordings whose stop found the disk full, as far as the disk takes
// it now; each one stored is finalised. For the exit routine.
void save_unsaved_stops(zelqo::App& app);

// The record as the pages should see it: one whose stop is not stored yet says "stopped" with
// its recorded time, not "recording".
note::Session as_listed(RecorderState& rs, note::Session s);

// Signals meeting detection's wake-up when its state is registered.
void wake_meeting_detector(zelqo::App& app);
// One "recorder://live" notice that live transcription is unavailable, from its own thread.
void spawn_live_notice_thread(zelqo::App& app);
// After a stop: forwards the pipeline's last capture events every 100 ms, at most 40 rounds,
// ending early when a new recording runs.
void spawn_event_pump_thread(zelqo::App& app);

// Title rule of a start: Unicode white space trimmed at both ends, at most 255 characters,
// empty is none.
std::optional<std::string> clean_title(const std::optional<std::string>& title);

}  // namespace zelqo_desktop_lib::recorder

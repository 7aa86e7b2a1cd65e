/*
 * Implements the recorder's page commands on top of RecorderState, the audio engine and the
 * session store. Each body reads its arguments, checks the running recording under running_mu
 * where it needs to, delegates to the recorder, engine or store functions, and turns a
 * RecorderError into an error value through fail. Commands that change what the pages show answer
 * with a snapshot or call emit_recorder_state. commands() pairs each command name with its body
 * for the dispatcher.
 */
#include "recorder/commands.h"

#include "framework/app.h"
#include "note/session.h"
#include "recorder/capture_backend.h"
#include "recorder/engine.h"
#include "recorder/recorder.h"

namespace zelqo_desktop_lib::recorder {

namespace {

// The one failure shape of these commands: the error rendered by recorder_error_json, wrapped as
// an error result.
CommandResult fail(RecorderError e) { return zelqo::err(json(recorder_error_json(e))); }

// A capture backend set in the recorder's hooks wins; without a RecorderState, or without that
// hook, the process-wide platform backend answers. try_state lets the two audio checks work even
// when the app holds no RecorderState.
std::shared_ptr<CaptureBackend> backend(zelqo::App& app) {
  auto rs = app.try_state<RecorderState>();
  if (rs) {
    auto h = rs->hooks();
    if (h.capture) return h.capture;
  }
  return platform_capture_backend();
}

// The lock is held only for the check; pause_capture and resume_capture recheck their slot and
// phase under the engine's own lock.
bool running(RecorderState& rs) {
  std::lock_guard lock(rs.running_mu);
  return rs.running.has_value();
}

// A StartOptions member of the wrong type is refused the way the dispatcher refuses arguments.
CommandResult bad_option(const json& v, const char* expected) {
  return zelqo::record_member_type_error("recorder_start", "options", v, expected);
}

}  // namespace

CommandResult recorder_start(zelqo::App& app, const CommandArgs& args) {
  const json& o = args.record("options");
  std::optional<std::string> title;
  std::optional<bool> capture_system;
  // A missing or null member leaves the option as none; only a present value of the wrong type is
  // refused.
  if (auto it = o.find("title"); it != o.end() && !it->is_null()) {
    if (!it->is_string()) return bad_option(*it, "a string");
    title = it->get<std::string>();
  }
  if (auto it = o.find("captureSystem"); it != o.end() && !it->is_null()) {
    if (!it->is_boolean()) return bad_option(*it, "a boolean");
    capture_system = it->get<bool>();
  }
  // Manual marks this start as coming from the page command.
  auto r = start_recording(app, title, capture_system, StartedBy::Manual);
  if (!r.ok()) return fail(r.error());
  return snapshot_to_value(r.value());
}

CommandResult recorder_pause(zelqo::App& app, const CommandArgs&) {
  auto& rs = app.state<RecorderState>();
  if (!running(rs)) return fail(RecorderError::NotRecording);
  pause_capture(rs.engine);
  return snapshot_to_value(emit_recorder_state(app, rs));
}

CommandResult recorder_resume(zelqo::App& app, const CommandArgs&) {
  auto& rs = app.state<RecorderState>();
  if (!running(rs)) return fail(RecorderError::NotRecording);
  resume_capture(rs.engine);
  return snapshot_to_value(emit_recorder_state(app, rs));
}

CommandResult recorder_stop(zelqo::App& app, const CommandArgs&) {
  auto r = stop_recording(app);
  if (!r.ok()) return fail(r.error());
  // The record's own compact text: the JSON library would spell its numbers its own way.
  return zelqo::raw_json(note::session_json(r.value()));
}

CommandResult recorder_status(zelqo::App& app, const CommandArgs&) {
  return snapshot_to_value(recorder_snapshot(app, app.state<RecorderState>()));
}

CommandResult recorder_discard(zelqo::App& app, const CommandArgs& args) {
  auto& rs = app.state<RecorderState>();
  const auto wanted = args.opt_str("sessionId");
  std::string target;
  {
    std::lock_guard lock(rs.running_mu);
    // Without an id, or with the running recording's id, the running recording is detached under
    // the lock, its stop flag set and the engine's capture stopped; any other id names a stored
    // recording that is only deleted. No id and nothing running gives NotRecording.
    if (!wanted || (rs.running && rs.running->session_id == *wanted)) {
      if (!rs.running) return fail(RecorderError::NotRecording);
      ActiveRecording active = std::move(*rs.running);
      rs.running.reset();
      active.stop->exchange(true);
      stop_capture(rs.engine);
      target = active.session_id;
    } else {
      target = *wanted;
    }
  }
  // The delete runs after running_mu is released, so the store's work does not hold up commands
  // that take that lock.
  if (!recorder_store(app).delete_session(target).ok()) return fail(RecorderError::Storage);
  emit_recorder_state(app, rs);
  // The hide hook runs only when one is set, with a delay of 0.
  if (auto h = rs.hooks(); h.hide_dock_after) h.hide_dock_after(app, 0.0);
  return json(nullptr);
}

CommandResult recorder_keep_recording(zelqo::App& app, const CommandArgs&) {
  auto& rs = app.state<RecorderState>();
  std::lock_guard lock(rs.running_mu);
  if (!rs.running) return fail(RecorderError::NotRecording);
  // Sets the running recording's keep flag and nothing else; nothing running gives NotRecording.
  rs.running->keep->store(true);
  return json(nullptr);
}

CommandResult recorder_mic_permission(zelqo::App& app, const CommandArgs&) {
  return json(backend(app)->mic_consent_denied() ? "denied" : "granted");
}

CommandResult recorder_output_is_speakers(zelqo::App& app, const CommandArgs&) {
  return json(backend(app)->default_output_is_speakers());
}

CommandResult recorder_live_transcript(zelqo::App& app, const CommandArgs&) {
  auto& rs = app.state<RecorderState>();
  std::vector<nlohmann::json> copy;
  {
    std::lock_guard lock(rs.transcript_mu);
    // Copied under transcript_mu and converted after the lock is released, keeping the lock short.
    copy = rs.live_transcript;
  }
  json out = json::array();
  for (auto& item : copy) out.push_back(json(std::move(item)));
  return out;
}

CommandResult recorder_resolve(zelqo::App& app, const CommandArgs& args) {
  auto& rs = app.state<RecorderState>();
  const std::string id = args.str("sessionId");
  const std::string action = args.str("action");
  {
    std::lock_guard lock(rs.running_mu);
    // The running recording cannot be resolved: its id answers AlreadyRecording.
    if (rs.running && rs.running->session_id == id) return fail(RecorderError::AlreadyRecording);
  }
  const note::SessionStore store = recorder_store(app);
  if (!store.load_session(id).ok()) return fail(RecorderError::NotFound);
  // "upload" with chunks marks the record Ready and queues it through the upload hook; with no
  // chunks it is marked Stopped and handed to spawn_finalize. "discard" deletes it, and any other
  // action answers NotFound.
  if (action == "upload") {
    bool had_chunks = false;
    auto saved = store.update_session(id, [&had_chunks](note::Session& s) {
      had_chunks = !s.chunks.empty();
      s.status = had_chunks ? note::SessionStatus::Ready : note::SessionStatus::Stopped;
      return true;
    });
    if (!saved.ok()) return fail(RecorderError::Storage);
    if (had_chunks) {
      if (auto h = rs.hooks(); h.queue_upload) h.queue_upload(app, id);
    } else {
      spawn_finalize(app, id);
    }
  } else if (action == "discard") {
    if (!store.delete_session(id).ok()) return fail(RecorderError::Storage);
  } else {
    return fail(RecorderError::NotFound);
  }
  return json(nullptr);
}

CommandResult recorder_sessions(zelqo::App& app, const CommandArgs&) {
  auto& rs = app.state<RecorderState>();
  std::optional<std::string> running_id;
  {
    std::lock_guard lock(rs.running_mu);
    if (rs.running) running_id = rs.running->session_id;
  }
  json out = json::array();
  // Uploaded records and the running one are left out; every other record goes through as_listed
  // and is written as its own compact JSON text.
  for (const auto& s : recorder_store(app).list_sessions()) {
    if (s.status == note::SessionStatus::Uploaded) continue;
    if (running_id && s.id == *running_id) continue;
    out.push_back(zelqo::raw_json(note::session_json(as_listed(rs, s))));
  }
  return out;
}

// recorder_add_attachments is wrapped in AsyncCommandBody because it is a coroutine that suspends
// while its dialog is open.
zelqo::CommandList commands() {
  return {
      {"recorder_start", recorder_start},
      {"recorder_pause", recorder_pause},
      {"recorder_resume", recorder_resume},
      {"recorder_stop", recorder_stop},
      {"recorder_status", recorder_status},
      {"recorder_discard", recorder_discard},
      {"recorder_keep_recording", recorder_keep_recording},
      {"recorder_mic_permission", recorder_mic_permission},
      {"recorder_output_is_speakers", recorder_output_is_speakers},
      {"recorder_live_transcript", recorder_live_transcript},
      {"recorder_resolve", recorder_resolve},
      {"recorder_sessions", recorder_sessions},
      {"recorder_draft", recorder_draft},
      {"recorder_set_draft", recorder_set_draft},
      {"recorder_add_attachments", zelqo::AsyncCommandBody(recorder_add_attachments)},
      {"recorder_remove_attachment", recorder_remove_attachment},
  };
}

}  // namespace zelqo_desktop_lib::recorder

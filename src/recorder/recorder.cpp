/*
 * Runs a recording's life. start_recording checks the running slot, the engine phase and
 * microphone consent, then writes a "recording" record in a new private folder and starts the
 * engine and the tick thread. Only after that does it fill the slot and announce the state.
 * stop_recording empties the slot, stops the engine and stores the record as "stopped" with the
 * elapsed time, then spawns the finalisation. A stop whose save fails is kept in unsaved_stops,
 * listed as stopped and retried every 500 ms. A finalisation that meets a full disk waits in
 * waiting_for_space; waiting_mu guards both sets.
 */
#include "recorder/recorder.h"

#include "base/utc_time.h"

#include <atomic>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <cmath>
#include <ctime>
#include <system_error>
#include <thread>

#include "base/utf8.h"
#include "capture/clock.h"
#include "capture/events.h"
#include "dsp/finalize.h"
#include "framework/app.h"
#include "framework/clock.h"
#include "framework_core/log.h"
#include "meeting_state/meeting_state.h"
#include "platform/durable_files.h"
#include "recorder/draft.h"
#include "recorder/events.h"
#include "recorder/tick.h"

namespace zelqo_desktop_lib::recorder {

namespace cap = capture;

namespace {

constexpr std::string_view kTarget = "zelqo_desktop_lib::recorder";

// A backend set in the hooks takes the place of the platform's backend.
std::shared_ptr<CaptureBackend> backend_of(const RecorderHooks& h) {
  return h.capture ? h.capture : platform_capture_backend();
}

std::string new_session_id() { return note::new_uuid(); }

// A start refused because its folder or record cannot be written: said in the log with the place.
zelqo::Err<RecorderError> storage_refused(const std::filesystem::path& where, const std::string& why) {
  // The place and reason go only to the log; the caller gets just RecorderError::Storage.
  zelqo::log::error(kTarget, "could not start a recording: " + where.string() + ": " + why);
  return zelqo::err(RecorderError::Storage);
}

// Stores "stopped" with its recorded time for a recording whose stop found the disk full. True
// when that is settled: stored now, or the record is gone or says "recording" no more. A
// recording stored now is finalised when `finalise` says so.
bool store_unsaved_stop(zelqo::App& app, RecorderState& rs, const std::string& id, double elapsed, bool finalise) {
  bool stored = false;
  auto saved = recorder_store(app).update_session(id, [&](note::Session& s) {
    // Refusing the update leaves a record that no longer says "recording" untouched, and `stored`
    // stays false.
    if (s.status != note::SessionStatus::Recording) return false;
    s.status = note::SessionStatus::Stopped;
    s.duration_seconds = elapsed;
    stored = true;
    return true;
  });
  // Any failure other than a missing record leaves the entry in place and reports unsettled, so
  // the retry goes on.
  if (!saved.ok() && saved.error().kind != note::IoErrorKind::NotFound) return false;
  {
    std::lock_guard lock(rs.waiting_mu);
    // The entry is removed once settled, whether the record was written now, was already past
    // "recording", or is gone.
    rs.unsaved_stops.erase(id);
  }
  // Only a record written by this call is finalised; one already stopped elsewhere is not
  // finalised twice from here.
  if (saved.ok() && stored) {
    zelqo::log::info(kTarget, "recording " + id + " is stored as stopped now that the disk takes it");
    if (finalise) spawn_finalize(app, id);
  }
  return true;
}

// Tries the stop's save again twice a second until the disk takes it.
void keep_trying_unsaved_stop(zelqo::App& app, const std::string& id) {
  auto rs = app.states().state_ptr<RecorderState>();
  // A clock in the hooks replaces the system clock for the 500 ms sleeps.
  zelqo::Clock* clock = rs->hooks().clock ? rs->hooks().clock : &zelqo::system_clock();
  app.threads().spawn("the save of a stop on a full disk", [&app, rs, clock, id](std::stop_token end) {
    while (!end.stop_requested()) {
      clock->sleep_for(std::chrono::milliseconds(500));
      // The stop token is checked again after the sleep, so an application ending during the wait
      // saves nothing more.
      if (end.stop_requested()) return;
      double elapsed = 0;
      {
        std::lock_guard lock(rs->waiting_mu);
        auto it = rs->unsaved_stops.find(id);
        // A missing entry means another path, such as save_unsaved_stops, has already settled this
        // stop, so the thread ends.
        if (it == rs->unsaved_stops.end()) return;
        elapsed = it->second;
      }
      // Stops retrying once the stop is settled; an unsettled result loops after the next 500 ms
      // wait.
      if (store_unsaved_stop(app, *rs, id, elapsed, true)) return;
    }
  });
}

std::string utc_now_text() {
  std::time_t t = std::time(nullptr);
  const std::tm tm = zelqo::utc_tm(t);
  char buf[32];
  // Gives UTC time to the second in the "T…Z" form, 20 characters, which fit the 32-byte buffer
  // with its terminator.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

std::optional<std::string> clean_title(const std::optional<std::string>& title) {
  if (!title) return std::nullopt;
  // Trims first and then cuts to 255 characters, so "   " becomes empty and is returned as no
  // title.
  std::string t(zelqo::utf8::first_chars(zelqo::utf8::trim(*title), 255));
  if (t.empty()) return std::nullopt;
  return t;
}

// ordered_json keeps the keys in the order written. A NaN or infinite elapsed time, which JSON
// cannot carry, becomes null.
nlohmann::ordered_json snapshot_to_value(const RecorderSnapshot& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["state"] = s.state;
  j["sessionId"] = s.session_id ? nlohmann::ordered_json(*s.session_id) : nlohmann::ordered_json(nullptr);
  j["elapsedSeconds"] =
      std::isfinite(s.elapsed_seconds) ? nlohmann::ordered_json(s.elapsed_seconds) : nlohmann::ordered_json(nullptr);
  j["title"] = s.title ? nlohmann::ordered_json(*s.title) : nlohmann::ordered_json(nullptr);
  j["startedBy"] = s.started_by ? nlohmann::ordered_json(std::string(started_by_name(*s.started_by)))
                                : nlohmann::ordered_json(nullptr);
  return j;
}

std::shared_ptr<RecorderState> recorder_state(zelqo::App& app) { return app.try_state<RecorderState>(); }

bool is_recording(zelqo::App& app) {
  auto& rs = app.state<RecorderState>();
  std::lock_guard lock(rs.running_mu);
  return rs.running.has_value();
}

std::optional<std::pair<std::string, StartedBy>> running_recording_ref(zelqo::App& app) {
  auto& rs = app.state<RecorderState>();
  std::lock_guard lock(rs.running_mu);
  if (!rs.running) return std::nullopt;
  return std::make_pair(rs.running->session_id, rs.running->started_by);
}

// The check and the flag are set under the running lock, so no start can slip in between them.
// start_recording reads the same flag under that lock.
bool close_for_update(zelqo::App& app) {
  auto& rs = app.state<RecorderState>();
  std::lock_guard lock(rs.running_mu);
  if (rs.running) return false;
  rs.closed_for_update = true;
  return true;
}

void reopen_after_update(zelqo::App& app) {
  auto& rs = app.state<RecorderState>();
  std::lock_guard lock(rs.running_mu);
  rs.closed_for_update = false;
}

// A sessions folder in the hooks takes the place of the store's default root.
note::SessionStore recorder_store(zelqo::App& app) {
  auto rs = app.try_state<RecorderState>();
  if (rs) {
    auto h = rs->hooks();
    if (h.sessions_folder) return note::SessionStore(*h.sessions_folder);
  }
  return note::SessionStore();
}

double elapsed_seconds(RecorderState& rs) { return cap::elapsed_seconds(rs.engine.values.clock); }

RecorderSnapshot recorder_snapshot(zelqo::App& app, RecorderState& rs) {
  std::optional<ActiveRecording> running;
  {
    // Only the slot is copied under the lock. The phase, the clock and the title from disk are
    // read after it is released.
    std::lock_guard lock(rs.running_mu);
    running = rs.running;
  }
  RecorderSnapshot s;
  s.state = std::string(cap::phase_name(rs.engine.values.phase));
  s.elapsed_seconds = elapsed_seconds(rs);
  if (running) {
    s.session_id = running->session_id;
    s.started_by = running->started_by;
    auto rec = recorder_store(app).load_session(running->session_id);
    // A record that cannot be loaded leaves the title empty rather than failing the snapshot.
    if (rec.ok()) s.title = rec->title;
  }
  return s;
}

RecorderSnapshot emit_recorder_state(zelqo::App& app, RecorderState& rs) {
  RecorderSnapshot s = recorder_snapshot(app, rs);
  (void)app.emit("recorder://state", snapshot_to_value(s));
  return s;
}

bool mic_consent_denied(zelqo::App& app) {
  auto rs = app.try_state<RecorderState>();
  // Without a RecorderState the default hooks are used, so the platform backend answers.
  return backend_of(rs ? rs->hooks() : RecorderHooks{})->mic_consent_denied();
}

void wake_meeting_detector(zelqo::App& app) {
  if (auto ms = app.try_state<meeting_detector::MeetingState>()) ms->wake.notify_one();
}

void spawn_live_notice_thread(zelqo::App& app) {
  // Emitted on every start as an "unavailable" notice on the live channel, with the keys in the
  // order code, message, type.
  app.threads().spawn("the live-transcript notice", [&app](std::stop_token) {
    nlohmann::ordered_json live = nlohmann::ordered_json::object();
    live["code"] = "unavailable";
    live["message"] = std::string("Live transcription isn't available on ") + "this PC";
    live["type"] = "live";
    (void)app.emit("recorder://live", live);
  });
}

void spawn_event_pump_thread(zelqo::App& app) {
  auto rs = app.states().state_ptr<RecorderState>();
  zelqo::Clock* clock = rs->hooks().clock ? rs->hooks().clock : &zelqo::system_clock();
  // After a stop, drains for up to 40 rounds of 100 ms, about 4 s, at most 64 events each. This
  // lets the writers' last events reach the pages. It ends early when the application stops or a
  // new recording is running.
  app.threads().spawn("the capture-event pump", [&app, rs, clock](std::stop_token end) {
    for (int round = 0; round < 40; ++round) {
      clock->sleep_for(std::chrono::milliseconds(100));
      if (end.stop_requested() || is_recording(app)) return;
      forward_capture_events(app, drain_capture_events(rs->engine.values.events));
    }
  });
}

void spawn_finalize(zelqo::App& app, const std::string& session_id) {
  auto rs = app.try_state<RecorderState>();
  // The hooks and the store are copied before the blocking task, which reads no RecorderState
  // until it meets a full disk.
  RecorderHooks hooks = rs ? rs->hooks() : RecorderHooks{};
  note::SessionStore store = recorder_store(app);
  app.runtime().spawn_blocking([&app, hooks, store, id = session_id] {
    dsp::FinalizeHooks fh;
    fh.emit = [&app](const std::string& name, const nlohmann::ordered_json& payload) { (void)app.emit(name, payload); };
    fh.queue_upload = [&app, hooks](const std::string& sid) {
      if (hooks.queue_upload) hooks.queue_upload(app, sid);
    };
    auto out = dsp::finalize_session(store, id, fh);
    switch (out.kind) {
      case dsp::FinalizeOutcome::Kind::Ready:
        if (!out.saved) {
          // The chunks are mixed but the record still says "stopped": nothing is queued, and the
          // next start finalises it again.
          zelqo::log::error(kTarget, "recording " + id + " could not be finalised: its record could not be saved (" +
                                         out.detail + ")");
          nlohmann::ordered_json payload;
          payload["sessionId"] = id;
          payload["message"] = recorder_error_message(RecorderError::Storage);
          payload["retrying"] = false;
          (void)app.emit("upload://failed", payload);
          break;
        }
        zelqo::log::info(kTarget, "recording " + id + " finalised: " + std::to_string(out.n) + " chunk(s)");
        break;
      case dsp::FinalizeOutcome::Kind::Failed:
        zelqo::log::warn(kTarget, "recording " + id + " could not be finalised: " + out.detail);
        break;
      case dsp::FinalizeOutcome::Kind::NoSpace:
        zelqo::log::warn(kTarget, "recording " + id + " waits for space on the disk to be finalised: " + out.detail);
        // The id waits in waiting_for_space until retry_finalisations_waiting_for_space runs it
        // again.
        if (auto state = app.try_state<RecorderState>()) {
          std::lock_guard lock(state->waiting_mu);
          state->waiting_for_space.insert(id);
        }
        break;
      case dsp::FinalizeOutcome::Kind::NotFound:
        zelqo::log::warn(kTarget, "recording " + id + " to finalise was not found");
        break;
    }
  });
}

void retry_finalisations_waiting_for_space(zelqo::App& app) {
  auto rs = app.try_state<RecorderState>();
  if (!rs) return;
  std::set<std::string> waiting;
  {
    std::lock_guard lock(rs->waiting_mu);
    // The swap empties the shared set under the lock. An id that meets a full disk again is added
    // back by its new finalisation.
    waiting.swap(rs->waiting_for_space);
  }
  for (const auto& id : waiting) spawn_finalize(app, id);
}

void save_unsaved_stops(zelqo::App& app) {
  auto rs = app.try_state<RecorderState>();
  if (!rs) return;
  std::map<std::string, double> unsaved;
  {
    std::lock_guard lock(rs->waiting_mu);
    // A copy, not a swap: store_unsaved_stop erases each settled entry itself, and unsettled ones
    // stay for the retry thread.
    unsaved = rs->unsaved_stops;
  }
  // The next start finalises what is stored now.
  for (const auto& [id, elapsed] : unsaved) (void)store_unsaved_stop(app, *rs, id, elapsed, false);
}

note::Session as_listed(RecorderState& rs, note::Session s) {
  // Only a record still saying "recording" with an unsaved stop is changed; it is listed as
  // stopped with the remembered duration.
  if (s.status != note::SessionStatus::Recording) return s;
  std::lock_guard lock(rs.waiting_mu);
  auto it = rs.unsaved_stops.find(s.id);
  if (it == rs.unsaved_stops.end()) return s;
  s.status = note::SessionStatus::Stopped;
  s.duration_seconds = it->second;
  return s;
}

zelqo::Result<RecorderSnapshot, RecorderError> start_recording(zelqo::App& app, std::optional<std::string> title,
                                                               std::optional<bool> capture_system,
                                                               StartedBy started_by) {
  auto& rs = app.state<RecorderState>();
  const RecorderHooks hooks = rs.hooks();
  auto backend = backend_of(hooks);

  {
    // A first check, before the phase and consent checks that run without the running lock.
    std::lock_guard lock(rs.running_mu);
    if (rs.running) return zelqo::err(RecorderError::AlreadyRecording);
    if (rs.closed_for_update) return zelqo::err(RecorderError::RestartingToUpdate);
  }
  // A phase other than idle, such as an engine not yet torn down, is reported as already
  // recording.
  if (cap::recorder_phase(rs.engine.values.phase) != cap::RecorderPhase::Idle)
    return zelqo::err(RecorderError::AlreadyRecording);
  if (backend->mic_consent_denied()) return zelqo::err(RecorderError::MicrophoneDenied);

  // Checked again under a lock held through the files and the engine start. A concurrent start
  // waits here, then sees the filled slot.
  std::unique_lock running_lock(rs.running_mu);
  if (rs.running) return zelqo::err(RecorderError::AlreadyRecording);
  if (rs.closed_for_update) return zelqo::err(RecorderError::RestartingToUpdate);

  note::Session session;
  session.id = new_session_id();
  session.status = note::SessionStatus::Recording;
  session.started_at = utc_now_text();
  session.duration_seconds = 0;
  session.title = clean_title(title);

  note::SessionStore store = recorder_store(app);
  auto dir = store.session_dir(session.id);
  // Each folder or record write failure is logged with its place and returned as Storage before
  // the engine starts.
  if (!dir.ok()) return storage_refused(store.root(), dir.error().message);
  if (auto made = platform::create_private_folders(dir.value()); !made.ok())
    return storage_refused(dir.value(), made.error().message());
  if (auto w = note::write_session_file(dir.value(), session); !w.ok())
    return storage_refused(dir.value() / note::kSessionFileName, w.error().message);

  (void)drain_capture_events(rs.engine.values.events);

  // capture_system defaults to true. The drain just above discards events left in the queue, so
  // they are not forwarded as this recording's.
  auto engine = start_engine(rs.engine, dir.value(), capture_system.value_or(true), backend);
  // A failed start deletes the record just written, logs the debug form and maps the error, for
  // example MicDenied to MicrophoneDenied.
  if (!engine.ok()) {
    (void)store.delete_session(session.id);
    zelqo::log::error(kTarget, "the audio engine refused to start (" + engine_error_debug(engine.error()) + ")");
    return zelqo::err(to_recorder_error(engine.error()));
  }

  // Both flags are shared by the tick thread and the slot; stop_recording sets `stop`.
  Flag stop = new_flag();
  Flag keep = new_flag();
  spawn_tick_thread(app, session.id, stop, keep, started_by);
  {
    std::lock_guard tl(rs.transcript_mu);
    rs.live_transcript.clear();
  }
  // The slot is filled only after the engine and tick thread exist, and the lock is released
  // before any emit.
  rs.running = ActiveRecording{session.id, started_by, stop, keep};
  running_lock.unlock();

  emit_draft(app, session);
  if (hooks.show_dock) hooks.show_dock(app);
  spawn_live_notice_thread(app);
  zelqo::log::info(kTarget, "recording started (" + session.id + ", " + std::string(started_by_log_text(started_by)) + ")");
  RecorderSnapshot snap = emit_recorder_state(app, rs);
  wake_meeting_detector(app);
  return snap;
}

// Emptying the slot first means a second concurrent stop gets NotRecording and never stops the
// engine twice.
zelqo::Result<note::Session, RecorderError> stop_recording(zelqo::App& app) {
  auto& rs = app.state<RecorderState>();
  std::optional<ActiveRecording> active;
  {
    std::lock_guard lock(rs.running_mu);
    active = std::move(rs.running);
    rs.running.reset();
  }
  if (!active) return zelqo::err(RecorderError::NotRecording);
  active->stop->exchange(true);
  // Elapsed time is read before stop_capture, which stops the recording clock.
  const double elapsed = elapsed_seconds(rs);
  stop_capture(rs.engine);

  auto saved = recorder_store(app).update_session(active->session_id, [elapsed](note::Session& s) {
    s.status = note::SessionStatus::Stopped;
    s.duration_seconds = elapsed;
    return true;
  });
  // The capture has ended either way: the pages and the dock learn it, and the writers' last
  // words still reach the pages. A record that does not say "stopped" is not finalised; it is
  // listed as stopped and stored, then finalised, as soon as the disk takes it.
  if (!saved.ok()) {
    zelqo::log::error(kTarget, "recording " + active->session_id + " stopped, but its record could not be saved: " +
                                   saved.error().message);
    {
      std::lock_guard lock(rs.waiting_mu);
      // The remembered elapsed time lets as_listed show the record as stopped and the retry thread
      // store it.
      rs.unsaved_stops[active->session_id] = elapsed;
    }
    keep_trying_unsaved_stop(app, active->session_id);
  }
  emit_recorder_state(app, rs);
  const RecorderHooks hooks = rs.hooks();
  // Asks the hooks to hide the dock after 1.8, if a hide hook is set.
  if (hooks.hide_dock_after) hooks.hide_dock_after(app, 1.8);
  spawn_event_pump_thread(app);
  // The pages are told the state before Storage is returned; the retry thread finalises the
  // recording once the record is stored.
  if (!saved.ok()) return zelqo::err(RecorderError::Storage);
  // Only a record that says "stopped" is finalised here.
  spawn_finalize(app, active->session_id);
  return saved.value();
}

}  // namespace zelqo_desktop_lib::recorder

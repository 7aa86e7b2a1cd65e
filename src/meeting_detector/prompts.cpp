/*
 * Serves the five page commands of meeting detection and builds every JSON payload the pages
 * receive. Each command reaches the shared MeetingState through meeting_state, copies or replaces
 * values under its mutex, and only after releasing it emits events, moves the dock or calls the
 * recorder. Prompt answers go through claim_prompt so that one answer alone acts on a prompt; a
 * "start" keeps the prompt marked as being answered until end_answer records the recorder's
 * outcome. Commands that change what the detector should do end with ms.wake.notify_one so its
 * loop runs a fresh round, and emit_meeting_status skips a status equal to the last one emitted.
 */
#include "meeting_detector/prompts.h"

#include "dock/dock.h"
#include "framework/app.h"
#include "framework/fatal.h"
#include "meeting_state/settings.h"
#include "notify/toast.h"
#include "recorder/errors.h"
#include "recorder/recorder.h"

namespace zelqo_desktop_lib::meeting_detector {

namespace {

using ojson = nlohmann::ordered_json;

// An empty optional becomes JSON null and a set one its value, so absent fields keep their key
// instead of being left out of the payload.
template <class T>
ojson or_null(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

// Turns a recorder error into the command's error result, carrying the error's own JSON form; used
// for unknown answers and failed starts.
CommandResult fail(recorder::RecorderError e) { return zelqo::err(json(recorder::recorder_error_json(e))); }

}  // namespace

MeetingState& meeting_state(zelqo::App& app) { return app.state<MeetingState>(); }

// Reads inner, so the caller must hold ms.mu; the recorder facts are passed in because they are
// fetched before the lock is taken.
MeetingStatus build_meeting_status(const MeetingInner& inner, const RunningRef& running, bool mic_denied) {
  MeetingStatus s;
  s.enabled = meeting_detection_enabled(inner.settings);
  s.signed_in = inner.signed_in;
  s.phase = std::string(inner.phase.name());
  s.app = inner.phase.app();
  if (inner.current_meeting) {
    s.meeting_id = inner.current_meeting->meeting_id;
    // Recording only when a recording runs and its id equals the tracked meeting's session id:
    // running {"s1", ...} with session_id "s1" gives true, while a meeting with no session id
    // gives false whatever runs.
    s.recording = running && inner.current_meeting->session_id && running->first == *inner.current_meeting->session_id;
    s.prompt = inner.current_meeting->prompt;
  }
  s.microphone = mic_denied ? "denied" : "granted";
  return s;
}

// ordered_json keeps insertion order, so the keys always come out as id, name, browser.
ojson app_json(const DetectedApp& app) {
  ojson o = ojson::object();
  o["id"] = app.id;
  o["name"] = app.name;
  o["browser"] = app.browser;
  return o;
}

ojson prompt_json(const MeetingPrompt& p) {
  ojson o = ojson::object();
  o["meetingId"] = p.meeting_id;
  o["appId"] = p.app_id;
  o["appName"] = p.app_name;
  o["browser"] = p.browser;
  o["firstRun"] = p.first_run;
  o["needsPermission"] = p.needs_permission;
  return o;
}

// Absent app, meetingId and prompt are written as null rather than omitted, so pages always see
// all eight keys.
ojson status_json(const MeetingStatus& s) {
  ojson o = ojson::object();
  o["enabled"] = s.enabled;
  o["signedIn"] = s.signed_in;
  o["phase"] = s.phase;
  o["app"] = s.app ? app_json(*s.app) : ojson(nullptr);
  o["meetingId"] = or_null(s.meeting_id);
  o["recording"] = s.recording;
  o["prompt"] = s.prompt ? prompt_json(*s.prompt) : ojson(nullptr);
  o["microphone"] = s.microphone;
  return o;
}

// The mode is written with its page spelling "off", "ask" or "auto".
ojson detected_json(const std::string& meeting_id, const DetectedApp& app, MeetingMode mode) {
  ojson o = ojson::object();
  o["meetingId"] = meeting_id;
  o["appId"] = app.id;
  o["appName"] = app.name;
  o["browser"] = app.browser;
  o["mode"] = mode_json(mode);
  return o;
}

// meeting_respond passes false for both automatic and first_run, since a recording started from an
// answer is neither.
ojson started_json(const std::string& meeting_id, const DetectedApp& app, const std::optional<std::string>& session_id,
                   bool automatic, bool first_run) {
  ojson o = ojson::object();
  o["meetingId"] = meeting_id;
  o["appId"] = app.id;
  o["appName"] = app.name;
  o["browser"] = app.browser;
  o["sessionId"] = or_null(session_id);
  o["auto"] = automatic;
  o["firstRun"] = first_run;
  return o;
}

// Unlike the other meeting payloads, this one has no browser key.
ojson ended_json(const std::string& meeting_id, const DetectedApp& app, bool stopped) {
  ojson o = ojson::object();
  o["meetingId"] = meeting_id;
  o["appId"] = app.id;
  o["appName"] = app.name;
  o["stopped"] = stopped;
  return o;
}

// The recorder is queried before ms.mu is taken, keeping the rule that no recorder call happens
// under the lock.
void emit_meeting_status(zelqo::App& app) {
  auto& ms = meeting_state(app);
  const RunningRef running = recorder::running_recording_ref(app);
  const bool denied = recorder::mic_consent_denied(app);
  MeetingStatus status;
  {
    std::lock_guard lock(ms.mu);
    status = build_meeting_status(ms.inner, running, denied);
    // The comparison and the store of last_status happen under one lock hold; the first call
    // always emits because last_status starts empty.
    if (ms.inner.last_status && *ms.inner.last_status == status) return;
    ms.inner.last_status = status;
  }
  (void)app.emit("meeting://status", status_json(status));
}

void emit_meeting_settings(zelqo::App& app, const MeetingSettings& s) {
  (void)app.emit("meeting://settings", meeting_settings_json(s));
}

// The task captures app by reference, so the App must outlive the posted task.
void show_prompt_dock(zelqo::App& app) {
  app.post_main([&app] { dock::present_dock(app, dock::DockLayout::Meeting); });
}

// A zero delay asks for the hide at once.
void hide_dock_now(zelqo::App& app) { dock::hide_dock_after(app, std::chrono::nanoseconds(0)); }

// The state changes only when the tracked meeting has this id; the dock is still hidden when asked
// and the status is still emitted otherwise. Clearing prompt_answering too means a later prompt is
// not found as already taken.
void clear_meeting_prompt(zelqo::App& app, const std::string& meeting_id, bool hide) {
  auto& ms = meeting_state(app);
  {
    std::lock_guard lock(ms.mu);
    if (ms.inner.current_meeting && ms.inner.current_meeting->meeting_id == meeting_id) {
      ms.inner.current_meeting->prompt.reset();
      ms.inner.current_meeting->prompt_answering = false;
    }
  }
  if (hide) hide_dock_now(app);
  emit_meeting_status(app);
}

// Settings are copied under the lock and serialised after releasing it.
CommandResult meeting_settings_get(zelqo::App& app, const CommandArgs&) {
  auto& ms = meeting_state(app);
  MeetingSettings copy;
  {
    std::lock_guard lock(ms.mu);
    copy = ms.inner.settings;
  }
  return json(meeting_settings_json(copy));
}

// Parse errors return before the state is touched. apply_settings_patch works on a copy, so a
// rejected patch leaves the settings as they were; after the lock the new settings and status are
// emitted and the detector is woken so the change takes effect.
CommandResult meeting_settings_set(zelqo::App& app, const CommandArgs& args) {
  auto patch = parse_patch(args.record("patch"));
  if (!patch.ok())
    return zelqo::err(json("invalid args `patch` for command `meeting_settings_set`: " + patch.error()));
  auto& ms = meeting_state(app);
  MeetingSettings copy;
  {
    std::lock_guard lock(ms.mu);
    const MeetingSettings before = ms.inner.settings;
    if (auto message = apply_settings_patch(ms.inner.settings, patch.value())) return zelqo::err(json(*message));
    // A patch that changes nothing, such as mode "ask" when it already is, writes no file.
    if (!(ms.inner.settings == before)) save_meeting_settings(ms.inner);
    copy = ms.inner.settings;
  }
  emit_meeting_settings(app, copy);
  emit_meeting_status(app);
  ms.wake.notify_one();
  // The first automatic recording will want a toast: get the application ready for them now.
  if (patch_chooses_auto(patch.value())) app.runtime().spawn_blocking([] { (void)notify::notification_setting(); });
  return json(meeting_settings_json(copy));
}

namespace {

// What an answer finds of the prompt of its meeting.
enum class Found { Nothing, BeingAnswered, Pending };

// The caller holds ms.mu. Nothing covers no tracked meeting, a meeting with another id, or one
// without a prompt.
Found find_prompt(const MeetingInner& inner, const std::string& meeting_id) {
  const auto& m = inner.current_meeting;
  if (!m || m->meeting_id != meeting_id || !m->prompt) return Found::Nothing;
  return m->prompt_answering ? Found::BeingAnswered : Found::Pending;
}

// Claims the prompt under the lock, so that one answer alone acts on it. A "start" leaves it in
// place marked as being answered until its outcome; the other answers take it out at once.
struct Claim {
  Found found = Found::Nothing;
  DetectedApp app;
};

// Only a Pending prompt is claimed. When two "dismiss" answers race, the first finds Pending and
// removes the prompt, the second finds Nothing.
Claim claim_prompt(MeetingState& ms, const std::string& meeting_id, bool until_outcome) {
  std::lock_guard lock(ms.mu);
  const Found found = find_prompt(ms.inner, meeting_id);
  if (found != Found::Pending) return {found, {}};
  auto& m = *ms.inner.current_meeting;
  if (until_outcome) m.prompt_answering = true;
  else m.prompt.reset();
  // The app is copied out so the caller can use it once the lock is released.
  return {found, m.app};
}

// The start's outcome: a started recording takes the prompt's place, a failure leaves the prompt
// to be answered again. False when the meeting went meanwhile.
bool end_answer(MeetingState& ms, const std::string& meeting_id, bool started,
                const std::optional<std::string>& session) {
  std::lock_guard lock(ms.mu);
  auto& m = ms.inner.current_meeting;
  // False tells the caller that nobody else will hide a dock showing this meeting's prompt.
  if (!m || m->meeting_id != meeting_id) return false;
  m->prompt_answering = false;
  if (started) {
    m->prompt.reset();
    m->session_id = session;
  }
  return true;
}

}  // namespace

// Reads meetingId and action, claims or inspects the prompt, then acts outside the lock: "dismiss"
// clears it and hides the dock, "start" asks the recorder to start, "never" stores an Off override
// for the app.
CommandResult meeting_respond(zelqo::App& app, const CommandArgs& args) {
  const std::string meeting_id = args.str("meetingId");
  const std::string action = args.str("action");
  auto& ms = meeting_state(app);
  // Only "start" claims until its outcome; the two others remove the prompt during the claim.
  const bool known = action == "dismiss" || action == "start" || action == "never";
  Claim claim;
  if (known) {
    claim = claim_prompt(ms, meeting_id, action == "start");
  } else {
    // An unknown answer leaves a pending prompt alone.
    std::lock_guard lock(ms.mu);
    // Only looks, so a pending prompt stays pending and the answer ends in the NotFound error
    // further down.
    claim.found = find_prompt(ms.inner, meeting_id);
  }
  // Another answer is acting on this prompt: it decides, the dock included.
  if (claim.found == Found::BeingAnswered) return json(nullptr);
  // The prompt went (expired, answered, or its meeting changed): the dock is hidden so a stale
  // prompt does not stay on screen, and the answer succeeds.
  if (claim.found == Found::Nothing) {
    hide_dock_now(app);
    return json(nullptr);
  }
  // An action such as "later" on a pending prompt reaches here and fails with NotFound, the prompt
  // untouched.
  if (!known) return fail(recorder::RecorderError::NotFound);
  const DetectedApp& detected = claim.app;
  if (action == "dismiss") {
    clear_meeting_prompt(app, meeting_id, true);
    return json(nullptr);
  }
  if (action == "start") {
    // Called without ms.mu held; the recording is marked as started by a meeting.
    auto r = recorder::start_recording(app, std::nullopt, std::nullopt, recorder::StartedBy::Meeting);
    if (!r.ok()) {
      // A recording already runs: the prompt is dropped without hiding the dock, and the answer
      // succeeds.
      if (r.error() == recorder::RecorderError::AlreadyRecording) {
        clear_meeting_prompt(app, meeting_id, false);
        return json(nullptr);
      }
      // The call ended meanwhile: nobody else hid the prompt it showed.
      if (!end_answer(ms, meeting_id, false, std::nullopt)) hide_dock_now(app);
      // Re-emitted so pages see the prompt answerable again.
      emit_meeting_status(app);
      return fail(r.error());
    }
    // The session id may be absent; end_answer stores whatever came.
    const std::optional<std::string> session = r.value().session_id;
    (void)end_answer(ms, meeting_id, true, session);
    (void)app.emit("meeting://started", started_json(meeting_id, detected, session, false, false));
    emit_meeting_status(app);
    return json(nullptr);
  }
  // The remaining action is "never".
  MeetingSettings copy;
  {
    std::lock_guard lock(ms.mu);
    Patch p;
    // Off, not an empty mode, so the override is written rather than removed.
    p.app_overrides = std::map<std::string, std::optional<MeetingMode>>{{detected.id, MeetingMode::Off}};
    // A full override list keeps the settings as they were; the prompt still goes.
    if (!apply_settings_patch(ms.inner.settings, p)) save_meeting_settings(ms.inner);
    copy = ms.inner.settings;
  }
  emit_meeting_settings(app, copy);
  // The prompt is cleared and the dock hidden whatever the patch's outcome.
  clear_meeting_prompt(app, meeting_id, true);
  ms.wake.notify_one();
  return json(nullptr);
}

// Wakes the detector first, so asking for the status also starts a fresh round. The reply does not
// touch last_status, so it never suppresses a later emit.
CommandResult meeting_status(zelqo::App& app, const CommandArgs&) {
  auto& ms = meeting_state(app);
  ms.wake.notify_one();
  const RunningRef running = recorder::running_recording_ref(app);
  const bool denied = recorder::mic_consent_denied(app);
  MeetingStatus status;
  {
    std::lock_guard lock(ms.mu);
    status = build_meeting_status(ms.inner, running, denied);
  }
  return json(status_json(status));
}

CommandResult meeting_set_self_audio(zelqo::App& app, const CommandArgs& args) {
  auto& ms = meeting_state(app);
  {
    std::lock_guard lock(ms.mu);
    // Active sets a deadline rather than a flag: called at time t, it lapses at t + 45 s unless
    // called again; inactive clears it at once.
    if (args.boolean("active")) ms.inner.self_audio_until = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    else ms.inner.self_audio_until.reset();
  }
  ms.wake.notify_one();
  return json(nullptr);
}

// Command names as the pages call them, each paired with its handler.
zelqo::CommandList commands() {
  return {
      {"meeting_settings_get", meeting_settings_get},
      {"meeting_settings_set", meeting_settings_set},
      {"meeting_respond", meeting_respond},
      {"meeting_status", meeting_status},
      {"meeting_set_self_audio", meeting_set_self_audio},
  };
}

}  // namespace zelqo_desktop_lib::meeting_detector

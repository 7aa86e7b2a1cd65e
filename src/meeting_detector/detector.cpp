/*
 * Runs meeting detection as a loop of rounds on its own thread. Each round probes the audio
 * sessions, advances a clock that notices sleep, steps the phase machine, and acts on Detected and
 * Ended events by prompting, starting or stopping a recording. state_.inner is read and written
 * only under state_.mu. The lock is released before recorder calls, emits and dock changes, so
 * round works on copies and writes the stepped phase back. round returns the next wait, which run
 * hands to DetectorTime::wait; the state's wake signal cuts that wait short.
 * start_meeting_detector spawns the thread once, and stop_meeting_detector sets the stop flag and
 * wakes it.
 */
#include "meeting_detector/detector.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <mutex>
#include <stop_token>

#include "auth/auth_state.h"
#include "framework/app.h"
#include "framework_core/log.h"
#include "meeting_detector/prompts.h"
#include "meeting_state/settings.h"
#include "recorder/errors.h"
#include "recorder/recorder.h"

namespace zelqo_desktop_lib::meeting_detector {

namespace {

using recorder::RecorderError;
using recorder::StartedBy;

// Minimum gap in detector monotonic milliseconds between signed-in checks. Because mono_ms is
// scaled by speed, this spacing shrinks in real time when the clock runs faster.
constexpr std::uint64_t kSignedInCheckMs = 30000;
// An entry of the program's own web view process; only some platforms have one.
constexpr std::string_view kSelfAudioId = "com.apple.webkit.gpu";
// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kUnixEpochFileTime = 116444736000000000ull;

// At speeds above 1 the wall clock is built from the construction-time wall reading plus the
// scaled mono_ms. The wall and monotonic deltas then always match, so advance_detector_clock never
// reports sleep at those speeds.
class SystemDetectorTime final : public DetectorTime {
 public:
  // Speeds below 1 are raised to 1, so waits are never stretched beyond real time.
  explicit SystemDetectorTime(double speed) : speed_(speed < 1.0 ? 1.0 : speed) {
    origin_ = std::chrono::steady_clock::now();
    wall_origin_ = real_wall();
  }
  std::uint64_t wall_100ns() override {
    // At normal speed the real wall clock is used, so a wall jump that the steady clock does not
    // share shows up as a gap.
    if (speed_ == 1.0) return real_wall();
    // mono_ms is in milliseconds; times 10000 gives 100 ns units.
    return wall_origin_ + mono_ms() * 10000;
  }
  std::uint64_t mono_ms() override {
    auto d = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - origin_).count();
    // Real elapsed milliseconds times speed; for example, 1500 ms real at speed 4 reads 6000.
    return static_cast<std::uint64_t>(d * speed_);
  }
  // The requested wait is divided by speed, so a 4000 ms wait lasts 1000 ms at speed 4. Whether it
  // woke or timed out is ignored, because run checks the stop flag itself.
  void wait(std::chrono::milliseconds d, zelqo::Notify& wake) override {
    (void)wake.wait_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double, std::milli>(static_cast<double>(d.count()) / speed_)));
  }

 private:
  static std::uint64_t real_wall() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // System time since the Unix epoch in 100 ns ticks, shifted to the 1601 origin. A negative
    // count is clamped to 0 so the unsigned sum cannot wrap.
    auto units = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(since);
    return kUnixEpochFileTime + static_cast<std::uint64_t>(std::max<std::int64_t>(0, units.count()));
  }
  double speed_;
  std::chrono::steady_clock::time_point origin_;
  std::uint64_t wall_origin_;
};

// A random UUID string for each detected meeting. The mutex serialises the shared static boost
// generator, which is not thread-safe on its own.
std::string new_meeting_id() {
  static std::mutex mu;
  static boost::uuids::random_generator gen;
  std::lock_guard lock(mu);
  return boost::uuids::to_string(gen());
}

// Saturating subtraction: when b is at least a the result is 0, so a past deadline or a backward
// step never wraps to a huge value.
std::uint64_t sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Case-insensitive equality of equal-length strings, compared character by character through
// std::tolower.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::shared_ptr<DetectorTime> system_detector_time(double speed) { return std::make_shared<SystemDetectorTime>(speed); }

// start is the origin of the detector's timeline, so a reading with no sleep has now equal to the
// monotonic time elapsed since this call.
DetectorClock start_detector_clock(DetectorTime& time) {
  DetectorClock c;
  c.last_wall = time.wall_100ns();
  c.start = c.last_mono = time.mono_ms();
  return c;
}

// now is monotonic time since start plus all sleep found so far. Deadlines stored in now units
// therefore keep counting across a sleep the monotonic clock skipped.
ClockReading advance_detector_clock(DetectorClock& clock, DetectorTime& time) {
  const std::uint64_t wall = time.wall_100ns();
  const std::uint64_t mono = time.mono_ms();
  const bool wall_back = wall < clock.last_wall;
  // Wall delta converted to ms. Example: the wall advances 250,000,000 units (25,000 ms) while
  // mono advances 1,000 ms; the gap is 24,000, which exceeds 10,000, so the reading counts as
  // sleep.
  const std::uint64_t wall_delta = (wall_back ? clock.last_wall - wall : wall - clock.last_wall) / 10000;
  const std::uint64_t mono_delta = sub(mono, clock.last_mono);
  ClockReading r;
  // A wall clock that moved backwards never counts as sleep.
  r.gap = wall_back ? 0 : sub(wall_delta, mono_delta);
  // Gaps of 10 s or less are not added to now.
  if (r.gap > kSleepGapMs) {
    clock.slept_ms += r.gap;
    zelqo::log::info(kTarget, "meeting detection: the Mac slept for about " + std::to_string(r.gap / 1000) + " s");
    r.slept = true;
  }
  // Both baselines move on every reading, so each gap is counted only once.
  clock.last_wall = wall;
  clock.last_mono = mono;
  r.now = clock.slept_ms + sub(mono, clock.start);
  return r;
}

// Example: base 4000, now 10,000 and deadlines {10,030, 12,000} give 30 ms left, raised to 50, and
// 2000 ms left, so the wait is 50. A wait never exceeds base and never drops below 50, so the loop
// cannot spin.
std::uint64_t detector_wait_ms(std::uint64_t base_ms, std::uint64_t now,
                               std::initializer_list<std::optional<std::uint64_t>> deadlines) {
  std::uint64_t wait = base_ms;
  for (const auto& d : deadlines) {
    if (!d) continue;
    std::uint64_t left = sub(*d, now);
    if (left <= kMinWaitMs) left = kMinWaitMs;
    wait = std::min(wait, left);
  }
  return wait;
}

// Only a pending prompt's expiry counts for the current meeting; when a queued detection also
// exists, the earlier time wins.
std::optional<std::uint64_t> next_meeting_deadline(const MeetingInner& inner) {
  std::optional<std::uint64_t> d;
  if (inner.current_meeting && inner.current_meeting->prompt) d = inner.current_meeting->prompt_expires_at;
  if (inner.queued_detection) d = d ? std::min(*d, inner.queued_detection->run_at) : inner.queued_detection->run_at;
  return d;
}

// Order matters: a running recording outranks the microphone check, so a denied microphone during
// a recording still yields LeaveAlone.
OfferDecision decide_meeting_offer(MeetingMode mode, bool recording_runs, bool mic_denied) {
  if (recording_runs || mode == MeetingMode::Off) return OfferDecision::LeaveAlone;
  if (mic_denied) return OfferDecision::MicrophoneOff;
  if (mode == MeetingMode::Auto) return OfferDecision::StartAutomatically;
  return OfferDecision::Prompt;
}

PhaseObservation observe(const std::vector<ProbeEntry>& entries, const MeetingPhase& phase) {
  PhaseObservation obs;
  const ProbeEntry* best = nullptr;
  for (const auto& e : entries) {
    if (e.capture_active) {
      obs.capturing.insert(e.id);
      if (!best || (e.native && !best->native) || (e.native == best->native && e.id < best->id)) best = &e;
    }
    if (e.capture_active || e.render_active) obs.any_audio = true;
  }
  if (auto held = phase.app(); held && obs.capturing.count(held->id)) obs.candidate = held;
  else if (best) obs.candidate = DetectedApp{best->id, best->name, !best->native};
  return obs;
}

namespace {
// Read once per default_detector_deps call, so a speed set later only affects detectors built
// afterwards.
std::atomic<double> g_default_speed{1.0};
}

void set_default_detector_speed(double speed) { g_default_speed = speed; }

DetectorDeps default_detector_deps(zelqo::App& app) {
  DetectorDeps d;
  d.time = system_detector_time(g_default_speed.load());
  d.probe = [] { return probe_meeting_audio(); };
  // Answers nullopt when the auth state is not managed or the store lookup fails; round then keeps
  // the last stored signed_in.
  d.signed_in_check = [&app]() -> std::optional<bool> {
    auto st = app.try_state<auth::AuthState>();
    if (!st) return std::nullopt;
    // A background check: only the person's own account calls may bring up the unlock prompt.
    auto r = auth::has_stored_session_if_unlocked(*st);
    if (!r.ok()) return std::nullopt;
    return r.value();
  };
  // The recorder's toast hook, read when a toast is due so that it can be wired later.
  d.show_toast = [&app](const std::string& launch, const std::string& title, const std::string& body) {
    // The hook is looked up at each toast, so one installed after the detector started is still
    // used. With no recorder state or no hook, it reports not shown.
    auto rs = app.try_state<recorder::RecorderState>();
    auto toast = rs ? rs->hooks().show_toast : nullptr;
    return toast ? toast(launch, title, body) : false;
  };
  return d;
}

MeetingDetector::MeetingDetector(zelqo::App& app, DetectorDeps deps)
    : app_(app), state_(meeting_state(app)), deps_(std::move(deps)) {
  // The clock baseline is taken here, so the detector's now counts from construction.
  clock_ = start_detector_clock(*deps_.time);
}

// Combines the step's own deadline with the prompt-expiry and queued-detection deadline, which is
// read under the lock.
std::uint64_t MeetingDetector::with_deadlines(std::uint64_t base, std::uint64_t now,
                                              std::optional<std::uint64_t> step_deadline) {
  std::optional<std::uint64_t> next;
  {
    std::lock_guard lock(state_.mu);
    next = next_meeting_deadline(state_.inner);
  }
  return detector_wait_ms(base, now, {step_deadline, next});
}

// Works on copies of settings, phase and signed_in taken under the lock, so the probe and recorder
// calls run without it. The stepped phase is written back in one locked store.
std::uint64_t MeetingDetector::round() {
  MeetingSettings settings;
  MeetingPhase phase;
  bool signed_in;
  {
    std::lock_guard lock(state_.mu);
    settings = state_.inner.settings;
    phase = state_.inner.phase;
    signed_in = state_.inner.signed_in;
  }
  const bool enabled = meeting_detection_enabled(settings);

  if (enabled && phase.idle()) {
    const std::uint64_t mono = deps_.time->mono_ms();
    // Signed-in status is re-checked only while idle and enabled, at most every 30 s of detector
    // monotonic time. A nullopt answer leaves the stored value alone.
    if (!last_signed_in_check_ || sub(mono, *last_signed_in_check_) >= kSignedInCheckMs) {
      last_signed_in_check_ = mono;
      if (auto answer = deps_.signed_in_check ? deps_.signed_in_check() : std::nullopt) {
        signed_in = *answer;
        std::lock_guard lock(state_.mu);
        state_.inner.signed_in = signed_in;
      }
    }
  }

  // While idle with detection off or signed out, there is no probing. The round only expires
  // prompts and publishes status, then waits 30 s when signed out or 60 s when disabled, shortened
  // by any deadline.
  if (phase.idle() && (!enabled || !signed_in)) {
    const std::uint64_t now = advance_detector_clock(clock_, *deps_.time).now;
    expire_meeting_prompt(now);
    emit_meeting_status(app_);
    return with_deadlines(enabled ? 30000 : 60000, now, std::nullopt);
  }

  auto probed = deps_.probe();
  // A failed probe retries in 4 s without advancing the clock or stepping the phase.
  if (!probed) return 4000;
  std::vector<ProbeEntry> entries = std::move(*probed);
  {
    std::optional<std::chrono::steady_clock::time_point> until;
    {
      std::lock_guard lock(state_.mu);
      until = state_.inner.self_audio_until;
    }
    // While self_audio_until lies in the future, entries whose id matches kSelfAudioId, ignoring
    // case, are removed before observing.
    if (until && *until > std::chrono::steady_clock::now())
      std::erase_if(entries, [](const ProbeEntry& e) { return ascii_iequal(e.id, kSelfAudioId); });
  }

  // now is read after the probe and its filtering.
  const ClockReading reading = advance_detector_clock(clock_, *deps_.time);
  const std::uint64_t now = reading.now;
  const PhaseRules rules = phase_rules(settings);
  const PhaseObservation obs = observe(entries, phase);

  PhaseStep step;
  const bool tracking = std::holds_alternative<MeetingPhase::Active>(phase.v) ||
                        std::holds_alternative<MeetingPhase::Ending>(phase.v);
  // After a sleep during Active or Ending, the machine is stepped twice: once at the sleep's start
  // (now minus gap), then at now. The first step's events come first. Example: now 100,000 and gap
  // 40,000 give steps at 60,000 and 100,000.
  if (reading.slept && tracking) {
    PhaseStep first = step_meeting_phase(phase, obs, sub(now, reading.gap), rules);
    step = step_meeting_phase(first.phase, obs, now, rules);
    step.events.insert(step.events.begin(), first.events.begin(), first.events.end());
  } else if (reading.slept && std::holds_alternative<MeetingPhase::Candidate>(phase.v)) {
    step = step_meeting_phase(MeetingPhase{}, obs, now, rules);
  } else {
    step = step_meeting_phase(phase, obs, now, rules);
  }
  {
    std::lock_guard lock(state_.mu);
    state_.inner.phase = step.phase;
  }

  // Events are handled in the order the step produced them, after the new phase is stored.
  for (const auto& event : step.events) {
    if (auto ended = std::get_if<PhaseEvent::Ended>(&event.v)) end_of_call(ended->app, now);
    else if (auto detected = std::get_if<PhaseEvent::Detected>(&event.v))
      handle_detected_meeting(detected->app, detected->mode, now);
  }

  std::optional<QueuedDetection> due;
  bool run_due = false;
  {
    std::lock_guard lock(state_.mu);
    auto& q = state_.inner.queued_detection;
    // A due queued detection is removed either way. It runs only if the phase still holds the same
    // app id; otherwise it is discarded.
    if (q && now >= q->run_at) {
      due = std::move(q);
      q.reset();
      auto held = state_.inner.phase.app();
      run_due = held && held->id == due->app.id;
    }
  }
  if (due && run_due) handle_detected_meeting(due->app, due->mode, now);

  expire_meeting_prompt(now);
  emit_meeting_status(app_);

  // Polls every 4 s when nothing captures and the phase is idle, otherwise every 1 s.
  const std::uint64_t base = obs.capturing.empty() && step.phase.idle() ? 4000 : 1000;
  return with_deadlines(base, now, step.deadline);
}

void MeetingDetector::run(const std::atomic<bool>& stop) {
  while (!stop.load()) {
    const std::uint64_t wait = round();
    // Checked again after the round, so a stop set during the round skips the wait.
    if (stop.load()) break;
    deps_.time->wait(std::chrono::milliseconds(wait), state_.wake);
  }
}

// Drops the prompt once it has expired or a recording runs, unless an answer is in progress. The
// dock is hidden after the lock is released.
void MeetingDetector::expire_meeting_prompt(std::uint64_t now) {
  const bool recording = recorder::is_recording(app_);
  bool dropped = false;
  {
    std::lock_guard lock(state_.mu);
    auto& m = state_.inner.current_meeting;
    // A prompt being answered waits for the answer's outcome.
    if (m && m->prompt && !m->prompt_answering && (now >= m->prompt_expires_at || recording)) {
      m->prompt.reset();
      dropped = true;
    }
  }
  if (dropped) hide_dock_now(app_);
}

// A queued detection for the same app is cleared even when that app is not the current meeting.
// The recording is stopped only if StartedBy::Meeting and its session id matches this meeting's,
// so a manually started recording keeps running. A successful stop opens a kSettleMs window during
// which new detections are queued.
void MeetingDetector::end_of_call(const DetectedApp& app, std::uint64_t now) {
  std::optional<DetectedMeeting> meeting;
  {
    std::lock_guard lock(state_.mu);
    auto& q = state_.inner.queued_detection;
    if (q && q->app.id == app.id) q.reset();
    auto& m = state_.inner.current_meeting;
    if (!m || m->app.id != app.id) return;
    meeting = std::move(m);
    m.reset();
  }
  const auto running = recorder::running_recording_ref(app_);
  bool stopped = false;
  if (running && running->second == StartedBy::Meeting && meeting->session_id && *meeting->session_id == running->first) {
    auto r = recorder::stop_recording(app_);
    if (r.ok()) {
      {
        std::lock_guard lock(state_.mu);
        state_.inner.settle_until = now + kSettleMs;
      }
      zelqo::log::info(kTarget, "meeting detection: the " + app.name + " call ended; stopped the recording");
      stopped = true;
    } else {
      zelqo::log::warn(kTarget, "meeting detection: could not stop the recording (" +
                                    recorder::recorder_error_message(r.error()) + ")");
    }
  }
  // A prompt being answered is the answer's to hide: it may be starting the recording.
  if (meeting->prompt && !meeting->prompt_answering) hide_dock_now(app_);
  (void)app_.emit("meeting://ended", ended_json(meeting->meeting_id, app, stopped));
}

// Inside the settle window, the detection is queued to run at settle_until, and round replays it
// then if the same app is still held.
void MeetingDetector::handle_detected_meeting(const DetectedApp& app, MeetingMode mode, std::uint64_t now) {
  {
    std::lock_guard lock(state_.mu);
    if (now < state_.inner.settle_until) {
      zelqo::log::info(kTarget, "meeting detection: waiting for the last recording to settle before " + app.name);
      state_.inner.queued_detection = QueuedDetection{app, state_.inner.settle_until, mode};
      return;
    }
  }
  const std::string meeting_id = new_meeting_id();
  zelqo::log::info(kTarget, "meeting detection: " + app.name + " call detected (mode " + std::string(mode_log(mode)) + ")");
  const bool recording = recorder::running_recording_ref(app_).has_value();
  const bool denied = recorder::mic_consent_denied(app_);
  const OfferDecision decision = decide_meeting_offer(mode, recording, denied);
  {
    std::lock_guard lock(state_.mu);
    // The current meeting is replaced before the decision acts, because emit_meeting_prompt and
    // automatic_start look it up by meeting_id. Any earlier meeting is overwritten.
    state_.inner.current_meeting = DetectedMeeting{meeting_id, app, std::nullopt, 0, std::nullopt};
  }
  (void)app_.emit("meeting://detected", detected_json(meeting_id, app, mode));
  switch (decision) {
    case OfferDecision::LeaveAlone:
      zelqo::log::info(kTarget, "meeting detection: a recording is already running; leaving it alone");
      break;
    case OfferDecision::MicrophoneOff:
      zelqo::log::info(kTarget, "meeting detection: the microphone is off for Zelqo; nothing to offer");
      break;
    case OfferDecision::Prompt: emit_meeting_prompt(meeting_id, false, now); break;
    case OfferDecision::StartAutomatically: automatic_start(meeting_id, app, now); break;
  }
  emit_meeting_status(app_);
}

void MeetingDetector::automatic_start(const std::string& meeting_id, const DetectedApp& app, std::uint64_t now) {
  auto r = recorder::start_recording(app_, std::nullopt, std::nullopt, StartedBy::Meeting);
  // AlreadyRecording and MicrophoneDenied end silently, a missing permission becomes a prompt that
  // asks for it, and any other error falls back to a plain prompt.
  if (!r.ok()) {
    switch (r.error()) {
      case RecorderError::AlreadyRecording:
      case RecorderError::MicrophoneDenied: return;
      case RecorderError::MicrophonePermissionNeeded: emit_meeting_prompt(meeting_id, true, now); return;
      default:
        zelqo::log::warn(kTarget, "meeting detection: could not start automatically (" +
                                      recorder::recorder_error_message(r.error()) + "); asking instead");
        emit_meeting_prompt(meeting_id, false, now);
        return;
    }
  }
  const std::optional<std::string> session = r.value().session_id;
  bool first_run;
  {
    std::lock_guard lock(state_.mu);
    auto& m = state_.inner.current_meeting;
    // The session id is stored only if this meeting is still current; end_of_call matches it to
    // decide whether to stop.
    if (m && m->meeting_id == meeting_id) m->session_id = session;
    // The flag is flipped and saved under the lock, so only the first prompt or automatic start
    // reports first_run.
    first_run = !state_.inner.settings.first_run_notice_shown;
    if (first_run) {
      state_.inner.settings.first_run_notice_shown = true;
      save_meeting_settings(state_.inner);
    }
  }
  zelqo::log::info(kTarget, "meeting detection: took notes of a " + app.name + " call automatically");
  (void)app_.emit("meeting://started", started_json(meeting_id, app, session, true, first_run));
  show_prompt_dock(app_);
  if (deps_.show_toast) {
    auto toast = deps_.show_toast;
    // The toast runs on a blocking task, so the detector thread does not wait for it. The hook, id
    // and name are captured by value because the task outlives this call.
    app_.runtime().spawn_blocking([toast, meeting_id, name = app.name] {
      (void)toast("taking-notes." + meeting_id, "Zelqo is taking notes", name + " call. Open Zelqo to stop.");
    });
  }
}

void MeetingDetector::emit_meeting_prompt(const std::string& meeting_id, bool needs_permission, std::uint64_t now) {
  MeetingPrompt prompt;
  {
    std::lock_guard lock(state_.mu);
    auto& m = state_.inner.current_meeting;
    // Does nothing if the meeting was replaced or ended in the meantime. The prompt expires
    // kPromptLifetimeMs (60,000 ms) of detector time after now.
    if (!m || m->meeting_id != meeting_id) return;
    const bool first_run = !state_.inner.settings.first_run_notice_shown;
    if (first_run) {
      state_.inner.settings.first_run_notice_shown = true;
      save_meeting_settings(state_.inner);
    }
    prompt = MeetingPrompt{meeting_id, m->app.id, m->app.name, m->app.browser, first_run, needs_permission};
    m->prompt = prompt;
    m->prompt_expires_at = now + kPromptLifetimeMs;
  }
  (void)app_.emit("meeting://prompt", prompt_json(prompt));
  show_prompt_dock(app_);
}

void start_meeting_detector(zelqo::App& app, DetectorDeps deps) {
  MeetingState& state = meeting_state(app);
  // exchange turns repeated calls into no-ops; the flag is reset below if spawning fails, so a
  // later call can retry.
  if (state.detector_started.exchange(true)) return;
  // Cleared before spawning, so a stop left over from stop_meeting_detector does not end the new
  // loop at once.
  state.detector_stop = false;
  const bool started = app.threads().spawn(
      "the meeting detector", [&app, &state, deps = std::move(deps)](std::stop_token token) mutable {
        // The owner's stop (the application's end) ends the wait at once.
        std::stop_callback on_stop(token, [&state] {
          state.detector_stop = true;
          state.wake.notify_one();
        });
        // Built on the spawned thread, so the clock baseline is taken when the thread starts.
        MeetingDetector detector(app, std::move(deps));
        detector.run(state.detector_stop);
      });
  if (!started) {
    state.detector_started = false;
    zelqo::log::warn(kTarget, "meeting detection could not start its thread");
  }
}

// A no-op when the meeting state is not managed. detector_started stays true, so a later
// start_meeting_detector does nothing.
void stop_meeting_detector(zelqo::App& app) {
  auto state = app.try_state<MeetingState>();
  if (!state) return;
  state->detector_stop = true;
  state->wake.notify_one();
}

}  // namespace zelqo_desktop_lib::meeting_detector

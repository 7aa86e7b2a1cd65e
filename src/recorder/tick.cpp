#include "recorder/tick.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "capture/clock.h"
#include "capture/meter.h"
#include "framework/app.h"
#include "framework/clock.h"
#include "framework_core/log.h"
#include "meeting_state/meeting_state.h"
#include "recorder/capture_backend.h"
#include "recorder/recorder.h"

namespace zelqo_desktop_lib::recorder {

namespace {

constexpr std::string_view kTarget = "zelqo_desktop_lib::recorder";

// For example, fixed(12.345, 1) gives "12.3".
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Built at run time, so its keys go in byte order: {"code":..,"type":"hint"}.
nlohmann::ordered_json hint(const char* code) {
  nlohmann::json h = nlohmann::json::object();
  h["type"] = "hint";
  h["code"] = code;
  return nlohmann::ordered_json(h);
}

}  // namespace

std::string_view auto_stop_reason_json(AutoStopReason r) {
  return r == AutoStopReason::Silence ? "silence" : "max_length";
}
std::string_view auto_stop_reason_name(AutoStopReason r) {
  return r == AutoStopReason::Silence ? "Silence" : "MaxLength";
}

std::string auto_stop_notice(bool enabled, double silence_limit_seconds, AutoStopReason reason) {
  // A MaxLength notice ignores both the mode and the limit.
  if (reason == AutoStopReason::MaxLength) return "This recording has run for two hours.";
  std::uint32_t n = 0;
  if (enabled) {
    // For example, 150 s gives 2.5, which rounds to 3 ("3 minutes"), and 60 s gives "1 minute". A
    // disabled mode or a non-positive result gives 0, and very large values are capped at the
    // uint32 maximum.
    double m = std::round(silence_limit_seconds / 60.0);  // half away from zero
    if (!(m > 0)) n = 0;
    else if (m >= 4294967295.0) n = 4294967295u;
    else n = static_cast<std::uint32_t>(m);
  }
  return "Zelqo hasn't heard anything for " + std::to_string(n) + " " + (n == 1 ? "minute" : "minutes") + ".";
}

std::string still_recording_launch(const std::string& session_id) { return "still-recording." + session_id; }
std::string still_recording_body(const std::string& notice) {
  return notice + " Zelqo stops it in a minute. Open Zelqo to keep recording.";
}
std::string recording_stopped_body(const std::string& notice) { return notice + " Your notes are on the way."; }

TickLoop::TickLoop(TickEnv& env, std::string session_id, Flag stop, Flag keep, StartedBy started_by)
    : env_(env), session_id_(std::move(session_id)), stop_(std::move(stop)), keep_(std::move(keep)),
      started_by_(started_by) {}

void TickLoop::read_mode() {
  std::uint32_t minutes = env_.silence_stop_minutes();
  // A setting of 0 minutes means Disabled; 5 minutes gives a 300 s silence limit.
  mode_ = minutes > 0 ? Mode::Enabled : Mode::Disabled;
  silence_limit_ = static_cast<double>(minutes) * 60.0;
}

bool TickLoop::begin() {
  // Checkpoint timing uses the env clock's steady seconds, not the recorded time.
  last_checkpoint_ = env_.clock().steady_seconds();
  // A recording started by meeting detection gets Off: it has no auto-stop, and because
  // checkpoint_step skips read_mode when Off, the setting is never read again.
  if (started_by_ == StartedBy::Meeting) mode_ = Mode::Off;
  else read_mode();
  max_deadline_ = kMaxLengthSeconds;
  pending_.reset();
  silent_run_ = false;
  quiet_tracking_ = quiet_done_ = false;
  return !stop_->load();
}

void TickLoop::run() {
  if (!begin()) return;
  for (;;) {
    // The sleep comes before each tick, so the first tick arrives 100 ms after begin.
    env_.clock().sleep_for(std::chrono::milliseconds(100));
    if (!tick()) return;
  }
}

bool TickLoop::tick() {
  const auto phase = env_.phase();
  // Outside Recording the meters are not read, and both levels stay at the -160 dBFS floor.
  double mic = kLevelFloorDbfs, sys = kLevelFloorDbfs;
  if (phase == capture::RecorderPhase::Recording) std::tie(mic, sys) = env_.levels();
  const double elapsed = env_.elapsed();
  DrainedEvents batch = env_.drain();

  nlohmann::ordered_json countdown = auto_stop_step(elapsed, mic, sys, batch);
  // The recording was stopped at its deadline: no tick is emitted and the thread ends.
  // stop_at_deadline has already forwarded this batch.
  if (ended_) return false;

  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["state"] = std::string(capture::phase_name(static_cast<std::uint8_t>(env_.phase())));
  payload["elapsedSeconds"] = elapsed;
  payload["micDb"] = mic;
  payload["systemDb"] = sys;
  payload["autoStop"] = std::move(countdown);
  env_.emit("recorder://tick", payload);

  // The tick payload goes out before the batch's events are forwarded.
  quiet_step(elapsed, mic);
  env_.forward(batch);

  // The floor means at least 5 whole seconds must pass; a gap of 4.99 s floors to 4 and waits for
  // a later tick.
  if (std::floor(env_.clock().steady_seconds() - last_checkpoint_) >= 5.0) checkpoint_step(elapsed, mic, sys);

  return !stop_->load();
}

nlohmann::ordered_json TickLoop::auto_stop_step(double elapsed, double mic, double sys, const DrainedEvents& batch) {
  // Sound counts as heard when either level is at least -50 dBFS or the batch carries any
  // transcript.
  const bool heard = std::max(mic, sys) >= kHeardDbfs || !batch.transcripts.empty();
  // The keep answer is consumed on every tick, even in Off or Disabled mode, so an answer given
  // while nothing is pending is dropped and not kept for a later warning.
  const bool keep = keep_->exchange(false);

  if (mode_ == Mode::Off) return nullptr;
  // Disabled clears a pending warning, so changing the setting to 0 in the middle of a warning
  // cancels it.
  if (mode_ == Mode::Disabled) {
    pending_.reset();
    silent_run_ = false;
    return nullptr;
  }
  // A keep answer on a silence warning restarts the silence run. On a max-length warning it moves
  // the deadline two hours on: a keep at 7230 s puts the next deadline at 14430 s.
  if (keep && pending_) {
    if (*pending_ == AutoStopReason::Silence) silent_run_ = false;
    else max_deadline_ = elapsed + kMaxLengthSeconds;
    pending_.reset();
  }
  // A pause, or any phase other than Recording, cancels the warning and the silence run.
  if (env_.phase() != capture::RecorderPhase::Recording) {
    pending_.reset();
    silent_run_ = false;
    return nullptr;
  }
  // Sound ends a silence warning, but a max-length warning stays in force.
  if (heard) {
    silent_run_ = false;
    if (pending_ == AutoStopReason::Silence) pending_.reset();
  } else if (!silent_run_) {
    silent_run_ = true;
    silent_start_ = elapsed;
  }

  auto countdown = [](AutoStopReason r, double left) {
    nlohmann::ordered_json c = nlohmann::ordered_json::object();
    c["reason"] = std::string(auto_stop_reason_json(r));
    c["secondsLeft"] = std::max(left, 0.0);
    return c;
  };

  if (pending_) {
    // For example, with a 300 s limit and silence from 100 s, the warning comes at 400 s and the
    // stop at 460 s.
    if (elapsed >= warning_deadline_) {
      stop_at_deadline(batch);
      return nullptr;
    }
    return countdown(*pending_, warning_deadline_ - elapsed);
  }
  // The length limit is checked before silence, so it wins when both are due on the same tick.
  if (elapsed >= max_deadline_) {
    warn(AutoStopReason::MaxLength, elapsed);
    return countdown(AutoStopReason::MaxLength, kWarningSeconds);
  }
  if (!heard && silent_run_ && elapsed - silent_start_ >= silence_limit_) {
    warn(AutoStopReason::Silence, elapsed);
    return countdown(AutoStopReason::Silence, kWarningSeconds);
  }
  return nullptr;
}

void TickLoop::warn(AutoStopReason reason, double elapsed) {
  pending_ = reason;
  warning_deadline_ = elapsed + kWarningSeconds;
  zelqo::log::info(kTarget, "asking \"Still recording?\" (" + std::string(auto_stop_reason_name(reason)) + ")");
  env_.warning_toast(auto_stop_notice(mode_ == Mode::Enabled, silence_limit_, reason));
}

void TickLoop::stop_at_deadline(const DrainedEvents& batch) {
  // Set before the outcome is known, so the loop ends even when the stop fails or the running
  // recording is another one.
  ended_ = true;
  const AutoStopReason reason = *pending_;
  env_.forward(batch);
  const std::string notice = auto_stop_notice(mode_ == Mode::Enabled, silence_limit_, reason);
  std::string error;
  switch (env_.stop_recording(error)) {
    // Another recording runs now; this loop ends without a notice.
    case TickEnv::StopOutcome::NotOurs: return;
    case TickEnv::StopOutcome::Failed:
      zelqo::log::warn(kTarget, "could not stop the forgotten recording (" + error + ")");
      return;
    case TickEnv::StopOutcome::Stopped: break;
  }
  zelqo::log::info(kTarget, "recording stopped for the person (" + std::string(auto_stop_reason_name(reason)) +
                                "): no answer to \"Still recording?\"");
  env_.emit("recorder://event",
            hint(reason == AutoStopReason::Silence ? "auto_stopped_silence" : "auto_stopped_max_length"));
  // Unlike the warning, this toast is shown on this thread, which waits for it.
  env_.stopped_toast(notice);
}

void TickLoop::quiet_step(double elapsed, double mic) {
  // The check runs once per recording and only on ticks spent recording.
  if (quiet_done_ || env_.phase() != capture::RecorderPhase::Recording) return;
  // The first tracked tick replaces the floor default with the current microphone level.
  loudest_ = quiet_tracking_ ? std::max(loudest_, mic) : mic;
  quiet_tracking_ = true;
  // The decision falls on the first tick at 60 s or later; a loudest level of -55 dBFS, for
  // example, raises the hint.
  if (elapsed < 60.0) return;
  quiet_done_ = true;
  if (loudest_ < kHeardDbfs) {
    zelqo::log::info(kTarget, "microphone very quiet: nothing above -50 dBFS in the first minute");
    env_.emit("recorder://event", hint("mic_quiet"));
  }
}

void TickLoop::checkpoint_step(double elapsed, double mic, double sys) {
  last_checkpoint_ = env_.clock().steady_seconds();
  // Reading the setting again lets a changed silence limit apply within about 5 seconds; Off stays
  // Off.
  if (mode_ != Mode::Off) read_mode();
  zelqo::log::info(kTarget, "recording " + fixed(elapsed, 0) + " s: mic " + fixed(mic, 1) + " dBFS, system " +
                                fixed(sys, 1) + " dBFS");
  env_.checkpoint(elapsed);
}

std::uint32_t silence_stop_minutes(zelqo::App& app) {
  auto ms = app.try_state<meeting_detector::MeetingState>();
  // Without registered meeting-detection state the limit is 5 minutes.
  if (!ms) return 5;
  std::lock_guard lock(ms->mu);
  return ms->inner.settings.silence_stop_minutes;
}

namespace {

class AppTickEnv final : public TickEnv {
 public:
  AppTickEnv(zelqo::App& app, std::string id)
      : app_(app), id_(std::move(id)), rs_(app.states().state_ptr<RecorderState>()), values_(rs_->engine.values) {
    // The hooks and the speed are taken once; a later set_hooks or set_tick_speed does not reach
    // this recording.
    hooks_ = rs_->hooks();
    clock_ = hooks_.clock ? hooks_.clock : &zelqo::system_clock();
    speed_ = rs_->tick_speed.load();
  }

  zelqo::Clock& clock() override { return *clock_; }
  // At speed 60, for example, 5 recorded seconds read as 300.
  double elapsed() override { return capture::elapsed_seconds(values_.clock) * speed_; }
  capture::RecorderPhase phase() override { return capture::recorder_phase(values_.phase); }
  std::pair<double, double> levels() override {
    return {capture::meter_level_dbfs(values_.mic_meter), capture::meter_level_dbfs(values_.system_meter)};
  }
  DrainedEvents drain() override { return drain_capture_events(values_.events); }
  std::uint32_t silence_stop_minutes() override { return recorder::silence_stop_minutes(app_); }
  void emit(const std::string& name, const nlohmann::ordered_json& payload) override { (void)app_.emit(name, payload); }
  void forward(const DrainedEvents& batch) override { forward_capture_events(app_, batch); }
  void warning_toast(const std::string& notice) override {
    auto toast = hooks_.show_toast;
    if (!toast) return;
    // The toast runs on the blocking pool with copies of its inputs, so the tick loop does not
    // wait for it.
    app_.runtime().spawn_blocking([toast, id = id_, notice] {
      (void)toast(still_recording_launch(id), "Still recording?", still_recording_body(notice));
    });
  }
  StopOutcome stop_recording(std::string& error) override {
    auto ref = running_recording_ref(app_);
    // Only the recording this loop belongs to may be stopped here.
    if (!ref || ref->first != id_) return StopOutcome::NotOurs;
    auto r = recorder::stop_recording(app_);
    if (!r.ok()) {
      error = recorder_error_message(r.error());
      return StopOutcome::Failed;
    }
    return StopOutcome::Stopped;
  }
  void stopped_toast(const std::string& notice) override {
    if (hooks_.show_toast)
      (void)hooks_.show_toast(still_recording_launch(id_), "Recording stopped", recording_stopped_body(notice));
  }
  void checkpoint(double elapsed) override {
    (void)recorder_store(app_).update_session(id_, [elapsed](note::Session& s) {
      s.duration_seconds = elapsed;
      return true;
    });
  }

 private:
  zelqo::App& app_;
  std::string id_;
  std::shared_ptr<RecorderState> rs_;
  capture::RecordingValues& values_;
  RecorderHooks hooks_;
  zelqo::Clock* clock_ = nullptr;
  double speed_ = 1.0;
};

}  // namespace

// A speed below 1 is raised to 1.
void set_tick_speed(RecorderState& rs, double speed) { rs.tick_speed = speed < 1.0 ? 1.0 : speed; }

std::unique_ptr<TickEnv> make_app_tick_env(zelqo::App& app, const std::string& session_id) {
  return std::make_unique<AppTickEnv>(app, session_id);
}

void spawn_tick_thread(zelqo::App& app, const std::string& session_id, Flag stop, Flag keep, StartedBy started_by) {
  app.threads().spawn("the recording's tick thread", [&app, session_id, stop, keep, started_by](std::stop_token end) {
    // The application's end stops the loop as a stop of the recording does.
    std::stop_callback on_end(end, [stop] { stop->store(true); });
    // The env is built on the tick thread itself.
    auto env = make_app_tick_env(app, session_id);
    TickLoop loop(*env, session_id, stop, keep, started_by);
    loop.run();
  });
}

}  // namespace zelqo_desktop_lib::recorder

// The tick loop of a running recording: every 100 ms the phase, the recorded time and both
// levels ("recorder://tick"), the forwarding of capture events, the "Still recording?" auto-stop
// (silence limit and two hours), the quiet-microphone hint and the 5-second checkpoint.
//
// The loop reads everything through a TickEnv, so a test drives hours of recording on its own
// clock without waiting; the application's TickEnv reads the recording clock, the meters, the
// capture queue and the meeting-detection settings.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "capture/events.h"
#include "recorder/events.h"
#include "recorder/recorder_state.h"

namespace zelqo {
class App;
class Clock;
}  // namespace zelqo

namespace zelqo_desktop_lib::recorder {

enum class AutoStopReason { Silence, MaxLength };
// "silence" / "max_length"
std::string_view auto_stop_reason_json(AutoStopReason r);
// "Silence" / "MaxLength"
std::string_view auto_stop_reason_name(AutoStopReason r);

// The first sentence of the warning and of the stop notice.
std::string auto_stop_notice(bool enabled, double silence_limit_seconds, AutoStopReason reason);

inline constexpr double kMaxLengthSeconds = 7200.0;
inline constexpr double kWarningSeconds = 60.0;
inline constexpr double kHeardDbfs = -50.0;
inline constexpr double kLevelFloorDbfs = -160.0;

class TickEnv {
 public:
  enum class StopOutcome { Stopped, NotOurs, Failed };

  virtual ~TickEnv() = default;
  // Sleeps between ticks and times the checkpoint.
  virtual zelqo::Clock& clock() = 0;
  // Recorded seconds, pauses excluded.
  virtual double elapsed() = 0;
  virtual capture::RecorderPhase phase() = 0;
  // Microphone and system levels in dBFS (asked only while recording).
  virtual std::pair<double, double> levels() = 0;
  virtual DrainedEvents drain() = 0;
  virtual std::uint32_t silence_stop_minutes() = 0;
  virtual void emit(const std::string& name, const nlohmann::ordered_json& payload) = 0;
  virtual void forward(const DrainedEvents& batch) = 0;
  // The warning toast, shown without waiting for it.
  virtual void warning_toast(const std::string& notice) = 0;
  // Stops the recording when it is still this thread's; the error's message on failure.
  virtual StopOutcome stop_recording(std::string& error_message) = 0;
  virtual void stopped_toast(const std::string& notice) = 0;
  // Stores the recorded seconds as the record's "durationSeconds" (failures ignored).
  virtual void checkpoint(double elapsed) = 0;
};

// The launch text both toasts share, so that the stop notice replaces the warning.
std::string still_recording_launch(const std::string& session_id);
std::string still_recording_body(const std::string& notice);
std::string recording_stopped_body(const std::string& notice);

class TickLoop {
 public:
  enum class Mode { Off, Enabled, Disabled };

  TickLoop(TickEnv& env, std::string session_id, Flag stop, Flag keep, StartedBy started_by);

  // The start of the thread: mode and limits. False when the stop flag is already set.
  bool begin();
  // One tick after its sleep. False when the thread is to end.
  bool tick();
  // begin, then sleep 100 ms and tick until the end.
  void run();

  Mode mode() const { return mode_; }
  std::optional<AutoStopReason> pending() const { return pending_; }

 private:
  // Gives the countdown, or null; sets stopped_ when the deadline was reached.
  nlohmann::ordered_json auto_stop_step(double elapsed, double mic, double sys, const DrainedEvents& batch);
  void warn(AutoStopReason reason, double elapsed);
  void stop_at_deadline(const DrainedEvents& batch);
  void quiet_step(double elapsed, double mic);
  void checkpoint_step(double elapsed, double mic, double sys);
  void read_mode();

  TickEnv& env_;
  std::string session_id_;
  Flag stop_, keep_;
  StartedBy started_by_;

  Mode mode_ = Mode::Off;
  double silence_limit_ = 0;
  double max_deadline_ = kMaxLengthSeconds;
  std::optional<AutoStopReason> pending_;
  double warning_deadline_ = 0;
  bool silent_run_ = false;
  double silent_start_ = 0;
  bool quiet_tracking_ = false, quiet_done_ = false;
  double loudest_ = kLevelFloorDbfs;
  double last_checkpoint_ = 0;
  bool ended_ = false;
};

// The application's TickEnv of one recording.
std::unique_ptr<TickEnv> make_app_tick_env(zelqo::App& app, const std::string& session_id);

// The silence limit in minutes from the meeting-detection settings; 5 without them.
std::uint32_t silence_stop_minutes(zelqo::App& app);

// The headless host's tests: the recorded time this recorder's tick loop reads runs this many
// times faster (at least 1), so that the auto-stop's minutes pass in seconds.
void set_tick_speed(RecorderState& rs, double speed);

// Starts the recording's tick thread (unnamed), owned by the application.
void spawn_tick_thread(zelqo::App& app, const std::string& session_id, Flag stop, Flag keep, StartedBy started_by);

}  // namespace zelqo_desktop_lib::recorder

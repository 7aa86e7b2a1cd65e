/*
 * Runs the audio behind a recording: one shared manifest, a track writer per source, and capture
 * threads feeding them, kept in AudioEngineState::slot under es.mu. start_engine builds the
 * writers, resets meters and clock, starts the mic and then the optional system capture, and only
 * then fills the slot and marks the recording started. Pausing drops the capture threads but keeps
 * the writers; resuming starts new threads on the same writers; stopping ends threads, clock,
 * writers and manifest in that order and sets the phase idle. Each step reports to the recording
 * values' event queue.
 */
#include "recorder/engine.h"

#include <system_error>

#include "capture/clock.h"
#include "capture/events.h"
#include "capture/meter.h"
#include "platform/durable_files.h"

namespace zelqo_desktop_lib::recorder {

namespace cap = capture;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSpeakerModeMessage =
    "Audio is playing through the PC's speakers; the microphone will also pick up the other side.";

// A refused mic shows the fixed refusal message; other failures show the platform's own text.
std::string start_error_text(const CaptureStartError& e) {
  return e.kind == CaptureStartError::Kind::AccessDenied ? std::string(kMicRefusedMessage) : e.message;
}

// The system capture never fails a start or a resume: a refusal only warns.
void start_system(AudioEngine& engine, cap::RecordingValues& v) {
  // No system writer, as when started without capture_system, means no system thread.
  if (!engine.system_writer) return;
  auto sys = engine.backend->start(CaptureSource::System, *engine.system_writer, v);
  if (sys.ok()) {
    engine.system_capture = std::move(sys.value());
    return;
  }
  const auto& e = sys.error();
  std::string why = e.kind == CaptureStartError::Kind::AccessDenied ? "access denied" : e.message;
  cap::push_capture_event(v.events, "warning", "system_audio_unavailable",
                          why + "; recording microphone only");
}

// Called before the writers are stopped, so no capture thread is left feeding a stopped writer.
void stop_capture_threads(AudioEngine& engine) {
  engine.mic_capture.reset();
  engine.system_capture.reset();
}

// A listing error or a missing folder counts as no segments; only a name ending in ".m4a" counts,
// so "a.m4a.tmp" does not.
bool folder_has_segments(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const std::string name = it->path().filename().string();
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".m4a") == 0) return true;
  }
  return false;
}

}  // namespace

bool engine_running(AudioEngineState& es) {
  std::lock_guard lock(es.mu);
  return es.slot.has_value();
}

zelqo::Status<EngineError> start_engine(AudioEngineState& es, const fs::path& folder, bool capture_system,
                                        std::shared_ptr<CaptureBackend> backend) {
  auto& v = es.values;
  // The whole start holds es.mu, so two starts cannot both fill the slot.
  std::lock_guard lock(es.mu);
  if (es.slot) return zelqo::err(EngineError{EngineError::Variant::AlreadyRecording, 0});

  if (!platform::create_private_folders(folder)) return zelqo::err(EngineError::other(4));
  std::error_code ec;

  // Never write over what an earlier recording left in this folder.
  const fs::path manifest_path = folder / "segments.jsonl";
  // A missing or empty manifest passes; a non-empty one, or any .m4a under mic or system, refuses
  // the start.
  auto size = fs::file_size(manifest_path, ec);
  if (!ec && size != 0) return zelqo::err(EngineError::other(5));
  for (const char* track : {"mic", "system"})
    if (folder_has_segments(folder / track)) return zelqo::err(EngineError::other(5));

  // Events are cleared only once the folder is known to hold no earlier recording.
  v.events.clear();

  auto manifest = cap::SharedManifest::create(manifest_path);
  if (!manifest.ok()) return zelqo::err(EngineError::other(4));

  AudioEngine engine;
  engine.backend = std::move(backend);
  engine.manifest = manifest.value();
  // The writers share the recording's clock and event queue with the capture threads that feed
  // them.
  auto mic = cap::spawn_track_writer("mic", folder, engine.manifest, false, {&v.clock, &v.events});
  if (!mic.ok()) {
    cap::close_manifest(*engine.manifest);
    return zelqo::err(EngineError::other(4));
  }
  engine.mic_writer = std::move(mic.value());
  if (capture_system) {
    auto sys = cap::spawn_track_writer("system", folder, engine.manifest, true, {&v.clock, &v.events});
    if (!sys.ok()) {
      // Each failure unwinds what was made before it: writers stopped, then the manifest closed.
      cap::stop_track_writer(engine.mic_writer);
      cap::close_manifest(*engine.manifest);
      return zelqo::err(EngineError::other(4));
    }
    engine.system_writer = std::move(sys.value());
  }

  // Meters and clock are reset just before the mic starts, so the clock's zero lines up with the
  // first capture.
  cap::meter_reset(v.mic_meter);
  cap::meter_reset(v.system_meter);
  cap::recording_clock_reset(v.clock, cap::perf_counter_seconds());

  // Only the mic must start; the system capture below can only warn.
  auto mic_thread = engine.backend->start(CaptureSource::Mic, engine.mic_writer, v);
  if (!mic_thread.ok()) {
    cap::stop_track_writer(engine.mic_writer);
    if (engine.system_writer) cap::stop_track_writer(*engine.system_writer);
    cap::close_manifest(*engine.manifest);
    // A failed start leaves no clock running behind it.
    cap::clock_stop(v.clock, cap::perf_counter_seconds());
    const auto& e = mic_thread.error();
    cap::push_capture_event(v.events, "error", "mic_failed", start_error_text(e));
    if (e.kind == CaptureStartError::Kind::AccessDenied)
      return zelqo::err(EngineError{EngineError::Variant::MicDenied, 0});
    return zelqo::err(EngineError::other(6));
  }
  engine.mic_capture = std::move(mic_thread.value());

  start_system(engine, v);
  // The speaker warning goes out only when system audio is being captured and the default output
  // is speakers.
  if (engine.system_capture && engine.backend->default_output_is_speakers())
    cap::push_capture_event(v.events, "warning", "speaker_mode", std::string(kSpeakerModeMessage));

  // The slot is filled last, so a failed start leaves engine_running false.
  es.slot = std::move(engine);
  cap::mark_recording_started(v.phase, v.events);
  return zelqo::ok_unit();
}

void stop_capture(AudioEngineState& es) {
  auto& v = es.values;
  std::lock_guard lock(es.mu);
  auto& slot = es.slot;
  // No slot means nothing to stop, so a second stop does nothing.
  if (!slot) return;
  AudioEngine engine = std::move(*slot);
  slot.reset();
  stop_capture_threads(engine);
  cap::clock_stop(v.clock, cap::perf_counter_seconds());
  cap::stop_track_writer(engine.mic_writer);
  if (engine.system_writer) cap::stop_track_writer(*engine.system_writer);
  if (engine.manifest) cap::close_manifest(*engine.manifest);
  cap::set_recorder_phase(v.phase, cap::RecorderPhase::Idle);
  cap::push_capture_event(v.events, "state", "idle");
}

void pause_capture(AudioEngineState& es) {
  auto& v = es.values;
  std::lock_guard lock(es.mu);
  auto& slot = es.slot;
  // Pause acts only from Recording; the threads end but the writers stay open, so a resume
  // continues the same tracks.
  if (!slot || cap::recorder_phase(v.phase) != cap::RecorderPhase::Recording) return;
  cap::clock_pause(v.clock, cap::perf_counter_seconds());
  stop_capture_threads(*slot);
  cap::set_recorder_phase(v.phase, cap::RecorderPhase::Paused);
  cap::push_capture_event(v.events, "state", "paused");
}

void resume_capture(AudioEngineState& es) {
  auto& v = es.values;
  std::lock_guard lock(es.mu);
  auto& slot = es.slot;
  if (!slot || cap::recorder_phase(v.phase) != cap::RecorderPhase::Paused) return;
  // The clock resumes before the mic starts; a failed mic start pauses it again and leaves the
  // phase Paused, so a later resume can try again.
  cap::clock_resume(v.clock, cap::perf_counter_seconds());
  auto mic = slot->backend->start(CaptureSource::Mic, slot->mic_writer, v);
  if (!mic.ok()) {
    cap::clock_pause(v.clock, cap::perf_counter_seconds());
    cap::push_capture_event(v.events, "error", "mic_failed", start_error_text(mic.error()));
    return;
  }
  slot->mic_capture = std::move(mic.value());
  start_system(*slot, v);
  cap::set_recorder_phase(v.phase, cap::RecorderPhase::Recording);
  cap::push_capture_event(v.events, "state", "recording");
}

}  // namespace zelqo_desktop_lib::recorder

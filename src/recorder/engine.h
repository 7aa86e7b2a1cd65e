// The running audio engine (`AUDIO_ENGINE`): the shared manifest, the track writers and the
// capture threads of one recording, and the steps that start, pause, resume and end it. The
// slot and the values the pipeline shares live in one AudioEngineState per recorder.
//
// Lock order: the recorder's running-recording lock, then the engine lock, then one of the
// capture queue, the recording clock, a meter or the manifest file.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "capture/manifest.h"
#include "capture/meter.h"
#include "capture/track.h"
#include "framework/result.h"
#include "recorder/capture_backend.h"
#include "recorder/errors.h"

namespace zelqo_desktop_lib::recorder {

struct AudioEngine {
  std::shared_ptr<CaptureBackend> backend;
  std::shared_ptr<capture::SharedManifest> manifest;
  capture::TrackWriterHandle mic_writer;
  std::optional<capture::TrackWriterHandle> system_writer;
  std::unique_ptr<CaptureThread> mic_capture;
  std::unique_ptr<CaptureThread> system_capture;
};

// One recorder's engine slot, its lock (the engine lock), and the phase, capture events,
// recording clock and meters it shares with the capture and writer threads.
struct AudioEngineState {
  std::mutex mu;
  std::optional<AudioEngine> slot;  // only under mu
  capture::RecordingValues values;
};

// Engine start, steps (a) to (m): folder checks, manifest, writers, meters and clock reset,
// microphone then system capture, the speaker warning, then the phase "recording".
zelqo::Status<EngineError> start_engine(AudioEngineState& es, const std::filesystem::path& session_folder,
                                        bool capture_system, std::shared_ptr<CaptureBackend> backend);

// Ends the running engine, if any: capture threads, clock stop, writers (each finishes its
// open segment), manifest, phase idle. Public: the exit routine calls it on a worker thread.
void stop_capture(AudioEngineState& es);
// Stops the capture threads and opens a clock pause (writers stay); only while recording.
void pause_capture(AudioEngineState& es);
// Closes the pause and restarts the captures; only while paused. A microphone that does not
// restart leaves the phase paused with the clock paused, and queues "mic_failed".
void resume_capture(AudioEngineState& es);

// Whether an engine is present.
bool engine_running(AudioEngineState& es);

}  // namespace zelqo_desktop_lib::recorder

// The exit routine's part in the recorder: the running recording is taken, its capture stopped
// on a worker with a bound, and it is stored "stopped"; the next start finalises it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "framework/app.h"
#include "framework/clock.h"
#include "recorder/recorder_state.h"

namespace zelqo_desktop_lib::recorder {

// What the exit routine needs of the recorder's engine.
struct ExitEngine {
  std::function<double()> elapsed_seconds;  // the recording clock, pauses excluded
  std::function<void()> stop_capture;       // stops capture and writers, closes the manifest
};
// The calls on this recorder's own engine (they keep the state alive while a worker runs).
ExitEngine recorder_exit_engine(std::shared_ptr<RecorderState> rs);

inline constexpr std::chrono::seconds kExitStopBound{3};

// Takes the running recording, stops its capture on a worker thread (owned by the application)
// waiting at most `bound`, and stores it "stopped" with the elapsed time read before the stop.
// Never fails.
void stop_recording_on_exit(zelqo::App& app);
// The same with the engine, the sessions folder and the clock given (tests).
void stop_recording_on_exit(zelqo::App& app, const ExitEngine& engine, const std::filesystem::path& sessions_folder,
                            zelqo::Clock& clock, std::chrono::duration<double> bound = kExitStopBound);

}  // namespace zelqo_desktop_lib::recorder

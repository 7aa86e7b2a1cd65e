// Second launch, close and exit: a later launch hands its link to this instance and brings the
// main window forward; the main window's close runs the exit routine, then the program exits
// with 0; the run loop's exit event runs the exit routine too.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/clock.h"
#include "framework/window.h"

namespace zelqo_desktop_lib {

// Main thread. The argument list starts with the program path; the working folder is unused.
void on_second_instance(zelqo::App& app, const std::vector<std::string>& args, const std::string& cwd);
// Unminimize, show and focus the window "main", ignoring each result; nothing without it.
void show_main_window(zelqo::App& app);
// The main window's events: only the close request acts.
void on_main_window_event(zelqo::App& app, const zelqo::WindowEvent& event);
// Run-loop events as the hosts report them; only the exit event acts (the exit request is never
// refused).
enum class RunEvent { ExitRequested, Exit };
void on_run_event(zelqo::App& app, RunEvent event);

// What the exit routine needs of the recorder's engine.
struct ExitEngine {
  std::function<double()> elapsed_seconds;  // the recording clock, pauses excluded
  std::function<void()> stop_capture;       // stops capture and writers, closes the manifest
};
// The recorder's own engine calls.
ExitEngine recorder_exit_engine();

inline constexpr std::chrono::seconds kExitStopBound{3};

// Takes the running recording, stops its capture on a worker thread waiting at most `bound`,
// and stores it "stopped" with the elapsed time read before the stop. Never fails.
void stop_recording_on_exit(zelqo::App& app);
// True while a capture stop that the routine gave up waiting for still runs: the process must
// then end without running static destructors under it.
bool exit_worker_still_running();
// The same with the engine, the sessions folder and the clock given (tests).
void stop_recording_on_exit(zelqo::App& app, const ExitEngine& engine, const std::filesystem::path& sessions_folder,
                            zelqo::Clock& clock, std::chrono::duration<double> bound = kExitStopBound);

}  // namespace zelqo_desktop_lib

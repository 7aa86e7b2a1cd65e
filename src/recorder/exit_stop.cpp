#include "recorder/exit_stop.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "note/session_store.h"
#include "recorder/engine.h"
#include "recorder/recorder.h"
#include "recorder/recorder_state.h"

namespace zelqo_desktop_lib::recorder {

ExitEngine recorder_exit_engine(std::shared_ptr<RecorderState> rs) {
  ExitEngine e;
  e.elapsed_seconds = [rs] { return elapsed_seconds(*rs); };
  e.stop_capture = [rs] { stop_capture(rs->engine); };
  return e;
}

namespace {

// The worker's end closes it; the main thread waits on it with a bound.
struct OneShot {
  std::mutex mu;
  bool closed = false;
  void close() {
    std::lock_guard lock(mu);
    closed = true;
  }
  bool is_closed() {
    std::lock_guard lock(mu);
    return closed;
  }
};

// Waits until the worker has closed the channel or the bound has passed, on the clock.
void wait_bounded(OneShot& channel, zelqo::Clock& clock, std::chrono::duration<double> bound) {
  const double deadline = clock.steady_seconds() + bound.count();
  constexpr std::chrono::duration<double> kStep{0.005};
  while (!channel.is_closed()) {
    const double left = deadline - clock.steady_seconds();
    if (left <= 0) return;
    clock.sleep_for(std::min(kStep, std::chrono::duration<double>(left)));
  }
}

}  // namespace

void stop_recording_on_exit(zelqo::App& app, const ExitEngine& engine, const std::filesystem::path& sessions_folder,
                            zelqo::Clock& clock, std::chrono::duration<double> bound) {
  auto& rs = app.state<RecorderState>();
  std::optional<ActiveRecording> rec;
  {
    std::lock_guard lock(rs.running_mu);
    rec = std::move(rs.running);
    rs.running.reset();
  }
  if (!rec) return;
  rec->stop->store(true);
  double elapsed = 0;
  try {
    if (engine.elapsed_seconds) elapsed = engine.elapsed_seconds();
  } catch (...) {
  }

  auto channel = std::make_shared<OneShot>();
  // The routine keeps no handle: the application owns the worker, and when the capture hangs
  // past the end's bound too, the process ends and the worker with it.
  auto worker = [channel, stop = engine.stop_capture](std::stop_token) {
    try {
      if (stop) stop();
    } catch (...) {
    }
    channel->close();
  };
  const bool started = app.threads().spawn("the capture stop at exit", std::move(worker));
  // No worker: the capture is left to end with the process; the record is still stored, and the
  // next start finalises what the manifest holds.
  if (started) wait_bounded(*channel, clock, bound);

  note::SessionStore store(sessions_folder);
  (void)store.update_session(rec->session_id, [elapsed](note::Session& s) {
    s.status = note::SessionStatus::Stopped;
    s.duration_seconds = elapsed;
    return true;
  });
}

void stop_recording_on_exit(zelqo::App& app) {
  // The recorder's own store, so the stored record is the one it wrote.
  stop_recording_on_exit(app, recorder_exit_engine(app.states().state_ptr<RecorderState>()), recorder_store(app).root(),
                         zelqo::system_clock());
  // A stop that found the disk full gets its last chance to be stored "stopped".
  save_unsaved_stops(app);
}

}  // namespace zelqo_desktop_lib::recorder

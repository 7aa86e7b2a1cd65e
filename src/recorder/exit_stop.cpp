#include "recorder/exit_stop.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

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

// The channel of a worker the routine stopped waiting for, while it still runs.
std::mutex abandoned_mu;
std::shared_ptr<struct OneShot> abandoned;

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
  try {
    // Not joined: when the capture hangs, the process ends and the worker with it.
    std::thread([channel, stop = engine.stop_capture] {
      try {
        if (stop) stop();
      } catch (...) {
      }
      channel->close();
    }).detach();
    wait_bounded(*channel, clock, bound);
    if (!channel->is_closed()) {
      std::lock_guard lock(abandoned_mu);
      abandoned = channel;
    }
  } catch (const std::system_error&) {
    // No worker: the capture is left to end with the process; the record is still stored, and
    // the next start finalises what the manifest holds.
  }

  note::SessionStore store(sessions_folder);
  (void)store.update_session(rec->session_id, [elapsed](note::Session& s) {
    s.status = note::SessionStatus::Stopped;
    s.duration_seconds = elapsed;
    return true;
  });
}

bool exit_worker_still_running() {
  std::lock_guard lock(abandoned_mu);
  return abandoned && !abandoned->is_closed();
}

void stop_recording_on_exit(zelqo::App& app) {
  // The recorder's own store, so the stored record is the one it wrote.
  stop_recording_on_exit(app, recorder_exit_engine(app.states().state_ptr<RecorderState>()), recorder_store(app).root(),
                         zelqo::system_clock());
}

}  // namespace zelqo_desktop_lib::recorder

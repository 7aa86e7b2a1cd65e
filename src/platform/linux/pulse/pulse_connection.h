// A connection to the sound server: a threaded main loop and a context, with bounded waits for
// the connection and for each query, so that a hung server never hangs a caller.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"

namespace zelqo_desktop_lib::platform::audio::pulse {

// A failure with its PA_ERR_* code (0 when the code is not the server's) and text.
struct PulseError {
  int code = 0;
  std::string text;
};

PulseError pulse_error(int code);

struct ServerInfo {
  std::string default_sink;
  std::string default_source;
};

struct DeviceInfo {
  std::string name;         // the device's identifier
  std::string description;  // its friendly name ("" when it has none)
  pa_sample_spec spec{};
  pa_channel_map map{};
  std::string monitor_source;  // sinks: the name of the monitor source
  bool is_monitor = false;     // sources: the monitor of a sink (what it plays), not an input
  std::string form_factor;     // "device.form_factor", "" when absent
  std::optional<std::uint32_t> active_port_type;  // PA_DEVICE_PORT_TYPE_*, when there is an active port
};

// Holds the main loop's lock for a scope (never while waiting on our own condition).
class MainloopLock {
 public:
  explicit MainloopLock(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
  ~MainloopLock() { pa_threaded_mainloop_unlock(m_); }
  MainloopLock(const MainloopLock&) = delete;
  MainloopLock& operator=(const MainloopLock&) = delete;

 private:
  pa_threaded_mainloop* m_;
};

class PulseConnection {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

  // Connects to the default server (PULSE_SERVER or the session's), never spawning one.
  static zelqo::Result<std::unique_ptr<PulseConnection>, PulseError> connect(
      const char* client_name, std::chrono::milliseconds timeout = kDefaultTimeout);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  zelqo::Result<ServerInfo, PulseError> server_info();
  zelqo::Result<DeviceInfo, PulseError> source_info(const std::string& name);
  zelqo::Result<DeviceInfo, PulseError> sink_info(const std::string& name);

  // False once the context has failed or been terminated.
  bool alive();

  pa_threaded_mainloop* mainloop() const { return mainloop_; }
  pa_context* context() const { return context_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

  // Runs an operation started (under the main-loop lock) by `start`, whose callback calls
  // `finish` on the state it was given; waits at most the timeout, then cancels it.
  struct OpState {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    void finish(bool success) {
      {
        std::lock_guard lock(mutex);
        done = true;
        ok = success;
      }
      cv.notify_all();
    }
  };
  template <class Start>
  zelqo::Status<PulseError> run(Start&& start, OpState& state) {
    pa_operation* op;
    {
      MainloopLock lock(mainloop_);
      op = start(&state);
      if (!op) return zelqo::err(pulse_error(pa_context_errno(context_)));
    }
    bool done;
    {
      std::unique_lock lock(state.mutex);
      done = state.cv.wait_for(lock, timeout_, [&] { return state.done; });
    }
    {
      MainloopLock lock(mainloop_);
      if (!done) pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    if (!done) return zelqo::err(PulseError{PA_ERR_TIMEOUT, pa_strerror(PA_ERR_TIMEOUT)});
    return zelqo::ok_unit();
  }

 private:
  PulseConnection() = default;
  static void on_context_state(pa_context* c, void* self);

  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
  std::chrono::milliseconds timeout_{kDefaultTimeout};

  std::mutex state_mutex_;
  std::condition_variable state_cv_;
  pa_context_state_t state_ = PA_CONTEXT_UNCONNECTED;
};

}  // namespace zelqo_desktop_lib::platform::audio::pulse

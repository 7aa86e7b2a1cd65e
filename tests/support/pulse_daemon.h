// A private sound server for one test program, started through scripts/with-pulse, so that
// tests which change default devices or play tones never disturb each other. While it lives,
// PULSE_SERVER and the ZELQO_TEST_* device names of the script point at it.
#pragma once

#include <chrono>
#include <ctime>
#include <map>
#include <string>

namespace zelqo::test {

class PulseDaemon {
 public:
  PulseDaemon();
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // A value the script exported (PULSE_SERVER, ZELQO_TEST_MIC_FEED_SINK, ...); "" when absent.
  std::string env(const std::string& name) const;
  // Kills the server at once, leaving the environment pointing at it (a server that went away).
  void kill_server();

 private:
  int pid_ = -1;
  bool ok_ = false;
  std::string error_;
  std::map<std::string, std::string> env_;
  std::map<std::string, std::string> saved_;  // the process's values before, "\x01" for unset
  std::string ready_file_;
};

// Runs a command line through /bin/sh and gives its exit status; output in `out` when given.
int run_command(const std::string& command, std::string* out = nullptr);

// `pactl ARGS` against the current PULSE_SERVER; true on success.
bool pactl(const std::string& args, std::string* out = nullptr);

// Plays a sine tone into a sink (paplay) until destroyed.
class TonePlayer {
 public:
  TonePlayer(const std::string& sink, double frequency, double amplitude, unsigned rate = 48000,
             unsigned channels = 2, double seconds = 60.0);
  ~TonePlayer();
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;
  bool ok() const { return pid_ > 0; }

 private:
  int pid_ = -1;
  std::string file_;
};

// Waits until `done` is true or the time runs out, polling every 10 ms; gives `done`'s last value.
template <class F>
bool wait_until(F done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    struct timespec ts {0, 10'000'000};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace zelqo::test

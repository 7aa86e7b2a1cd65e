/*
 * PulseDaemon runs scripts/with-pulse around a shell holder that writes the script's environment
 * into a ready file and then lives while this test process does. The constructor waits for that
 * file, keeps PULSE_SERVER, PULSE_CLIENTCONFIG and the ZELQO_TEST_ values, and exports them into
 * this process; the destructor stops the holder and restores the earlier values. TonePlayer writes
 * a 16-bit PCM WAV of a sine tone to a temporary file and plays it with paplay until destroyed.
 * run_command and pactl run shell lines through popen.
 */
#include "support/pulse_daemon.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace zelqo::test {
namespace {

// posix_spawnp searches PATH for argv[0] and passes this process's environment; -1 when spawning
// fails.
int spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

// SIGTERM, then up to 500 checks 10 ms apart (about five seconds), then SIGKILL and a blocking
// reap.
void stop(int pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    usleep(10'000);
  }
  ::kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

std::string source_dir() {
  const char* s = std::getenv("ZELQO_SOURCE_DIR");
  return s ? s : ".";
}

}  // namespace

PulseDaemon::PulseDaemon() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zelqo-pulse-ready-XXXXXX").string();
  // mkstemp serves only for a unique name: the file is removed at once, so its appearance later
  // means the holder has written it.
  int fd = mkstemp(tmpl.data());
  if (fd >= 0) close(fd);
  ready_file_ = tmpl;
  std::filesystem::remove(ready_file_);
  // The holder writes the script's environment, then lives as long as this test program.
  const std::string holder =
      "env > \"$1.part\" && mv \"$1.part\" \"$1\"; while kill -0 \"$2\" 2>/dev/null; do sleep 0.2; done";
  // Writing to "$1.part" and then moving it makes the ready file appear complete at once, so the
  // poll never reads half an environment.
  pid_ = spawn({source_dir() + "/scripts/with-pulse", "sh", "-c", holder, "holder", ready_file_,
                std::to_string(getpid())});
  if (pid_ <= 0) {
    error_ = "cannot run scripts/with-pulse";
    return;
  }
  bool ready = wait_until(
      [&] {
        int status;
        // If the script ends before the file appears, pid_ is cleared and the wait stops early;
        // the check after it turns that into an error.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          return true;
        }
        return std::filesystem::exists(ready_file_);
      },
      std::chrono::seconds(20));
  if (!ready || pid_ <= 0) {
    error_ = "the sound server did not start";
    return;
  }
  std::ifstream in(ready_file_);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    // rfind from position 0 tests for the ZELQO_TEST_ prefix.
    if (key == "PULSE_SERVER" || key == "PULSE_CLIENTCONFIG" || key.rfind("ZELQO_TEST_", 0) == 0) {
      env_[key] = line.substr(eq + 1);
    }
  }
  std::filesystem::remove(ready_file_);
  for (const auto& [k, v] : env_) {
    const char* old = std::getenv(k.c_str());
    // "\x01" marks a variable that was unset, so the destructor unsets it again instead of setting
    // it to "".
    saved_[k] = old ? old : "\x01";
    setenv(k.c_str(), v.c_str(), 1);
  }
  // Success needs PULSE_SERVER at least; the device names are optional.
  ok_ = env_.count("PULSE_SERVER") > 0;
  if (!ok_) error_ = "the sound server's address is unknown";
}

PulseDaemon::~PulseDaemon() {
  stop(pid_);
  for (const auto& [k, v] : saved_) {
    if (v == "\x01") {
      unsetenv(k.c_str());
    } else {
      setenv(k.c_str(), v.c_str(), 1);
    }
  }
}

void PulseDaemon::kill_server() {
  const std::string pid = env("ZELQO_TEST_PULSE_PID");
  if (pid.empty()) return;
  const int p = std::stoi(pid);
  // Ids 0 and 1 are never signalled: kill with 0 targets the whole process group, and 1 is init.
  if (p <= 1) return;
  ::kill(p, SIGKILL);
  // The script reaps it; wait until it is gone.
  wait_until([&] { return ::kill(p, 0) != 0; }, std::chrono::seconds(5));
}

std::string PulseDaemon::env(const std::string& name) const {
  auto it = env_.find(name);
  return it == env_.end() ? std::string() : it->second;
}

int run_command(const std::string& command, std::string* out) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  // pclose gives a wait status; a command ended by a signal gives -1.
  int status = pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool pactl(const std::string& args, std::string* out) { return run_command("pactl " + args + " 2>&1", out) == 0; }

TonePlayer::TonePlayer(const std::string& sink, double frequency, double amplitude, unsigned rate, unsigned channels,
                       double seconds) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zelqo-tone-XXXXXX").string();
  int fd = mkstemp(tmpl.data());
  // When no temporary file can be made, nothing plays and ok() stays false.
  if (fd < 0) return;
  close(fd);
  file_ = std::string(tmpl) + ".wav";
  std::filesystem::rename(tmpl, file_);
  // Example: 60 s at 48000 Hz in stereo gives 2880000 frames and 2880000 × 2 × 2 = 11520000 data
  // bytes.
  const std::uint32_t frames = static_cast<std::uint32_t>(seconds * rate);
  const std::uint32_t data_bytes = frames * channels * 2;
  std::ofstream w(file_, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { w.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { w.write(reinterpret_cast<const char*>(&v), 2); };
  w.write("RIFF", 4);
  // The RIFF size counts the 4 bytes of "WAVE", the 24-byte fmt chunk and the 8-byte data header,
  // hence 36 plus the data bytes.
  u32(36 + data_bytes);
  w.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(static_cast<std::uint16_t>(channels));
  u32(rate);
  // Byte rate and block align follow from 2 bytes per sample; format 1 is PCM.
  u32(rate * channels * 2);
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  w.write("data", 4);
  u32(data_bytes);
  std::vector<std::int16_t> block;
  block.reserve(static_cast<std::size_t>(rate) * channels);
  // Samples are written in blocks of one second; the remainder goes out after the loop.
  for (std::uint32_t i = 0; i < frames; ++i) {
    double v = amplitude * std::sin(2.0 * M_PI * frequency * i / rate);
    // Amplitude 1.0 maps to 32767 and should stay within [-1, 1] to fit; for example 0.5 gives
    // 16383.5, rounded to 16384.
    auto s = static_cast<std::int16_t>(std::lround(v * 32767.0));
    for (unsigned c = 0; c < channels; ++c) block.push_back(s);
    if (block.size() >= static_cast<std::size_t>(rate) * channels) {
      w.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
      block.clear();
    }
  }
  w.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
  w.close();
  // When paplay cannot be spawned, pid_ stays -1 and ok() is false; the destructor still removes
  // the file.
  pid_ = spawn({"paplay", "--device=" + sink, "--latency-msec=100", file_});
}

TonePlayer::~TonePlayer() {
  stop(pid_);
  if (!file_.empty()) std::filesystem::remove(file_);
}

}  // namespace zelqo::test

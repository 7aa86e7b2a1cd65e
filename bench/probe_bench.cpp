// The meeting probe's wall time per run with 50 live streams on the sound server (25 recording
// the default microphone under a call application's name, 25 playing to the default output
// under a browser's name), against its peer: `pactl` listing the same source-outputs and
// sink-inputs. The streams' processes are left to init, so the probe walks their ancestry and
// keeps them as it would a real call's. Run it inside scripts/with-pulse.
#include <unistd.h>

#include <memory>

#include "bench/measure.h"
#include "meeting_detector/probe.h"
#include "platform/audio_sessions.h"

namespace {

constexpr int kStreams = 50;

int run(const std::vector<std::string>& argv) {
  bench::Child c(argv, {}, false);
  return c.ok() ? c.wait() : -1;
}

// A copy of a sound tool under `name`, started in the background of a shell that ends at once;
// its process id.
pid_t start_stream(const std::string& copy, const std::vector<std::string>& args) {
  std::string line = "'" + copy + "'";
  for (const auto& a : args) line += " " + a;
  bench::Child shell({"/bin/sh", "-c", line + " </dev/null >/dev/null 2>&1 & echo $!"});
  auto pid = shell.read_line(10);
  (void)shell.wait();
  return pid ? static_cast<pid_t>(std::atoi(pid->c_str())) : -1;
}

std::size_t live_streams() {
  auto s = zelqo_desktop_lib::platform::audio::active_session_pids();
  return s ? s->capture.size() + s->render.size() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int probes = static_cast<int>(bench::option(argc, argv, "--probes", 50));
  char tmpl[] = "/tmp/zelqo-probe-bench.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;
  std::error_code ec;
  std::filesystem::copy_file("/usr/bin/parecord", dir / "zoom", ec);
  std::filesystem::copy_file("/usr/bin/paplay", dir / "firefox", ec);

  // One stream at a time: the server refuses connections that arrive faster than it accepts.
  std::vector<pid_t> pids;
  const std::size_t before = live_streams();
  for (int i = 0; i < kStreams; ++i) {
    const bool capture = i % 2 == 0;
    const pid_t pid = capture ? start_stream((dir / "zoom").string(), {"--record", "--raw"})
                              : start_stream((dir / "firefox").string(), {"--playback", "--raw", "/dev/zero"});
    if (pid > 0) pids.push_back(pid);
    const double until = bench::now_seconds() + 5;
    while (live_streams() < before + pids.size() && bench::now_seconds() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::size_t live = live_streams() - before;
  std::printf("%zu of %d streams live on the sound server\n", live, kStreams);

  int status = 0;
  if (live != static_cast<std::size_t>(kStreams)) {
    std::fprintf(stderr, "not every stream is live: is the sound server running?\n");
    status = 1;
  }
  std::vector<double> ours, peer, ratio;
  for (int r = 0; status == 0 && r < bench::rounds(argc, argv); ++r) {
    double t0 = bench::now_seconds();
    std::size_t entries = 0;
    for (int i = 0; i < probes; ++i) {
      auto out = zelqo_desktop_lib::meeting_detector::probe_meeting_audio();
      if (!out) {
        std::fprintf(stderr, "the probe failed\n");
        status = 1;
        break;
      }
      entries = out->size();
    }
    const double probe_ms = (bench::now_seconds() - t0) * 1000 / probes;
    t0 = bench::now_seconds();
    for (int i = 0; i < probes; ++i) {
      run({"pactl", "list", "source-outputs"});
      run({"pactl", "list", "sink-inputs"});
    }
    const double pactl_ms = (bench::now_seconds() - t0) * 1000 / probes;
    ours.push_back(probe_ms);
    peer.push_back(pactl_ms);
    ratio.push_back(probe_ms / pactl_ms);
    std::printf("round %d: probe %.3f ms (%zu entries), pactl listings %.3f ms\n", r + 1, probe_ms, entries, pactl_ms);
  }
  for (pid_t p : pids) ::kill(p, SIGTERM);
  std::filesystem::remove_all(dir, ec);
  if (status != 0) return status;
  std::printf("meeting probe with %d live streams, ms per probe\n", kStreams);
  bench::ratio_row("probe (ms)", ours);
  bench::ratio_row("pactl listings (ms)", peer);
  bench::ratio_row("probe / pactl listings", ratio);
  return 0;
}

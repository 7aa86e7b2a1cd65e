// The meeting probe's wall time per run with 50 streams on the sound server (25 recording the
// default microphone, 25 playing to the default output), against its peer: `pactl` listing the
// same source-outputs and sink-inputs. Run it inside scripts/with-pulse.
#include <sys/wait.h>

#include <memory>

#include "bench/measure.h"
#include "meeting_detector/probe.h"

namespace {

int run(const std::vector<std::string>& argv) {
  bench::Child c(argv, {}, false);
  int status = 0;
  if (c.ok()) waitpid(c.pid(), &status, 0);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const int probes = static_cast<int>(bench::option(argc, argv, "--probes", 50));
  std::vector<std::unique_ptr<bench::Child>> streams;
  for (int i = 0; i < 25; ++i) {
    streams.push_back(std::make_unique<bench::Child>(std::vector<std::string>{"parecord", "--raw", "/dev/null"},
                                                     std::map<std::string, std::string>{}, false));
    streams.push_back(std::make_unique<bench::Child>(
        std::vector<std::string>{"paplay", "--raw", "/dev/zero"}, std::map<std::string, std::string>{}, false));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));

  std::vector<double> ours, peer, ratio;
  for (int r = 0; r < bench::rounds(argc, argv); ++r) {
    double t0 = bench::now_seconds();
    std::size_t entries = 0;
    for (int i = 0; i < probes; ++i) {
      auto out = zelqo_desktop_lib::meeting_detector::probe_meeting_audio();
      if (!out) {
        std::fprintf(stderr, "the probe failed: is a sound server running?\n");
        return 1;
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
  std::printf("meeting probe with 50 streams, ms per probe\n");
  bench::ratio_row("probe (ms)", ours);
  bench::ratio_row("pactl listings (ms)", peer);
  bench::ratio_row("probe / pactl listings", ratio);
  return 0;
}

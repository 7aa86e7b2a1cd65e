// Recording both tracks: the CPU of the whole program (zelqo-headless recording the test sound
// server's microphone and output) against two ffmpeg recorders of the same two sources (AAC in
// 30-second segments), all running in the same window of time, over several rounds.
// Runs under scripts/with-pulse; tones play into both sources throughout. The header says which
// server it ran on: the test one (keep-warm loopbacks hold every source at about 10 ms packets,
// audio over the socket) or the desktop-like one (ZELQO_PULSE_LIKE_DESKTOP=1: sources run at the
// period their readers ask for, audio through shared memory).
//   bench_record [--seconds N] [--rounds R] [--program PATH]
//   (default 60 s of measured recording, 3 rounds, the zelqo-headless of this build; another
//   build's program can be given to compare two trees in the same conditions)
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/measure.h"

namespace {

namespace fs = std::filesystem;

std::string env_or_die(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) {
    std::fprintf(stderr, "bench_record: %s is not set (run it under scripts/with-pulse)\n", name);
    std::exit(2);
  }
  return v;
}

// A tone played into a sink for as long as the benchmark runs.
std::unique_ptr<bench::Child> player(const std::string& sink, double hz, int rate, int channels) {
  return std::make_unique<bench::Child>(
      std::vector<std::string>{"ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
                               "sine=frequency=" + std::to_string(hz) + ":sample_rate=" + std::to_string(rate),
                               "-ac", std::to_string(channels), "-f", "pulse", "-device", sink, "bench tone"},
      std::map<std::string, std::string>{}, false);
}

std::vector<std::string> ffmpeg_recorder(const std::string& source, const fs::path& dir) {
  fs::create_directories(dir);
  return {"ffmpeg", "-nostdin", "-v", "error", "-f", "pulse", "-i", source, "-ac", "1", "-ar", "48000", "-c:a",
          "aac", "-b:a", "96k", "-f", "segment", "-segment_time", "30", (dir / "%06d.m4a").string()};
}

// Which part of the program a thread belongs to, by its name.
std::string part_of(const std::string& thread) {
  if (thread.rfind("zelqo-capture", 0) == 0) return "capture threads";
  if (thread.rfind("zelqo-writer", 0) == 0) return "writers";
  if (thread.rfind("zelqo-pulse", 0) == 0) return "sound server threads";
  return "other threads";
}

struct Round {
  double ours = 0, peers = 0;  // CPU seconds over the window
  std::map<std::string, double> parts;   // CPU seconds over the window
  std::map<std::string, double> sleeps;  // voluntary context switches over the window
  bool ok = false;
};

std::string program_option(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (!std::strcmp(argv[i], "--program")) return argv[i + 1];
  return ZELQO_HEADLESS_PATH;
}

Round one_round(const std::string& program, const fs::path& root, double seconds, double settle,
                const std::string& mic, const std::string& monitor) {
  Round r;
  fs::remove_all(root);
  fs::create_directories(root / "data");
  bench::Child ours({program},
                    {{"XDG_DATA_HOME", (root / "data").string()},
                     {"XDG_CONFIG_HOME", (root / "config").string()},
                     {"XDG_CACHE_HOME", (root / "cache").string()},
                     {"XDG_STATE_HOME", (root / "state").string()},
                     {"XDG_RUNTIME_DIR", root.string()}});
  if (!ours.ok() || !ours.wait_for("\"ready\"", 30)) return std::fprintf(stderr, "no ready line\n"), r;
  ours.write_line(R"({"id":1,"window":"main","cmd":"recorder_start","args":{"options":{}}})");
  if (!ours.wait_for("\"id\":1", 30)) return std::fprintf(stderr, "recorder_start unanswered\n"), r;
  bench::Child mic_rec(ffmpeg_recorder(mic, root / "ffmpeg-mic"), {}, false);
  bench::Child sys_rec(ffmpeg_recorder(monitor, root / "ffmpeg-system"), {}, false);
  // Both settle first: stream set-up and the encoders' first frames are not the steady cost.
  ours.drain(settle);
  const double o0 = bench::cpu_seconds(ours.pid());
  const double p0 = bench::cpu_seconds(mic_rec.pid()) + bench::cpu_seconds(sys_rec.pid());
  const auto t0 = bench::cpu_by_thread(ours.pid());
  const auto s0 = bench::sleeps_by_thread(ours.pid());
  ours.drain(seconds);
  const double o1 = bench::cpu_seconds(ours.pid());
  const double p1 = bench::cpu_seconds(mic_rec.pid()) + bench::cpu_seconds(sys_rec.pid());
  const auto t1 = bench::cpu_by_thread(ours.pid());
  const auto s1 = bench::sleeps_by_thread(ours.pid());
  r.ours = o1 - o0;
  r.peers = p1 - p0;
  for (const auto& [name, cpu] : t1) {
    const auto before = t0.find(name);
    r.parts[part_of(name)] += cpu - (before == t0.end() ? 0.0 : before->second);
  }
  for (const auto& [name, n] : s1) {
    const auto before = s0.find(name);
    r.sleeps[part_of(name)] += n - (before == s0.end() ? 0.0 : before->second);
  }
  kill(mic_rec.pid(), SIGINT);
  kill(sys_rec.pid(), SIGINT);
  ours.write_line(R"({"id":2,"window":"main","cmd":"recorder_stop","args":{}})");
  r.ok = ours.wait_for("\"id\":2", 30);
  ours.close_stdin();
  ours.drain(10);
  mic_rec.wait();
  sys_rec.wait();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = bench::option(argc, argv, "--seconds", 60);
  const int rounds = bench::rounds(argc, argv);
  const std::string program = program_option(argc, argv);
  const std::string mic_feed = env_or_die("ZELQO_TEST_MIC_FEED_SINK");
  const std::string out_sink = env_or_die("ZELQO_TEST_OUTPUT_SINK");
  const std::string mic = env_or_die("ZELQO_TEST_MIC_SOURCE");
  const std::string monitor = out_sink + ".monitor";
  const fs::path root = bench::temp_folder("zelqo-bench-record");
  if (root.empty()) return 1;
  const char* like_desktop = std::getenv("ZELQO_TEST_PULSE_LIKE_DESKTOP");
  const bool desktop = like_desktop && !std::strcmp(like_desktop, "1");
  // Without the loopbacks an idle null sink runs in 2-second blocks: a new reader's first audio
  // can take that long, so the settling time covers it.
  const double settle = desktop ? 5.0 : 3.0;

  auto tone_mic = player(mic_feed, 1000, 44100, 2);
  auto tone_out = player(out_sink, 440, 48000, 2);
  std::printf("recording both tracks, %.0f s measured per round, %d rounds (ours and two ffmpeg recorders at once)\n",
              seconds, rounds);
  std::printf("sound server: %s\n", desktop ? "desktop-like (no loopbacks, shared memory)"
                                             : "test (keep-warm loopbacks, no shared memory)");
  std::vector<double> ratio, ours_pct, peer_pct;
  std::map<std::string, std::vector<double>> parts, wakes;
  for (int i = 0; i < rounds; ++i) {
    const Round r = one_round(program, root / "round", seconds, settle, mic, monitor);
    if (!r.ok || r.peers <= 0) {
      std::fprintf(stderr, "round %d failed\n", i + 1);
      return 1;
    }
    std::printf("  round %d: ours %.2f%% of one core, two ffmpeg recorders %.2f%%;", i + 1, 100 * r.ours / seconds,
                100 * r.peers / seconds);
    for (const auto& [name, cpu] : r.parts) {
      std::printf(" %s %.2f s/min", name.c_str(), cpu * 60 / seconds);
      parts[name].push_back(cpu * 60 / seconds);
    }
    for (const auto& [name, n] : r.sleeps) wakes[name].push_back(n / seconds);
    std::printf("\n");
    ratio.push_back(r.ours / r.peers);
    ours_pct.push_back(100 * r.ours / seconds);
    peer_pct.push_back(100 * r.peers / seconds);
  }
  tone_mic.reset();
  tone_out.reset();
  fs::remove_all(root);
  std::printf("recording, median (min, max):\n");
  bench::ratio_row("ours, % of one core", ours_pct, 2.5, true, "< 2.5");
  bench::ratio_row("two ffmpeg recorders, % of one core", peer_pct);
  bench::ratio_row("CPU ratio ours / two ffmpeg recorders", ratio, 1.0, true, "< 1");
  for (const auto& [name, v] : parts) bench::ratio_row(("  " + name + ", CPU s per minute").c_str(), v);
  for (const auto& [name, v] : wakes) bench::ratio_row(("  " + name + ", wake-ups per second").c_str(), v);
  return 0;
}

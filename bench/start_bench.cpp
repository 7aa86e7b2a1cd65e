// Start-up: from exec of zelqo-headless to its answer to a first app_config call (sent at once,
// before the program is ready), against a bare program that links the same libraries and
// answers at once. Launches alternate between the two.
//   bench_start [--launches N] [--rounds R]   (default 5 launches of each per round, 3 rounds)
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/measure.h"

namespace {

namespace fs = std::filesystem;

// Shared objects mapped into a live process.
std::size_t libraries_of(pid_t pid) {
  // Each /proc/PID/maps line carries its file path from the first '/'; anonymous mappings have
  // none and are skipped.
  std::istringstream maps(bench::read_text("/proc/" + std::to_string(pid) + "/maps"));
  // A library maps several segments, so the set counts each path once.
  std::set<std::string> libs;
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    // Matching ".so" anywhere also catches versioned names such as libc.so.6.
    if (path.find(".so") != std::string::npos) libs.insert(path);
  }
  return libs.size();
}

struct Launch {
  // -1 means no answer arrived within 30 s; main treats any negative time as a failed launch.
  double ms = -1;
  std::size_t libraries = 0;
};

Launch launch(const std::string& exe, const fs::path& root) {
  fs::create_directories(root / "data");
  // The XDG folders point under root, so the program reads no settings or data from the user's own
  // folders.
  bench::Child c({exe}, {{"XDG_DATA_HOME", (root / "data").string()},
                         {"XDG_CONFIG_HOME", (root / "config").string()},
                         {"XDG_CACHE_HOME", (root / "cache").string()},
                         {"XDG_STATE_HOME", (root / "state").string()},
                         {"XDG_RUNTIME_DIR", root.string()}});
  Launch l;
  if (!c.ok()) return l;
  // The request goes out right after launch, before any ready line, so the measured time includes
  // the whole start-up.
  c.write_line(R"({"id":1,"window":"main","cmd":"app_config"})");
  if (c.wait_for("\"id\":1", 30)) {
    // Measured from the child's recorded start to the moment its answer line was seen.
    l.ms = (bench::now_seconds() - c.started_at()) * 1000;
    // Read while the process still runs, since its maps vanish once it exits.
    l.libraries = libraries_of(c.pid());
  }
  // Closing stdin lets the program end; the drain of up to 10 s and the wait then reap it.
  c.close_stdin();
  c.drain(10);
  c.wait();
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  const int launches = static_cast<int>(bench::option(argc, argv, "--launches", 5));
  const int rounds = bench::rounds(argc, argv);
  const fs::path root = bench::temp_folder("zelqo-bench-start");
  if (root.empty()) return 1;

  std::vector<double> ours_ms, bare_ms, ratio;
  std::size_t ours_libs = 0, bare_libs = 0;
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> o, b;
    for (int i = 0; i < launches; ++i) {
      // The folder is cleared once per pair, so the bare program starts in whatever zelqo-headless
      // left there.
      fs::remove_all(root / "run");
      const Launch x = launch(ZELQO_HEADLESS_PATH, root / "run");
      const Launch y = launch(ZELQO_BARE_START_PATH, root / "run");
      if (x.ms < 0 || y.ms < 0) {
        std::fprintf(stderr, "a launch did not answer\n");
        return 1;
      }
      o.push_back(x.ms);
      b.push_back(y.ms);
      // Overwritten each launch, so the report shows the last launch's counts.
      ours_libs = x.libraries;
      bare_libs = y.libraries;
    }
    const double om = bench::stats_of(o).median, bm = bench::stats_of(b).median;
    std::printf("  round %d: zelqo-headless %.1f ms, bare program %.1f ms (medians of %d launches)\n", r + 1, om, bm,
                launches);
    ours_ms.push_back(om);
    bare_ms.push_back(bm);
    // A ratio of the round's medians: 80 ms against 40 ms gives 2.0.
    ratio.push_back(om / bm);
  }
  fs::remove_all(root);
  std::printf("start-up to the first app_config answer, %d rounds, median (min, max):\n", rounds);
  bench::ratio_row("zelqo-headless, ms", ours_ms, 100, true, "< 100");
  bench::ratio_row("bare program linking the same libraries, ms", bare_ms);
  bench::ratio_row("ratio ours / bare program", ratio);
  std::printf("  shared libraries loaded: zelqo-headless %zu, bare program %zu\n", ours_libs, bare_libs);
  return 0;
}

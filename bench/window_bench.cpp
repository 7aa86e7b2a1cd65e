// Windows: from exec of zelqo to its main window mapped, against a bare WebKitGTK program showing
// the same page in one view (bench_bare_view), launches alternating between the two; and the
// proportional set size of each program with its WebKit processes (the sum of their
// /proc/PID/smaps_rollup Pss): zelqo with its main window, then with the main window and the
// dock while it records (started from the main page's own "Start recording" button by keys
// sent through XTest), against the bare view. Both with the web engine's compositing on and with
// WEBKIT_DISABLE_COMPOSITING_MODE=1. The libraries the recording maps first (the codec's) are
// reported apart from what the dock adds. Needs a display and a sound server:
//   scripts/with-test-servers build/default/bench/bench_window [--launches N] [--rounds R] [--settle S]
//     [--program PATH]
// (default 3 launches of each per round, 3 rounds, 3 s for a page to settle before its memory is read;
// --program measures another build of zelqo)
#include <poll.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/measure.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;

std::string g_program = ZELQO_PATH;

// Xlib ends the process on any error by default. A window can go away between its map and our
// next request to it (its program ended, or replaced it); the launch says so instead.
int g_x_error = 0;
int record_x_error(Display*, XErrorEvent* e) {
  g_x_error = e->error_code;
  return 0;
}

// The display's top-level windows as they map (no window manager: they are the root's children).
class MapWatch {
 public:
  MapWatch() : d_(XOpenDisplay(nullptr)) {
    if (d_) XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
  }
  ~MapWatch() {
    if (d_) XCloseDisplay(d_);
  }
  MapWatch(const MapWatch&) = delete;
  MapWatch& operator=(const MapWatch&) = delete;
  Display* display() const { return d_; }

  struct Mapped {
    ::Window window;
    double at;  // when the map reached us
  };

  // The next window of `pid` to map whose title is `title` (any title when empty).
  std::optional<Mapped> wait(long pid, const std::string& title, double timeout) {
    const double until = bench::now_seconds() + timeout;
    for (;;) {
      while (XPending(d_)) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type != MapNotify) continue;
        const double at = bench::now_seconds();
        const ::Window w = e.xmap.window;
        if (pid_of(w) == pid && (title.empty() || name_of(w) == title)) return Mapped{w, at};
      }
      const double left = until - bench::now_seconds();
      if (left <= 0) return std::nullopt;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left * 1000) + 1);
    }
  }

  // Drops what came before.
  void flush() {
    XSync(d_, False);
    while (XPending(d_)) {
      XEvent e;
      XNextEvent(d_, &e);
    }
  }

  // Keys as a person would type them into that window; false when the window is gone.
  bool type(::Window w, const std::vector<std::pair<KeySym, bool>>& keys) {
    g_x_error = 0;
    XSetInputFocus(d_, w, RevertToParent, CurrentTime);
    XSync(d_, False);
    if (g_x_error) return false;
    bench_sleep(0.3);
    for (auto [sym, shift] : keys) {
      const KeyCode shift_code = XKeysymToKeycode(d_, XK_Shift_L), code = XKeysymToKeycode(d_, sym);
      if (shift) XTestFakeKeyEvent(d_, shift_code, True, 0);
      XTestFakeKeyEvent(d_, code, True, 0);
      XTestFakeKeyEvent(d_, code, False, 0);
      if (shift) XTestFakeKeyEvent(d_, shift_code, False, 0);
      XSync(d_, False);
      bench_sleep(0.15);
    }
    return true;
  }

 private:
  static void bench_sleep(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

  std::string name_of(::Window w) {
    Atom name = XInternAtom(d_, "_NET_WM_NAME", False), utf8 = XInternAtom(d_, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d_, w, name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data)
      out.assign(reinterpret_cast<char*>(data), n);
    if (data) XFree(data);
    return out;
  }

  long pid_of(::Window w) {
    Atom net_wm_pid = XInternAtom(d_, "_NET_WM_PID", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    long pid = 0;
    if (XGetWindowProperty(d_, w, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
            Success &&
        data && n == 1)
      pid = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return pid;
  }

  Display* d_;
};

// PSS of a process and its descendants, and how many of them are web processes; and the PSS of
// each shared library each of them maps, by process and path.
struct Memory {
  double pss_mib = 0, web_mib = 0;
  int web_processes = 0;
  std::map<pid_t, std::map<std::string, double>> libraries;
};

// The PSS of every shared object a process maps, summed over its mappings, in MiB.
std::map<std::string, double> library_pss(pid_t pid) {
  std::map<std::string, double> out;
  std::istringstream in(bench::read_text("/proc/" + std::to_string(pid) + "/smaps"));
  std::string line, path;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // A mapping's header starts with its address range; its fields are "Name:   value kB".
    const auto colon = line.find(':');
    const auto dash = line.find('-');
    if (dash != std::string::npos && (colon == std::string::npos || dash < colon)) {
      const auto slash = line.find('/');
      path = slash == std::string::npos ? "" : line.substr(slash);
      if (path.find(".so") == std::string::npos) path.clear();
      continue;
    }
    if (!path.empty() && line.rfind("Pss:", 0) == 0) out[path] += std::stod(line.substr(4)) / 1024.0;
  }
  return out;
}

// The PSS of the libraries `after` maps that `before` did not, in each process: what a step
// loaded rather than what it allocated.
double new_library_mib(const Memory& before, const Memory& after) {
  double sum = 0;
  for (const auto& [pid, libs] : after.libraries) {
    const auto was = before.libraries.find(pid);
    for (const auto& [path, mib] : libs)
      if (was == before.libraries.end() || !was->second.contains(path)) sum += mib;
  }
  return sum;
}

Memory memory_of(pid_t root) {
  Memory m;
  for (pid_t p : bench::process_tree(root)) {
    const double pss = bench::pss_mib(p);
    m.pss_mib += pss;
    m.libraries[p] = library_pss(p);
    std::string comm = bench::read_text("/proc/" + std::to_string(p) + "/comm");
    if (comm.rfind("WebKitWebProces", 0) == 0) {
      ++m.web_processes;
      m.web_mib += pss;
    }
  }
  return m;
}

struct Launch {
  double map_ms = -1;
  Memory main_only, both;  // zelqo: its main window, then with the dock while recording
  bool recorded = false;
};

std::map<std::string, std::string> environment(const fs::path& root, bool compositing) {
  return {{"XDG_DATA_HOME", (root / "data").string()},
          {"XDG_CONFIG_HOME", (root / "config").string()},
          {"XDG_CACHE_HOME", (root / "cache").string()},
          {"XDG_STATE_HOME", (root / "state").string()},
          {"XDG_RUNTIME_DIR", root.string()},
          // Containers without user namespaces cannot start the web process's sandbox.
          {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
          {"WEBKIT_DISABLE_COMPOSITING_MODE", compositing ? "" : "1"}};
}

// How the child ended, without reaping it; nothing while it runs.
std::optional<siginfo_t> ended(const bench::Child& c) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(c.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) return info;
  return std::nullopt;
}

void end(bench::Child& c) {
  kill(c.pid(), SIGTERM);
  const double until = bench::now_seconds() + 15;
  while (bench::now_seconds() < until && !ended(c)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

Launch launch_zelqo(MapWatch& x, const fs::path& root, bool compositing, double settle,
                    const std::vector<int>& cpus) {
  fs::remove_all(root);
  fs::create_directories(root / "data");
  x.flush();
  bench::Child c({g_program}, environment(root, compositing), false, cpus);
  Launch l;
  if (!c.ok()) return l;
  auto main = x.wait(c.pid(), "Zelqo", 30);
  if (!main) return l;
  l.map_ms = (main->at - c.started_at()) * 1000;
  std::this_thread::sleep_for(std::chrono::duration<double>(settle));
  l.main_only = memory_of(c.pid());
  // The page's focus order: the caption's close button, "Record what the computer plays", "Start
  // recording". Should the view have taken the first of them already, the third key lands on
  // "Stop" (nothing to stop) and one step back is "Start recording".
  if (!x.type(main->window, {{XK_Tab, false}, {XK_Tab, false}, {XK_Tab, false}, {XK_space, false}})) {
    if (const auto info = ended(c))
      std::fprintf(stderr, "zelqo's main window went away: the program ended (%s %d)\n",
                   info->si_code == CLD_EXITED ? "exit" : "signal", info->si_status);
    else
      std::fprintf(stderr, "zelqo's main window went away while the program runs\n");
    end(c);
    return l;
  }
  auto dock = x.wait(c.pid(), "Zelqo recorder", 5);
  if (!dock) {
    x.type(main->window, {{XK_Tab, true}, {XK_space, false}});
    dock = x.wait(c.pid(), "Zelqo recorder", 5);
  }
  if (dock) {
    l.recorded = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    l.both = memory_of(c.pid());
  }
  end(c);
  return l;
}

Launch launch_bare(MapWatch& x, const fs::path& root, bool compositing, double settle, const std::vector<int>& cpus) {
  fs::remove_all(root);
  fs::create_directories(root);
  x.flush();
  bench::Child c({ZELQO_BARE_VIEW_PATH}, environment(root, compositing), false, cpus);
  Launch l;
  if (!c.ok()) return l;
  auto main = x.wait(c.pid(), "", 30);
  if (!main) return l;
  l.map_ms = (main->at - c.started_at()) * 1000;
  std::this_thread::sleep_for(std::chrono::duration<double>(settle));
  l.main_only = memory_of(c.pid());
  end(c);
  return l;
}

bool run_mode(MapWatch& x, const fs::path& root, bool compositing, int rounds, int launches, double settle) {
  const std::vector<int> cpus = bench::two_cores();
  std::vector<double> ours_ms, bare_ms, ratio, ours_pss, both_pss, bare_pss, main_ratio, dock_adds, dock_web_adds,
      loaded, dock_only;
  int ours_web = 0, both_web = 0, bare_web = 0;
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> om, bm, op, bp, bothp, add, web_add, libs, rest;
    for (int i = 0; i < launches; ++i) {
      // The order turns each launch, so that neither always comes first after a pause.
      Launch ours, bare;
      if ((r + i) % 2 == 0) {
        ours = launch_zelqo(x, root, compositing, settle, cpus);
        bare = launch_bare(x, root, compositing, settle, cpus);
      } else {
        bare = launch_bare(x, root, compositing, settle, cpus);
        ours = launch_zelqo(x, root, compositing, settle, cpus);
      }
      if (ours.map_ms < 0 || bare.map_ms < 0) {
        std::fprintf(stderr, "a window did not map\n");
        return false;
      }
      om.push_back(ours.map_ms);
      bm.push_back(bare.map_ms);
      op.push_back(ours.main_only.pss_mib);
      bp.push_back(bare.main_only.pss_mib);
      ours_web = ours.main_only.web_processes;
      bare_web = bare.main_only.web_processes;
      if (ours.recorded) {
        bothp.push_back(ours.both.pss_mib);
        add.push_back(ours.both.pss_mib - ours.main_only.pss_mib);
        web_add.push_back(ours.both.web_mib - ours.main_only.web_mib);
        libs.push_back(new_library_mib(ours.main_only, ours.both));
        rest.push_back(add.back() - libs.back());
        both_web = ours.both.web_processes;
      }
    }
    const double o = bench::stats_of(om).median, b = bench::stats_of(bm).median;
    char with_dock[64] = "no recording started";
    if (!bothp.empty()) std::snprintf(with_dock, sizeof with_dock, "%.1f MiB with the dock", bench::stats_of(bothp).median);
    std::printf("  round %d: zelqo %.0f ms, bare view %.0f ms to the map; PSS zelqo %.1f MiB (%s), bare view %.1f MiB\n",
                r + 1, o, b, bench::stats_of(op).median, with_dock, bench::stats_of(bp).median);
    std::fflush(stdout);
    ours_ms.push_back(o);
    bare_ms.push_back(b);
    ratio.push_back(o / b);
    ours_pss.push_back(bench::stats_of(op).median);
    bare_pss.push_back(bench::stats_of(bp).median);
    main_ratio.push_back(bench::stats_of(op).median / bench::stats_of(bp).median);
    if (!bothp.empty()) {
      both_pss.push_back(bench::stats_of(bothp).median);
      dock_adds.push_back(bench::stats_of(add).median);
      dock_web_adds.push_back(bench::stats_of(web_add).median);
      loaded.push_back(bench::stats_of(libs).median);
      dock_only.push_back(bench::stats_of(rest).median);
    }
  }
  std::printf("windows, %s, %d rounds of %d launches each, median (min, max):\n",
              compositing ? "compositing on" : "WEBKIT_DISABLE_COMPOSITING_MODE=1", rounds, launches);
  bench::ratio_row("exec to the main window mapped, zelqo, ms", ours_ms);
  bench::ratio_row("exec to the window mapped, bare view, ms", bare_ms);
  bench::ratio_row("ratio zelqo / bare view", ratio, 1.2, true, "<= 1.2");
  bench::ratio_row("PSS, zelqo with its main window, MiB", ours_pss);
  bench::ratio_row("PSS, bare view, MiB", bare_pss);
  bench::ratio_row("ratio zelqo main window / bare view", main_ratio);
  if (both_pss.empty()) {
    std::printf("  no recording started: the dock's memory was not measured\n");
  } else {
    bench::ratio_row("PSS, zelqo with both windows recording, MiB", both_pss);
    bench::ratio_row("what the dock and the recording add, MiB", dock_adds);
    bench::ratio_row("  of which in the web processes, MiB", dock_web_adds);
    // The codec libraries are loaded when the first recording starts, and the dock only opens with
    // a recording: their pages are the recording's, not the dock's.
    bench::ratio_row("  of which libraries the recording loads, MiB", loaded);
    bench::ratio_row("what the dock adds, less those libraries, MiB", dock_only, 25, true, "<= 25");
  }
  std::printf("  web processes: zelqo %d, with the dock %d; bare view %d\n", ours_web, both_web, bare_web);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int launches = static_cast<int>(bench::option(argc, argv, "--launches", 3));
  const int rounds = bench::rounds(argc, argv);
  const double settle = bench::option(argc, argv, "--settle", 3);
  for (int i = 1; i + 1 < argc; ++i)
    if (!std::strcmp(argv[i], "--program")) g_program = argv[i + 1];
  MapWatch x;
  if (!x.display()) {
    std::fprintf(stderr, "no display (run under scripts/with-test-servers)\n");
    return 1;
  }
  XSetErrorHandler(record_x_error);
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(x.display(), &event, &error, &major, &minor)) {
    std::fprintf(stderr, "the display has no XTest extension\n");
    return 1;
  }
  const fs::path root = bench::temp_folder("zelqo-bench-window");
  if (root.empty()) return 1;
  bool ok = true;
  for (bool compositing : {true, false}) ok = run_mode(x, root / "run", compositing, rounds, launches, settle) && ok;
  fs::remove_all(root);
  return ok ? 0 : 1;
}

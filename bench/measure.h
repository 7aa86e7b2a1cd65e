// What every benchmark shares: rounds summarised as median, min and max; child processes measured
// on their own (CPU from the kernel's accounting, peak memory from the child's VmHWM, which,
// unlike wait4's ru_maxrss, never includes the memory of the process that spawned it).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

// ---- options and rounds -------------------------------------------------------------------

inline double option(int argc, char** argv, const char* name, double fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (!std::strcmp(argv[i], name)) return std::atof(argv[i + 1]);
  return fallback;
}

inline bool flag(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i)
    if (!std::strcmp(argv[i], name)) return true;
  return false;
}

// At least three rounds: one round on a shared machine says little.
inline int rounds(int argc, char** argv) { return std::max(3, static_cast<int>(option(argc, argv, "--rounds", 3))); }

struct Stats {
  double median = 0, min = 0, max = 0;
};

inline Stats stats_of(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  s.median = n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
  s.min = v.front();
  s.max = v.back();
  return s;
}

// "1.234 (min 1.100, max 1.400)" with the given precision.
inline std::string show(const Stats& s, int digits = 3) {
  char b[128];
  std::snprintf(b, sizeof b, "%.*f (min %.*f, max %.*f)", digits, s.median, digits, s.min, digits, s.max);
  return b;
}

// One line of the summary: a ratio's median, min and max and whether its median meets the goal.
// `below` says the goal is an upper bound; a row without `goal_text` has no goal.
inline void ratio_row(const char* name, const std::vector<double>& values, double goal = 0, bool below = true,
                      const char* goal_text = nullptr) {
  const Stats s = stats_of(values);
  if (!goal_text) {
    std::printf("  %-46s %s\n", name, show(s).c_str());
    return;
  }
  const bool met = below ? s.median <= goal : s.median >= goal;
  std::printf("  %-46s %s   goal %s  %s\n", name, show(s).c_str(), goal_text, met ? "[met]" : "[short]");
}

inline double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

inline double process_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// ---- a running process, read from /proc --------------------------------------------------

inline std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// utime + stime of a process or a task (all its threads for a process, dead ones included).
inline double cpu_of_stat(const std::string& stat_path) {
  const std::string s = read_text(stat_path);
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name start at 3 (state); utime and stime are 14 and 15.
  for (int k = 3; k <= 15 && (in >> field); ++k) {
    if (k == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (k == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

inline double cpu_seconds(pid_t pid) { return cpu_of_stat("/proc/" + std::to_string(pid) + "/stat"); }

// `of(task folder)` summed per thread name over the threads of a live process.
template <class Of>
std::map<std::string, double> by_thread_name(pid_t pid, Of&& of) {
  std::map<std::string, double> out;
  std::error_code ec;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(base, ec)) {
    std::string name = read_text(t.path().string() + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    out[name] += of(t.path().string());
  }
  return out;
}

// CPU seconds per thread name of a live process (threads of the same name summed).
inline std::map<std::string, double> cpu_by_thread(pid_t pid) {
  return by_thread_name(pid, [](const std::string& task) { return cpu_of_stat(task + "/stat"); });
}

// Times each thread of a live process went to sleep of its own accord (its wake-ups, near
// enough), per thread name (threads of the same name summed).
inline std::map<std::string, double> sleeps_by_thread(pid_t pid) {
  return by_thread_name(pid, [](const std::string& task) {
    const std::string status = read_text(task + "/status");
    static constexpr char key[] = "\nvoluntary_ctxt_switches:";
    const auto at = status.find(key);
    return at == std::string::npos ? 0.0 : std::strtod(status.c_str() + at + sizeof key - 1, nullptr);
  });
}

// A "VmHWM:" or "VmRSS:" figure of /proc/PID/status in MiB; nothing once the process is gone.
inline std::optional<double> status_mib(pid_t pid, const char* key) {
  const std::string s = read_text("/proc/" + std::to_string(pid) + "/status");
  const auto at = s.find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(s.c_str() + at + std::strlen(key), nullptr) / 1024.0;
}

// The process's proportional set size in MiB (shared pages divided among their users).
inline double pss_mib(pid_t pid) {
  const std::string s = read_text("/proc/" + std::to_string(pid) + "/smaps_rollup");
  const auto at = s.find("\nPss:");
  if (at == std::string::npos) return 0;
  return std::strtod(s.c_str() + at + 5, nullptr) / 1024.0;
}

// The process and all its descendants.
inline std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::error_code ec;
    const std::string base = "/proc/" + std::to_string(out[i]) + "/task";
    for (const auto& t : std::filesystem::directory_iterator(base, ec)) {
      std::istringstream in(read_text(t.path().string() + "/children"));
      pid_t c;
      while (in >> c) out.push_back(c);
    }
  }
  return out;
}

// ---- children ------------------------------------------------------------------------------

// A child with its standard input and output as pipes (or both on /dev/null).
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
        bool pipes = true, const std::vector<int>& cpus = {}) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (pipes && (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (pipes) {
      posix_spawn_file_actions_adddup2(&fa, in[0], 0);
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (const auto& [k, v] : env)
      if (!v.empty()) envs.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    std::vector<std::string> full = argv;
    if (!cpus.empty()) {
      // Pinned to the same cores as its peer, so that both meet the same contention.
      std::string list;
      for (int c : cpus) list += (list.empty() ? "" : ",") + std::to_string(c);
      full.insert(full.begin(), {"taskset", "-c", list});
    }
    for (auto& a : full) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    started_at_ = now_seconds();
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pipes) {
      close(in[0]);
      close(out[1]);
      in_ = in[1];
      out_ = out[0];
    }
  }
  ~Child() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  double started_at() const { return started_at_; }
  bool ok() const { return pid_ > 0; }

  void write_line(const std::string& line) {
    const std::string l = line + "\n";
    if (in_ >= 0 && ::write(in_, l.data(), l.size()) < 0) {
      close(in_);
      in_ = -1;
    }
  }
  void close_stdin() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // The next line, or nothing when `timeout` passed or the output ended.
  std::optional<std::string> read_line(double timeout) {
    const double until = now_seconds() + timeout;
    for (;;) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const double left = until - now_seconds();
      if (left <= 0 || out_ < 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
      char b[8192];
      const ssize_t n = ::read(out_, b, sizeof b);
      if (n <= 0) {
        close(out_);
        out_ = -1;
        continue;
      }
      buffer_.append(b, static_cast<std::size_t>(n));
    }
  }

  // Reads lines until one contains `needle`; false when `timeout` passed first.
  bool wait_for(const std::string& needle, double timeout) {
    const double until = now_seconds() + timeout;
    while (now_seconds() < until) {
      auto l = read_line(until - now_seconds());
      if (!l) return false;
      if (l->find(needle) != std::string::npos) return true;
    }
    return false;
  }
  // Reads and drops output for `seconds`.
  void drain(double seconds) {
    const double until = now_seconds() + seconds;
    while (now_seconds() < until && read_line(until - now_seconds())) {
    }
  }

  // Waits for the end; the exit code (-1 for a signal), rusage in `ru`.
  int wait(rusage* ru = nullptr) {
    if (status_) return *status_;
    int st = 0;
    rusage r{};
    if (wait4(pid_, &st, 0, &r) < 0) return -1;
    if (ru) *ru = r;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return *status_;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  double started_at_ = 0;
  std::string buffer_;
  std::optional<int> status_;
};

// A command run to its end: wall time, CPU time and the child's own peak memory.
struct Run {
  double wall = 0, cpu = 0, peak_mib = 0;
  int status = -1;
};

inline Run run_to_end(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                      const std::vector<int>& cpus = {}) {
  Run r;
  Child c(argv, env, false, cpus);
  if (!c.ok()) return r;
  // VmHWM only grows, so the last figure read before the exit is the peak, short of whatever the
  // child adds in its last poll interval.
  for (;;) {
    if (auto hwm = status_mib(c.pid(), "VmHWM:")) r.peak_mib = std::max(r.peak_mib, *hwm);
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(c.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  rusage ru{};
  r.status = c.wait(&ru);
  r.wall = now_seconds() - c.started_at();
  r.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
  return r;
}

// Two cores of this machine for a pair of runs: ZELQO_BENCH_CPUS ("a,b") or the last two.
inline std::vector<int> two_cores() {
  if (const char* e = std::getenv("ZELQO_BENCH_CPUS")) {
    int a = 0, b = 0;
    if (std::sscanf(e, "%d,%d", &a, &b) == 2) return {a, b};
  }
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n >= 2 ? std::vector<int>{int(n) - 2, int(n) - 1} : std::vector<int>{0, 0};
}

// A new folder under $TMPDIR (or /tmp); empty when it cannot be made.
inline std::filesystem::path temp_folder(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string t = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  if (!mkdtemp(t.data())) return {};
  return t;
}

inline std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

}  // namespace bench

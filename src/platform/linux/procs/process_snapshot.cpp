// The process snapshot from /proc: the parent from /proc/PID/stat, the executable's name from
// the /proc/PID/exe link (another user's processes hide it; then the kernel's short name in
// /proc/PID/comm). The Linux names of the known call applications and browsers are spelled as
// the application table spells them; any other name is lower-cased with ".exe" appended.
#include "platform/processes.h"
#include "platform/linux/procs/proc_stat.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <string_view>

namespace zelqo_desktop_lib::platform::processes {

namespace {

// Linux executables whose base name differs from the table's id: the browsers' real binaries
// as distributions ship them (wrapper scripts exec these), and the call applications' Linux
// clients.
constexpr std::pair<std::string_view, std::string_view> kLinuxNames[] = {
    {"firefox-esr", "firefox.exe"},       {"firefox-bin", "firefox.exe"},
    {"chromium-browser", "chromium.exe"}, {"vivaldi-bin", "vivaldi.exe"},
    {"teams-for-linux", "teams.exe"},     {"telegram-desktop", "telegram.exe"},
};

// A whole small file of /proc, or empty.
std::string read_small(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::array<char, 1024> buf;
  ssize_t n = ::read(fd, buf.data(), buf.size());
  ::close(fd);
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

std::string exe_base_name(const std::string& dir) {
  std::array<char, 4096> buf;
  ssize_t n = ::readlink((dir + "/exe").c_str(), buf.data(), buf.size());
  if (n > 0) {
    std::string_view target(buf.data(), static_cast<std::size_t>(n));
    // A replaced binary still runs under its old path.
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) target.remove_suffix(kDeleted.size());
    auto slash = target.rfind('/');
    if (slash != std::string_view::npos) target.remove_prefix(slash + 1);
    if (!target.empty()) return std::string(target);
  }
  std::string comm = read_small((dir + "/comm").c_str());
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

}  // namespace

std::optional<std::uint32_t> parent_of_stat(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // ") S ppid": the state field, then the parent.
  std::size_t p = close + 2;
  while (p < stat.size() && stat[p] != ' ') ++p;
  if (p >= stat.size()) return std::nullopt;
  ++p;
  std::uint32_t ppid = 0;
  auto [ptr, ec] = std::from_chars(stat.data() + p, stat.data() + stat.size(), ppid);
  if (ec != std::errc()) return std::nullopt;
  return ppid;
}

std::optional<ProcessSnapshot> process_snapshot() {
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  ProcessSnapshot out;
  while (dirent* e = ::readdir(proc)) {
    std::uint32_t pid = 0;
    const char* name = e->d_name;
    auto end = name + std::strlen(name);
    auto [ptr, ec] = std::from_chars(name, end, pid);
    if (ec != std::errc() || ptr != end || pid == 0) continue;
    const std::string dir = std::string("/proc/") + name;
    auto parent = parent_of_stat(read_small((dir + "/stat").c_str()));
    if (!parent) continue;  // exited meanwhile
    std::string base = exe_base_name(dir);
    if (base.empty()) continue;
    out.emplace(pid, ProcessInfo{table_name(base), *parent});
  }
  ::closedir(proc);
  return out;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::string table_name(std::string_view base) {
  std::string lower(base);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [linux_name, id] : kLinuxNames)
    if (lower == linux_name) return std::string(id);
  return lower + ".exe";
}

}  // namespace zelqo_desktop_lib::platform::processes

#include "framework_core/log.h"

#include "base/utc_time.h"
#include "platform/durable_files.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>
#include <vector>

namespace zelqo::log {
namespace fs = std::filesystem;

namespace {

using zelqo_desktop_lib::platform::OutputFile;

struct Facility {
  std::mutex mu;
  bool open = false;
  Settings settings;
  OutputFile file;
  std::uint64_t size = 0;

  fs::path current() const { return settings.folder / (settings.file_stem + ".log"); }

  std::string utc(const char* fmt) const {
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    const std::tm tm = zelqo::utc_tm(t);
    char buf[64];
    std::strftime(buf, sizeof buf, fmt, &tm);
    return buf;
  }

  // Owner-only, also a file that an older version left open to others. Only a regular file is
  // written: a link there is not followed and a pipe is not waited for; the log is then off.
  void open_file() {
    auto opened = OutputFile::create(current(), OutputFile::Mode::KeepAndAppend);
    file = opened ? std::move(opened.value()) : OutputFile();
    auto s = file.size();
    size = s ? *s : 0;
  }

  // Moves the current file aside under its time-stamped name, keeps the newest rotated files.
  void rotate() {
    (void)file.close();
    std::error_code ec;
    const std::string prefix = settings.file_stem + "_";
    std::vector<fs::path> rotated;
    for (auto& e : fs::directory_iterator(settings.folder, ec)) {
      auto name = e.path().filename().string();
      if (name.rfind(prefix, 0) == 0 && name.find(".log") != std::string::npos) rotated.push_back(e.path());
    }
    // Oldest first: by the time of the last write, then by name (a name freed by a deletion can be
    // taken again within the same second, so the name alone does not tell the age).
    std::sort(rotated.begin(), rotated.end(), [](const fs::path& a, const fs::path& b) {
      std::error_code e1, e2;
      auto ta = fs::last_write_time(a, e1), tb = fs::last_write_time(b, e2);
      if (ta != tb) return ta < tb;
      return a < b;
    });
    std::size_t keep_before = settings.keep > 0 ? settings.keep - 1 : 0;
    while (rotated.size() > keep_before) {
      fs::remove(rotated.front(), ec);
      rotated.erase(rotated.begin());
    }
    if (settings.keep > 0) {
      fs::path target = settings.folder / (prefix + utc("%Y-%m-%d_%H-%M-%S") + ".log");
      while (fs::exists(target, ec)) target += ".bak";
      fs::rename(current(), target, ec);
    } else {
      fs::remove(current(), ec);
    }
    open_file();
  }
};

// Text from outside (a manifest's notes, a service's answer, a file name) must not start a line
// of its own: C0 and C1 controls and DEL become "\n", "\r" or "\u00XX"; the rest is kept.
std::string escape_controls(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    unsigned code = static_cast<unsigned char>(message[i]);
    const bool c1 = code == 0xc2 && i + 1 < message.size() && (static_cast<unsigned char>(message[i + 1]) & 0xe0) == 0x80;
    if (c1) code = static_cast<unsigned char>(message[++i]);  // U+0080..U+009F
    else if (code >= 0x20 && code != 0x7f) {
      out.push_back(message[i]);
      continue;
    }
    if (code == '\n') out += "\\n";
    else if (code == '\r') out += "\\r";
    else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", code);
      out += buf;
    }
  }
  return out;
}

Facility& facility() {
  static Facility f;
  return f;
}

}  // namespace

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

void init(const Settings& settings) {
  auto& f = facility();
  std::lock_guard lock(f.mu);
  (void)f.file.close();
  f.settings = settings;
  // Closed to others, also when an older version made it open; another account's folder is not
  // written into at all.
  if (!zelqo_desktop_lib::platform::make_private_folder(settings.folder)) {
    f.open = false;
    return;
  }
  f.open_file();
  f.open = true;
  if (f.size >= settings.max_bytes) f.rotate();
}

void shutdown() {
  auto& f = facility();
  std::lock_guard lock(f.mu);
  (void)f.file.close();
  f.open = false;
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& f = facility();
  std::lock_guard lock(f.mu);
  if (!f.open || static_cast<int>(level) > static_cast<int>(f.settings.max_level)) return;
  std::string line = "[" + f.utc("%Y-%m-%d][%H:%M:%S") + "][" + std::string(target) + "][" +
                     std::string(level_name(level)) + "] " + escape_controls(message) + "\n";
  if (f.size > 0 && f.size + line.size() > f.settings.max_bytes) f.rotate();
  if (!f.file.is_open()) return;
  (void)f.file.write_all(line);
  f.size += line.size();
}

}  // namespace zelqo::log

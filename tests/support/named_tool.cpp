#include "support/named_tool.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace zelqo::test {

namespace {

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Gone, or a zombie nobody of ours will reap.
bool gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace

NamedTool::NamedTool(const TempDir& tmp, const std::string& tool, const std::string& name,
                     std::vector<std::string> args, bool detached) {
  const auto path = tmp / name;
  std::error_code ec;
  std::filesystem::copy_file("/usr/bin/" + tool, path, std::filesystem::copy_options::overwrite_existing, ec);
  std::string line = quoted(path.string());
  for (const auto& a : args) line += " " + quoted(a);
  line += " </dev/null >/dev/null 2>&1";
  if (!detached) {
    // exec keeps the process id the sound server sees.
    child_ = std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c", "exec " + line});
    pid_ = child_->pid();
    return;
  }
  // The shell starts the tool in the background, names it and ends: the tool is left to init.
  Child launcher({"/bin/sh", "-c", line + " & echo $!"});
  if (auto out = launcher.read_line(std::chrono::seconds(10))) pid_ = std::atoi(out->c_str());
  (void)launcher.wait(std::chrono::seconds(10));
}

void NamedTool::end() {
  if (child_) {
    child_->kill(SIGTERM);
    (void)child_->wait(std::chrono::seconds(5));
    child_.reset();
  } else if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!gone(pid_) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

}  // namespace zelqo::test

/*
 * Child forks and execs a program with pipes as its input and output, splitting what it reads into
 * lines that are also kept in lines_. wait reaps the process once and caches its status, which
 * kill and the destructor check so that a reaped id is never signalled. process_tree walks /proc
 * children files, and build_path joins ZELQO_BUILD_DIR with a name.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zelqo::test {

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int in[2], out[2];
  // O_CLOEXEC keeps the pipe ends out of the executed program; the copies dup2 makes as 0 and 1
  // stay open, and standard error stays the test's.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    for (const auto& [k, v] : env) {
      // An empty value unsets the variable instead of setting it to "".
      if (v.empty()) unsetenv(k.c_str());
      else setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv takes argv[0] as a path with no PATH search; when it fails the child exits 127.
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  in_fd_ = in[1];
  out_fd_ = out[0];
  // With SIGPIPE ignored, writing to a child that has ended makes write_line's write fail instead
  // of killing the test process.
  signal(SIGPIPE, SIG_IGN);
}

Child::~Child() {
  // A child not yet reaped is killed and reaped, so none is left as a zombie.
  if (!status_) {
    kill(SIGKILL);
    wait(std::chrono::seconds(5));
  }
  if (in_fd_ >= 0) close(in_fd_);
  if (out_fd_ >= 0) close(out_fd_);
}

void Child::write_line(const std::string& line) {
  std::string s = line + "\n";
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0 && in_fd_ >= 0) {
    ssize_t n = ::write(in_fd_, p, left);
    // A failed write drops the rest of the line.
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void Child::close_stdin() {
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      lines_.push_back(line);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A full line already buffered is still returned even with no time left.
    if (left.count() <= 0 || out_fd_ < 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    // A poll that timed out or was interrupted loops back, and the deadline check then ends the
    // call.
    if (r <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    // At end of output or a read error, a last line without a newline is still returned; later
    // calls give nothing.
    if (n <= 0) {
      close(out_fd_);
      out_fd_ = -1;
      if (!buffer_.empty()) {
        std::string line = buffer_;
        buffer_.clear();
        lines_.push_back(line);
        return line;
      }
      return std::nullopt;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Looks at least once, so that a timeout of 0 asks whether it has ended.
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A death by signal reads as 128 plus the signal number, as in shells.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Child::kill(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::vector<int> process_tree(int root) {
  std::vector<int> tree{root};
  // tree grows while it is walked, breadth-first; a process that has ended has no task folder, and
  // the error code keeps the iterator from throwing.
  for (std::size_t i = 0; i < tree.size(); ++i) {
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(tree[i]) + "/task", ec)) {
      std::ifstream children(t.path() / "children");
      for (int c; children >> c;) tree.push_back(c);
    }
  }
  return tree;
}

std::string build_path(const std::string& name) {
  const char* b = std::getenv("ZELQO_BUILD_DIR");
  return std::string(b ? b : ".") + "/" + name;
}

}  // namespace zelqo::test

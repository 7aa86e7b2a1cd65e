// A child process with its standard input and output as pipes, for driving executables such as
// zelqo-headless line by line.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelqo::test {

class Child {
 public:
  // Starts argv[0] with the environment of the test plus `env` (a value of "" unsets).
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void write_line(const std::string& line);
  void close_stdin();
  // The next line of standard output, or nothing when the time ran out or the output ended.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the exit; nothing when it did not end in time.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void kill(int signal);
  int pid() const { return pid_; }
  // Everything read so far.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  int pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
  std::optional<int> status_;
};

// The process and all its living descendants (each thread's children, read from /proc).
std::vector<int> process_tree(int root);

// The path of an executable in the build folder.
std::string build_path(const std::string& name);

}  // namespace zelqo::test

/*
 * Starts programs with posix_spawn in one of two ways. A detached program gets its own session
 * with its standard streams on /dev/null. An attached program gets stdout and stderr captured
 * through one pipe, and its exit is waited for. In both cases SpawnAttributes resets the child's
 * signal mask and dispositions. The file also provides small process and file queries, an atomic
 * swap of two folders, and a umask tightening.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/process_control.h"

extern char** environ;

namespace zelqo_desktop_lib::platform {
namespace {

// The program's path first, then its arguments.
std::vector<std::string> argument_list(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> all{path};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// posix_spawn's view of the list: pointers into it, ended by a null.
std::vector<char*> argv_of(std::vector<std::string>& all) {
  std::vector<char*> argv;
  for (auto& s : all) argv.push_back(s.data());
  argv.push_back(nullptr);
  return argv;
}

// A child starts with the default signal mask and dispositions, whatever the calling thread
// blocks and whatever this process ignores (SIGPIPE, for one) or handles.
class SpawnAttributes {
 public:
  explicit SpawnAttributes(short flags) {
    posix_spawnattr_init(&attr_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // SIGKILL and SIGSTOP cannot have their disposition set, so they are removed from the set
    // being reset.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace

zelqo::Result<ProcessId, std::error_code> spawn_detached(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A session of its own: the old program's end (and its terminal's) does not take it along.
  const SpawnAttributes attr(POSIX_SPAWN_SETSID);
  std::string path = program.string();
  std::vector<std::string> all = argument_list(path, args);
  std::vector<char*> argv = argv_of(all);
  pid_t pid = -1;
  // posix_spawn reports failure through its return value, not errno; environ passes this process's
  // environment unchanged.
  int rc = posix_spawn(&pid, path.c_str(), &actions, attr.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return zelqo::err(std::error_code(rc, std::generic_category()));
  return static_cast<ProcessId>(pid);
}

zelqo::Result<RunOutput, RunError> run_and_wait(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const std::filesystem::path& working_folder, std::size_t keep_bytes,
                                                std::intptr_t input) {
  int pipe_fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child except as the copies made by dup2 onto
  // descriptors 1 and 2.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0)
    return zelqo::err(RunError{RunError::Step::Pipe, std::error_code(errno, std::generic_category())});
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // input is a descriptor number; a negative value means none, and stdin then reads /dev/null.
  if (input >= 0) posix_spawn_file_actions_adddup2(&actions, static_cast<int>(input), 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str());
  std::string path = program.string();
  std::vector<std::string> all = argument_list(path, args);
  std::vector<char*> argv = argv_of(all);
  pid_t pid = -1;
  const SpawnAttributes attr(0);
  int rc = posix_spawn(&pid, path.c_str(), &actions, attr.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return zelqo::err(RunError{RunError::Step::Spawn, std::error_code(rc, std::generic_category())});
  }
  RunOutput out;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n > 0) {
      // A whole read is appended while the output is below keep_bytes, so it can overshoot: with
      // keep_bytes 1000 and reads of 512 bytes, 1024 bytes are kept. The pipe is still drained to
      // its end, so the child never blocks on a full pipe.
      if (out.output.size() < keep_bytes) out.output.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Success only for a normal exit with status 0; a child killed by a signal counts as failed.
  out.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

// Signal 0 only checks that the process exists; EPERM means it exists but may not be signalled, so
// it counts as alive.
bool process_alive(ProcessId id) { return ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM; }

ProcessId parent_process_id() { return ::getppid(); }

bool is_executable_file(const std::filesystem::path& path) { return ::access(path.c_str(), X_OK) == 0; }

zelqo::Status<std::error_code> exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b) {
  // RENAME_EXCHANGE swaps the two paths in one step; both must exist.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    return zelqo::err(std::error_code(errno, std::generic_category()));
  return zelqo::ok_unit();
}

// umask returns the previous mask, so the inner call reads it and the outer call restores it with
// 022 added. For example, 077 stays 077 and 002 becomes 022.
void withhold_group_and_other_write() { ::umask(::umask(022) | 022); }

}  // namespace zelqo_desktop_lib::platform

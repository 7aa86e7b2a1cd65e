// The termination watcher in a child process: the first signal reaches the handler, a second
// one ends the process at once with 128 + its number.
#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process_control.h"
#include "platform/signals.h"
#include "support/temp_dir.h"

namespace {

// A child process that runs `body` with the write end of a pipe, then waits to be ended; the
// test reads the other end.
struct Forked {
  pid_t pid = -1;
  int from_child = -1;
};
Forked fork_with_pipe(const std::function<void(int to_parent)>& body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    body(fds[1]);
    for (;;) pause();
  }
  close(fds[1]);
  return {child, fds[0]};
}

TEST(TerminationSignals, TheFirstIsHandedOverAndASecondEndsAtOnce) {
  const Forked child = fork_with_pipe([](int out) {
    // The handler never finishes, as an exit routine that hangs would not.
    auto r = zelqo_desktop_lib::platform::watch_termination([out](int sig) {
      const char c = static_cast<char>(sig);
      (void)!write(out, &c, 1);
      for (;;) pause();
    });
    const char ready = r.ok() ? 'R' : 'E';
    (void)!write(out, &ready, 1);
    for (;;) pause();
  });
  ASSERT_GT(child.pid, 0);
  char c = 0;
  ASSERT_EQ(read(child.from_child, &c, 1), 1);
  ASSERT_EQ(c, 'R');
  kill(child.pid, SIGTERM);
  ASSERT_EQ(read(child.from_child, &c, 1), 1);
  EXPECT_EQ(c, SIGTERM);
  kill(child.pid, SIGHUP);
  int status = 0;
  ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGHUP);
  close(child.from_child);
}

// Libraries start threads of their own, some before main (the web engine's allocator does): a
// request that the system hands to any thread still reaches the handler.
TEST(TerminationSignals, ARequestIsTakenOnWhicheverThreadItLands) {
  struct Case {
    const char* thread;
    bool started_before_the_watch;
  } cases[] = {{"a thread started before the watch", true}, {"the thread that started the watch", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thread);
    const Forked child = fork_with_pipe([&c](int out) {
      pid_t target = static_cast<pid_t>(syscall(SYS_gettid));
      if (c.started_before_the_watch) {
        int tid_pipe[2];
        if (pipe(tid_pipe) != 0) _exit(2);
        std::thread([w = tid_pipe[1]] {
          const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
          (void)!write(w, &tid, sizeof tid);
          for (;;) pause();
        }).detach();
        if (read(tid_pipe[0], &target, sizeof target) != sizeof target) _exit(2);
      }
      auto r = zelqo_desktop_lib::platform::watch_termination([out](int sig) {
        const char b = static_cast<char>(sig);
        (void)!write(out, &b, 1);
      });
      if (!r.ok()) _exit(3);
      (void)!write(out, &target, sizeof target);
      for (;;) pause();
    });
    ASSERT_GT(child.pid, 0);
    pid_t target = 0;
    ASSERT_EQ(read(child.from_child, &target, sizeof target), static_cast<ssize_t>(sizeof target));
    ASSERT_EQ(syscall(SYS_tgkill, child.pid, target, SIGTERM), 0);
    pollfd p{child.from_child, POLLIN, 0};
    char got = 0;
    const bool handed_over = poll(&p, 1, 20000) == 1 && read(child.from_child, &got, 1) == 1;
    EXPECT_TRUE(handed_over) << "the request did not reach the handler";
    EXPECT_EQ(got, SIGTERM);
    kill(child.pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    // Killed by us, not by the request.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    close(child.from_child);
  }
}

// The watcher is joined at the end: stop() wakes it without running the handler, and returns.
TEST(TerminationSignals, StopJoinsTheWatcherWithoutARequest) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool called = false;
    auto r = zelqo_desktop_lib::platform::watch_termination([&called](int) { called = true; });
    if (!r.ok()) _exit(2);
    r.value().stop();
    r.value().stop();  // twice is harmless
    _exit(called ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A program the program starts gets the default signal mask and dispositions: one that had the
// termination signals blocked or SIGPIPE ignored would outlive a logout, or die on a closed pipe.
TEST(TerminationSignals, StartedProgramsGetTheDefaultSignalMaskAndDispositions) {
  namespace platform = zelqo_desktop_lib::platform;
  zelqo::test::TempDir tmp;
  const std::string status_lines = "grep -E '^Sig(Blk|Ign):' /proc/self/status";
  struct Case {
    const char* how;
    std::function<std::string()> start;  // what the started program says of itself
  } cases[] = {
      {"run_and_wait",
       [&] {
         auto ran = platform::run_and_wait("/bin/sh", {"-c", "exec " + status_lines}, tmp.path(), 4096);
         return ran.ok() ? ran.value().output : std::string("not started");
       }},
      {"spawn_detached",
       [&] {
         const auto out = tmp / "detached";
         // A shell keeps what it was started with for the programs it starts.
         const std::string part = "'" + out.string() + ".part'";
         auto started = platform::spawn_detached(
             "/bin/sh", {"-c", status_lines + " > " + part + " && mv " + part + " '" + out.string() + "'"});
         if (!started.ok()) return std::string("not started");
         for (int i = 0; i < 2000 && !std::filesystem::exists(out); ++i)
           std::this_thread::sleep_for(std::chrono::milliseconds(10));
         return std::filesystem::exists(out) ? zelqo::test::read_file(out) : std::string("no answer");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const auto said = tmp / (std::string(c.how) + ".said");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto watch = platform::watch_termination([](int) {});
      // What libraries do to this process and to the threads they start.
      signal(SIGPIPE, SIG_IGN);
      sigset_t blocked;
      sigemptyset(&blocked);
      for (int s : {SIGTERM, SIGHUP, SIGINT, SIGUSR1}) sigaddset(&blocked, s);
      pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
      std::ofstream(said) << c.start();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Each line's mask, less the C library's own two signals (32 and 33), which its spawn leaves
    // ignored and which every program of it sets up again.
    std::map<std::string, unsigned long long> masks;
    std::istringstream lines(zelqo::test::read_file(said));
    for (std::string name, hex; lines >> name >> hex;) masks[name] = std::stoull(hex, nullptr, 16) & ~(3ull << 31);
    EXPECT_EQ(masks, (std::map<std::string, unsigned long long>{{"SigBlk:", 0}, {"SigIgn:", 0}}))
        << zelqo::test::read_file(said);
  }
}

}  // namespace

// The termination watcher in a child process: the first signal reaches the handler, a second
// one ends the process at once with 128 + its number.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/signals.h"

namespace {

TEST(TerminationSignals, TheFirstIsHandedOverAndASecondEndsAtOnce) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    const int out = fds[1];
    // The handler never finishes, as an exit routine that hangs would not.
    auto r = zelqo_desktop_lib::platform::watch_termination([out](int sig) {
      const char c = static_cast<char>(sig);
      (void)!write(out, &c, 1);
      for (;;) pause();
    });
    const char ready = r.ok() ? 'R' : 'E';
    (void)!write(out, &ready, 1);
    for (;;) pause();
  }
  close(fds[1]);
  char c = 0;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  ASSERT_EQ(c, 'R');
  kill(child, SIGTERM);
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, SIGTERM);
  kill(child, SIGHUP);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGHUP);
  close(fds[0]);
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

}  // namespace

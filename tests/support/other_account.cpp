/*
 * Runs a function as uid and gid 65534 in a forked child, and checks whether work that opens a
 * FIFO ends by itself.
 */
#include "support/other_account.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <future>
#include <thread>

namespace zelqo::test {

bool can_act_as_other_account() { return ::geteuid() == 0; }

int run_as_other_account(const std::function<int()>& body, const std::vector<gid_t>& groups) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Groups, then gid, then uid: after setuid the child may no longer change the others. A body
    // that returns 127 also reads as -1.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(kOtherAccount) != 0 ||
        ::setuid(kOtherAccount) != 0)
      _exit(127);
    _exit(body());
  }
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return -1;
  return WEXITSTATUS(status);
}

bool ends_without_a_reader(const std::filesystem::path& fifo, const std::function<void()>& work,
                           std::chrono::seconds bound) {
  std::promise<void> done;
  auto ended = done.get_future();
  std::thread worker([&] {
    work();
    done.set_value();
  });
  const bool in_time = ended.wait_for(bound) == std::future_status::ready;
  // Otherwise a partner for each open that waits (it may open again), and a write without a
  // reader fails rather than ending the test.
  if (!in_time) std::signal(SIGPIPE, SIG_IGN);
  // When work ended in time the loop ends at once; otherwise every 100 ms both ends of the FIFO
  // are opened nonblocking, so a blocked open finds its partner.
  while (ended.wait_for(std::chrono::milliseconds(in_time ? 0 : 100)) != std::future_status::ready) {
    for (const int mode : {O_RDONLY, O_WRONLY}) {
      const int fd = ::open(fifo.c_str(), mode | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  worker.join();
  return in_time;
}

}  // namespace zelqo::test

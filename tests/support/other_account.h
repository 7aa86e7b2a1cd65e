// Another account on the machine, for tests of what it may plant in the person's way: uid 65534
// stands for it (changing owners and acting as it needs root, as CI runs).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

namespace zelqo::test {

inline constexpr uid_t kOtherAccount = 65534;

// Whether this process may act for another account (chown, lchown, run_as_other_account).
bool can_act_as_other_account();

// Runs `body` in a child process with the uid and gid kOtherAccount and the supplementary
// `groups`; its answer, or -1 when the child did not get there or end normally.
int run_as_other_account(const std::function<int()>& body, const std::vector<gid_t>& groups = {});

// Runs `work`, which opens the pipe at `fifo`, on a thread of its own. False when it still waits
// for the pipe's other end after `bound`; every open that waits then gets one, so that it ends.
bool ends_without_a_reader(const std::filesystem::path& fifo, const std::function<void()>& work,
                           std::chrono::seconds bound = std::chrono::seconds(60));

}  // namespace zelqo::test

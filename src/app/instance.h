// One process per data folder. The single-instance channel lives in the runtime folder, so a
// launch with another (or no) runtime folder, or one whose channel cannot be made, would not
// find the running program there; a lock on a file in the data folder catches those.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/single_instance.h"
#include "platform/instance_lock.h"

namespace zelqo_desktop_lib {

// The exit code of a launch refused because the program already runs for its data folder.
inline constexpr int kAlreadyRunningExitCode = 1;
// In the data folder.
inline constexpr const char* kInstanceLockFileName = ".instance.lock";

struct InstanceClaim {
  std::unique_ptr<zelqo::single_instance::Instance> channel;  // none when it could not be made
  std::unique_ptr<platform::InstanceLock> lock;               // none where the system cannot lock
  std::vector<std::string> warnings;                          // for the log, once it is open
};

// Makes this process the program for its data folder. A launch that hands its arguments to the
// running program ends here with 0; one that can neither hand them over nor take the lock says
// so on standard error and in the log and ends with kAlreadyRunningExitCode, having touched
// nothing of the data. Holds the lock for as long as the claim lives.
InstanceClaim claim_instance_or_end(const std::vector<std::string>& argv);

}  // namespace zelqo_desktop_lib

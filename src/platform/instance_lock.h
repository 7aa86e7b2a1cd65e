// A lock that one process at a time holds on a file, for as long as its handle lives; the system
// lets it go when the process ends, however it ends. Programs started by the holder do not
// inherit it. The Linux backend takes an open file description lock (src/platform/linux/posix).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"

namespace zelqo_desktop_lib::platform {

class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

struct InstanceLockError {
  bool held_elsewhere = false;  // another process holds it; otherwise it could not be tried
  std::string message;
};

// Takes the lock on `file` (created 0600 when missing; its folder must exist) without waiting.
zelqo::Result<std::unique_ptr<InstanceLock>, InstanceLockError> take_instance_lock(const std::filesystem::path& file);

}  // namespace zelqo_desktop_lib::platform

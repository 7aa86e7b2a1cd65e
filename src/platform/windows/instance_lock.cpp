/*
 * Taking the instance lock on Windows fails on every call, with an InstanceLockError built from
 * false and windows::kNotAvailable.
 */
#include "platform/instance_lock.h"
#include "platform/windows/unavailable.h"

namespace zelqo_desktop_lib::platform {

zelqo::Result<std::unique_ptr<InstanceLock>, InstanceLockError> take_instance_lock(const std::filesystem::path&) {
  return zelqo::err(InstanceLockError{false, windows::kNotAvailable});
}

}  // namespace zelqo_desktop_lib::platform

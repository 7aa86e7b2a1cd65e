// Where instances of the program meet: the running one listens at an address of its user, a
// later launch hands it one message there and ends. The messages' format is the caller's; only
// peers of the same user are heard. The Linux backend uses a Unix socket in a folder of our own,
// 0700, under $XDG_RUNTIME_DIR (or, without it, the program's state folder in the person's home)
// (src/platform/linux/posix).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelqo_desktop_lib::platform {

// The address of the instances of `identifier` that share `key` (their data folder).
zelqo::Result<std::filesystem::path> instance_address(std::string_view identifier, std::string_view key);

// The running instance's end. Messages wait at the address until serve() is called.
class InstanceListener {
 public:
  virtual ~InstanceListener() = default;
  // `take` runs on the listener's own thread for every message (at most the claim's max_bytes),
  // in order of arrival; the sender learns that it was taken when `take` answers true.
  virtual void serve(std::function<bool(std::string message)> take) = 0;
  virtual const std::filesystem::path& address() const = 0;
};

// Either becomes the running instance (a listener), or hands `message` to the one that runs
// (nullptr). An error means neither could be done.
zelqo::Result<std::unique_ptr<InstanceListener>> claim_instance(const std::filesystem::path& address,
                                                                std::string_view message, std::size_t max_bytes);

}  // namespace zelqo_desktop_lib::platform

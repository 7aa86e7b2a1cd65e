// An open file that this object alone owns: it is closed when the object goes, and writes go on
// after a signal's interruption or a short write. The files of the durable layer and the
// program's private files build on it (src/platform/linux/files).
#pragma once

#include <cstdint>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace zelqo_desktop_lib::platform {

class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  bool is_open() const { return handle_ >= 0; }
  // Writes all of `bytes` where the file stands.
  zelqo::Status<std::error_code> write_all(std::string_view bytes);
  // Flushes what was written to the disk.
  zelqo::Status<std::error_code> sync();
  // The size of the file this handle has open (not of whatever its path names now).
  zelqo::Result<std::uint64_t, std::error_code> size() const;
  // Closes the file; what close reports is returned, the handle is closed either way.
  zelqo::Status<std::error_code> close();
  // The system's handle (a file descriptor on Linux); -1 when closed.
  std::intptr_t handle() const { return handle_; }

 protected:
  explicit OpenFile(std::intptr_t handle) : handle_(handle) {}

 private:
  std::intptr_t handle_ = -1;
};

}  // namespace zelqo_desktop_lib::platform

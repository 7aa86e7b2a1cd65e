// A file that this process alone made: created new (never an existing file, never through a
// symbolic link), readable and writable by its owner only, and read back through the same open
// file, so that whatever is put at its path afterwards is never what gets read. The update's
// download is one. The Linux backend uses open(O_CREAT | O_EXCL | O_NOFOLLOW) (src/platform/linux/files).
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "base/result.h"
#include "platform/open_file.h"

namespace zelqo_desktop_lib::platform {

// Writes and flushes as OpenFile does; its handle() is what run_and_wait takes as standard input.
class PrivateFile : public OpenFile {
 public:
  // Fails (std::errc::file_exists) when anything, a link included, is at `path` already.
  static zelqo::Result<PrivateFile, std::error_code> create_new(const std::filesystem::path& path);

  PrivateFile() = default;

  // Gives the whole content from the start to `block`, piece by piece; the position is then at
  // the end.
  zelqo::Status<std::error_code> read_from_start(const std::function<void(std::string_view)>& block);
  // Back to the start (for a child that reads it as its standard input).
  zelqo::Status<std::error_code> rewind();

 private:
  explicit PrivateFile(std::intptr_t handle) : OpenFile(handle) {}
};

}  // namespace zelqo_desktop_lib::platform

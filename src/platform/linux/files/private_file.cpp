/*
 * Creates a file that must not already exist, readable and writable only by its owner, and reads
 * it back from the start in 64 KiB blocks. read_from_start rewinds first, so a caller can write
 * through the same descriptor and then read everything back.
 */
#include "platform/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "descriptors.h"

namespace zelqo_desktop_lib::platform {

using linux_files::last_error;

zelqo::Result<PrivateFile, std::error_code> PrivateFile::create_new(const std::filesystem::path& path) {
  // O_EXCL with O_CREAT fails when the path already exists, and O_NOFOLLOW refuses a symbolic link
  // in the last component.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return zelqo::err(last_error());
  return PrivateFile(fd);
}

zelqo::Status<std::error_code> PrivateFile::read_from_start(const std::function<void(std::string_view)>& block) {
  if (auto r = rewind(); !r) return r;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle()), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return zelqo::err(last_error());
    if (n == 0) return zelqo::ok_unit();
    block(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
}

zelqo::Status<std::error_code> PrivateFile::rewind() {
  if (!is_open()) return zelqo::err(std::make_error_code(std::errc::bad_file_descriptor));
  if (::lseek(static_cast<int>(handle()), 0, SEEK_SET) < 0) return zelqo::err(last_error());
  return zelqo::ok_unit();
}

}  // namespace zelqo_desktop_lib::platform

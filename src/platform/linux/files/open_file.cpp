/*
 * Implements the descriptor helper the file backends share, and OpenFile's single ownership of one
 * descriptor. A move hands the descriptor over and leaves -1 behind, so only one object ever
 * closes it. Each operation on a closed handle reports bad_file_descriptor instead of touching
 * descriptor -1.
 */
#include "platform/open_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include "descriptors.h"

namespace zelqo_desktop_lib::platform {

namespace linux_files {

int write_all_fd(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write has written nothing, so it is simply retried from the same offset.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A zero-byte write for a nonempty request would make this loop repeat forever, so it ends
    // with EIO.
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace linux_files

using linux_files::last_error;

OpenFile::OpenFile(OpenFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

// Any close error is dropped here; a caller who needs it must call close() first.
OpenFile::~OpenFile() { (void)close(); }

zelqo::Status<std::error_code> OpenFile::write_all(std::string_view bytes) {
  if (handle_ < 0) return zelqo::err(std::make_error_code(std::errc::bad_file_descriptor));
  if (int e = linux_files::write_all_fd(static_cast<int>(handle_), bytes))
    return zelqo::err(std::error_code(e, std::generic_category()));
  return zelqo::ok_unit();
}

zelqo::Status<std::error_code> OpenFile::sync() {
  if (handle_ < 0) return zelqo::err(std::make_error_code(std::errc::bad_file_descriptor));
  if (::fsync(static_cast<int>(handle_)) != 0) return zelqo::err(last_error());
  return zelqo::ok_unit();
}

zelqo::Result<std::uint64_t, std::error_code> OpenFile::size() const {
  if (handle_ < 0) return zelqo::err(std::make_error_code(std::errc::bad_file_descriptor));
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return zelqo::err(last_error());
  return static_cast<std::uint64_t>(st.st_size);
}

zelqo::Status<std::error_code> OpenFile::close() {
  if (handle_ < 0) return zelqo::ok_unit();
  const int fd = static_cast<int>(handle_);
  // Cleared before ::close, so a failed close is never tried again, whether by a later close() or
  // by the destructor.
  handle_ = -1;
  if (::close(fd) != 0) return zelqo::err(last_error());
  return zelqo::ok_unit();
}

}  // namespace zelqo_desktop_lib::platform

#include "platform/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace zelqo_desktop_lib::platform {

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::error_code closed() { return std::make_error_code(std::errc::bad_file_descriptor); }

}  // namespace

zelqo::Result<PrivateFile, std::error_code> PrivateFile::create_new(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return zelqo::err(last_error());
  return PrivateFile(fd);
}

PrivateFile::PrivateFile(PrivateFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

PrivateFile& PrivateFile::operator=(PrivateFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

PrivateFile::~PrivateFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

zelqo::Status<std::error_code> PrivateFile::write_all(std::string_view bytes) {
  if (handle_ < 0) return zelqo::err(closed());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(static_cast<int>(handle_), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return zelqo::err(last_error());
    if (n == 0) return zelqo::err(std::make_error_code(std::errc::io_error));
    done += static_cast<std::size_t>(n);
  }
  return zelqo::ok_unit();
}

zelqo::Status<std::error_code> PrivateFile::sync() {
  if (handle_ < 0) return zelqo::err(closed());
  if (::fsync(static_cast<int>(handle_)) != 0) return zelqo::err(last_error());
  return zelqo::ok_unit();
}

zelqo::Status<std::error_code> PrivateFile::read_from_start(const std::function<void(std::string_view)>& block) {
  if (auto r = rewind(); !r) return r;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return zelqo::err(last_error());
    if (n == 0) return zelqo::ok_unit();
    block(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
}

zelqo::Status<std::error_code> PrivateFile::rewind() {
  if (handle_ < 0) return zelqo::err(closed());
  if (::lseek(static_cast<int>(handle_), 0, SEEK_SET) < 0) return zelqo::err(last_error());
  return zelqo::ok_unit();
}

}  // namespace zelqo_desktop_lib::platform

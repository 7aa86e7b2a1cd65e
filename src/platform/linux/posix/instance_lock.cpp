#include "platform/instance_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelqo_desktop_lib::platform {

namespace {

class OfdLock final : public InstanceLock {
 public:
  explicit OfdLock(int fd) : fd_(fd) {}
  ~OfdLock() override { ::close(fd_); }

 private:
  int fd_;
};

InstanceLockError failure(bool held, const std::filesystem::path& file, const char* what, int e) {
  return {held, std::string(what) + " " + file.string() + ": " + std::strerror(e)};
}

}  // namespace

zelqo::Result<std::unique_ptr<InstanceLock>, InstanceLockError> take_instance_lock(const std::filesystem::path& file) {
  // Close-on-exec: a program we start (the updater's installer) must not keep it after we end.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) return zelqo::err(failure(false, file, "cannot open", errno));
  // Bound to this open file, not to the process's other descriptors of it, so closing another
  // one (a read of the folder) does not let it go.
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  int rc;
  while ((rc = ::fcntl(fd, F_OFD_SETLK, &whole)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    const int e = errno;
    ::close(fd);
    return zelqo::err(failure(e == EAGAIN || e == EACCES, file, "cannot lock", e));
  }
  return std::unique_ptr<InstanceLock>(std::make_unique<OfdLock>(fd));
}

}  // namespace zelqo_desktop_lib::platform

/*
 * Mounts a tmpfs of the requested size over a folder for the object's lifetime, and fills it with
 * a ballast file so that only a chosen amount of room is left.
 */
#include "support/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelqo::test {

namespace {
constexpr const char* kBallast = "ballast";
}

SmallDisk::SmallDisk(std::filesystem::path dir, const std::string& size) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
  const std::string options = "size=" + size;
  if (::mount("none", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0)
    mounted_ = true;
  else
    error_ = std::strerror(errno);
}

SmallDisk::~SmallDisk() {
  // When a plain unmount fails, a lazy detach is tried instead.
  if (mounted_ && ::umount(dir_.c_str()) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
}

bool SmallDisk::fill(std::size_t left) {
  const int fd = ::open((dir_ / kBallast).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'x');
  std::size_t size = 0;
  // Writes 4096-byte blocks until a write stops succeeding; size counts what fit.
  for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;) size += static_cast<std::size_t>(n);
  // Shrinks the ballast by left: 1,000,000 bytes written with left 8192 gives 991,808, and a left
  // above size empties it.
  const bool cut = ::ftruncate(fd, static_cast<off_t>(size > left ? size - left : 0)) == 0;
  ::close(fd);
  return cut;
}

void SmallDisk::free_space() {
  std::error_code ec;
  std::filesystem::remove(dir_ / kBallast, ec);
}

}  // namespace zelqo::test

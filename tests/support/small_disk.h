// A small tmpfs mounted on a folder for a test's lifetime (mounting needs root, as CI has), and
// a ballast file that fills it.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace zelqo::test {

class SmallDisk {
 public:
  explicit SmallDisk(std::filesystem::path dir, const std::string& size = "2m") : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    if (::mount("none", dir_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0) mounted_ = true;
    else error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_ && ::umount(dir_.c_str()) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

  // Fills the disk with a ballast file but for about `left` bytes (whole pages); false when the
  // ballast cannot be written.
  bool fill(std::size_t left) const {
    const int fd = ::open(ballast().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(4096, 'x');
    std::size_t size = 0;
    for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;) size += static_cast<std::size_t>(n);
    const bool cut = ::ftruncate(fd, static_cast<off_t>(size > left ? size - left : 0)) == 0;
    ::close(fd);
    return cut;
  }
  // Gives the ballast's space back.
  void free_space() const {
    std::error_code ec;
    std::filesystem::remove(ballast(), ec);
  }

 private:
  std::filesystem::path ballast() const { return dir_ / "ballast"; }

  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace zelqo::test

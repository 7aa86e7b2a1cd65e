// A small tmpfs mounted on a folder for the owner's lifetime (mounting needs root, as CI has), and
// a ballast file that fills it to a chosen number of free bytes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace zelqo::test {

class SmallDisk {
 public:
  explicit SmallDisk(std::filesystem::path dir, const std::string& size = "2m");
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }  // why it could not be mounted
  const std::filesystem::path& dir() const { return dir_; }

  // Grows the ballast until the disk is full, then gives back all but `left` bytes of it
  // (page-rounded by the file system). False when the ballast cannot be written.
  bool fill(std::size_t left);
  // Removes the ballast.
  void free_space();

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace zelqo::test

// A temporary folder removed with its contents when the test ends.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zelqo::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Reads a whole file as bytes ("" when missing).
std::string read_file(const std::filesystem::path& p);
// Writes bytes to a file, creating its parent folders.
void write_file(const std::filesystem::path& p, const std::string& bytes);
// The names of a folder's entries, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

}  // namespace zelqo::test

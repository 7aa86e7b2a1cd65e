// Files that survive a power cut: every write the program must not lose goes through here, so
// the order of the steps (write, flush, rename, flush the folder) is written once. Errors carry
// the system's error number as a generic std::error_code; callers build their own texts from it.
// The Linux backend uses POSIX calls (src/platform/linux/files).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace zelqo_desktop_lib::platform {

// The step of a write that failed.
enum class FileStep { Create, Write, Flush, Rename };

struct FileError {
  FileStep step;
  std::error_code code;
};

// Who may read the file besides its owner. A person's recordings, notes and logs are theirs
// alone; only what other programs of the desktop read (the desktop entry) is shared. The mode is
// set on the file itself, so one that an older version left open to others is closed too.
enum class FileAccess { Shared, OwnerOnly };  // 0644, 0600

struct AtomicWrite {
  FileAccess access = FileAccess::OwnerOnly;
  // After a failed step the temporary file is removed, or left where it is (a later write
  // truncates and reuses it).
  bool remove_temporary_on_failure = true;
};

// Writes `bytes` to `temporary` (created or truncated), flushes it to disk, closes it, renames it
// over `target` and flushes the folder, so that a power cut leaves either the old or the new
// file. The folder's flush is not reported: the new content is already in place.
zelqo::Status<FileError> write_file_atomically(const std::filesystem::path& target,
                                               const std::filesystem::path& temporary, std::string_view bytes,
                                               const AtomicWrite& how = {});

enum class CreateMode { Exclusive, Truncate };

// Creates the file (exclusively, or truncating one that exists), writes all of `bytes` and flushes
// them to disk before closing it. With remove_partial, a file this call created or truncated and
// could not finish is removed.
zelqo::Status<FileError> write_whole_file(const std::filesystem::path& path, std::string_view bytes, CreateMode mode,
                                          bool remove_partial, FileAccess access = FileAccess::OwnerOnly);

// Creates the folder and each missing parent 0700 (only the owner may enter); folders that exist
// are left as they are.
zelqo::Status<std::error_code> create_private_folders(const std::filesystem::path& path);
// The same, and the folder itself is closed to others when it is open (made by an older version,
// or by hand).
zelqo::Status<std::error_code> make_private_folder(const std::filesystem::path& path);

// Flushes a file's written bytes to disk; it is opened for writing without truncating it.
zelqo::Status<std::error_code> sync_file(const std::filesystem::path& path);
// Flushes a folder's entries (a rename or a new file in it) to disk.
zelqo::Status<std::error_code> sync_folder(const std::filesystem::path& path);

// The whole file, at most `limit` bytes of it (std::errc::file_too_large past that).
zelqo::Result<std::string, std::error_code> read_file(
    const std::filesystem::path& path, std::size_t limit = std::numeric_limits<std::size_t>::max());

// Whether the file can be opened for reading and is not a folder (std::errc::is_a_directory).
zelqo::Status<std::error_code> check_readable_file(const std::filesystem::path& path);

// Creates the file or replaces it whole, so that a failure at any step leaves the file that was
// there as it was and no partial one: the bytes go to a new temporary file of a unique name in
// the same folder, are flushed and renamed over the target, and the folder is flushed. A link is
// followed: the file it names is replaced. A file that was there keeps its permissions (a new
// one gets `access`); one that may not be written, or that is no regular file, is refused at the
// Create step.
zelqo::Status<FileError> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                      FileAccess access = FileAccess::OwnerOnly);

struct RegularFile {
  std::uint64_t size_when_opened = 0;
  std::string bytes;  // what was read, which may be fewer
};

// A regular file (links followed) of at most `limit` bytes, from one opening: its size is taken
// from the opened file and at most limit + 1 bytes are read, so what was checked is what is
// read. A size or a read past the limit: std::errc::file_too_large; not a regular file:
// std::errc::invalid_argument.
zelqo::Result<RegularFile, std::error_code> read_regular_file(const std::filesystem::path& path, std::size_t limit);

// A file written from the start or at its end, with each write's bytes flushed on request; the
// handle closes the file when it goes.
class OutputFile {
 public:
  // Truncate and Append empty a file that is there; Extend keeps what it holds. In Append and
  // Extend mode every write lands at the end.
  enum class Mode { Truncate, Append, Extend };

  // Creates the file, or opens the one there as `mode` says.
  static zelqo::Result<OutputFile, std::error_code> create(const std::filesystem::path& path, Mode mode,
                                                           FileAccess access = FileAccess::OwnerOnly);

  OutputFile() = default;
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  bool is_open() const { return handle_ >= 0; }
  // Writes all of `bytes`, retrying a signal's interruption.
  zelqo::Status<std::error_code> write_all(std::string_view bytes);
  zelqo::Status<std::error_code> sync();
  // Cuts the file to `size` bytes (writes in Append mode go on at the new end).
  zelqo::Status<std::error_code> truncate(std::uint64_t size);
  // Moves the position the next write lands at (Truncate mode), for a writer that goes back to
  // fill in a size it only knows at the end.
  zelqo::Status<std::error_code> seek(std::uint64_t offset);
  // Closes the file; what close reports is returned, the handle is closed either way.
  zelqo::Status<std::error_code> close();

 private:
  explicit OutputFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

}  // namespace zelqo_desktop_lib::platform

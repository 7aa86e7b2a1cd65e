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
#include "platform/open_file.h"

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

// How replace_file writes. The program's own files are replaced as they are named (a link
// there is replaced itself) and get `access`; a file the person chose keeps what the person
// set up (Replacement::chosen).
struct Replacement {
  FileAccess access = FileAccess::OwnerOnly;
  // The temporary file. Empty: a new file of a random, hidden name beside the target, removed
  // after a failed step. A fixed path: whatever stands there is removed first (a link itself,
  // never what it names), and a failed step leaves the file there when keep_failed_temporary.
  // A file the person chose always gets one of its own.
  std::filesystem::path temporary;
  bool keep_failed_temporary = false;
  // A file the person chose to save to. A link is followed only as the kernel's rule for shared
  // folders (fs.protected_symlinks) lets it: in a sticky folder that others may write, only a
  // link of the person's own or of the folder's owner; another is refused at the Create step
  // (std::errc::permission_denied) and nothing changes. A file that is there keeps its
  // permissions and owners (a new one gets `access`), and must be a regular file this process
  // may write. Where the folder takes no new file, or the new file cannot take the old one's
  // owner and group, the bytes are written into the file in place (not atomic: a failure there
  // can leave it partly written).
  bool chosen = false;
};

// Creates the file or replaces it whole: the bytes go to a temporary file in the same folder
// (created new, never through a link: O_EXCL | O_NOFOLLOW), are flushed, the temporary file is
// renamed over the target and the folder is flushed, so that a failure at any step or a power
// cut leaves either the old file or the new one. The folder's flush is not reported: the new
// content is already in place.
zelqo::Status<FileError> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                      const Replacement& how = {});

enum class CreateMode { Exclusive, Truncate };

// Creates the file (exclusively, or truncating one that exists; never through a link), writes all
// of `bytes` and flushes them to disk before closing it. With remove_partial, a file this call
// created or truncated and could not finish is removed.
zelqo::Status<FileError> write_whole_file(const std::filesystem::path& path, std::string_view bytes, CreateMode mode,
                                          bool remove_partial, FileAccess access = FileAccess::OwnerOnly);

// Creates the folder and each missing parent 0700 (only the owner may enter); folders that exist
// are left as they are.
zelqo::Status<std::error_code> create_private_folders(const std::filesystem::path& path);
// Whether a folder of the program may be used, without creating or changing anything: missing,
// or a folder of this process's user (and so the link to it, where it is one). Otherwise why
// not, naming the folder ("PATH belongs to another user", "PATH is not a folder").
zelqo::Status<> check_own_folder(const std::filesystem::path& path);
// Creates the folder as create_private_folders does, refuses it as check_own_folder does, and
// closes it to others when it is open (made by an older version, or by hand). The error names
// the folder and says why.
zelqo::Status<> make_private_folder(const std::filesystem::path& path);

// Flushes a file's written bytes to disk; it is opened for writing without truncating it.
zelqo::Status<std::error_code> sync_file(const std::filesystem::path& path);
// Flushes a folder's entries (a rename or a new file in it) to disk.
zelqo::Status<std::error_code> sync_folder(const std::filesystem::path& path);

// Whether the file can be opened for reading and is not a folder (std::errc::is_a_directory).
zelqo::Status<std::error_code> check_readable_file(const std::filesystem::path& path);

struct RegularFile {
  std::uint64_t size_when_opened = 0;
  std::string bytes;  // what was read, which may be fewer
};

// The one way to read a whole file: a regular file (links followed) of at most `limit` bytes,
// from one opening that never waits (a pipe without a writer is refused at once). Its size is
// taken from the opened file and at most limit + 1 bytes are read, so what was checked is what
// is read. A size or a read past the limit: std::errc::file_too_large; not a regular file:
// std::errc::invalid_argument.
zelqo::Result<RegularFile, std::error_code> read_regular_file(
    const std::filesystem::path& path, std::size_t limit = std::numeric_limits<std::size_t>::max());

// A regular file written from the start or at its end, with each write's bytes flushed on
// request; the handle closes the file when it goes. A link or anything but a regular file at the
// path is refused (never followed, never waited for).
class OutputFile : public OpenFile {
 public:
  enum class Mode {
    Truncate,           // emptied; writes go where the file stands
    TruncateAndAppend,  // emptied; every write lands at the end
    KeepAndAppend,      // what it holds is kept; every write lands at the end
  };

  // Creates the file, or opens the one there as `mode` says.
  static zelqo::Result<OutputFile, std::error_code> create(const std::filesystem::path& path, Mode mode,
                                                           FileAccess access = FileAccess::OwnerOnly);

  OutputFile() = default;

  // Cuts the file to `size` bytes (writes in an appending mode go on at the new end).
  zelqo::Status<std::error_code> truncate(std::uint64_t size);
  // Moves the position the next write lands at (Truncate mode), for a writer that goes back to
  // fill in a size it only knows at the end.
  zelqo::Status<std::error_code> seek(std::uint64_t offset);

 private:
  explicit OutputFile(std::intptr_t handle) : OpenFile(handle) {}
};

}  // namespace zelqo_desktop_lib::platform

#include "platform/durable_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

namespace zelqo_desktop_lib::platform {

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

mode_t mode_of(FileAccess access) { return access == FileAccess::OwnerOnly ? 0600 : 0644; }

// Writes everything; a short write goes on where it stopped. 0 on success, else the error number.
int write_all_fd(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

zelqo::Status<std::error_code> sync_path(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return zelqo::err(last_error());
  const bool synced = ::fsync(fd) == 0;
  const auto code = last_error();
  ::close(fd);
  if (!synced) return zelqo::err(code);
  return zelqo::ok_unit();
}

FileError failure(FileStep step, int e) { return FileError{step, std::error_code(e, std::generic_category())}; }

// Opens with the access's mode, also on a regular file that was there (open's mode only applies
// to a new one, and then only as the umask lets it); a device is left as it is. The descriptor,
// or -1 with errno set.
int open_with_access(const std::filesystem::path& path, int flags, FileAccess access) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode_of(access));
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 ||
      (S_ISREG(st.st_mode) && (st.st_mode & 07777) != mode_of(access) && ::fchmod(fd, mode_of(access)) != 0)) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

zelqo::Status<FileError> write_file_atomically(const std::filesystem::path& target,
                                               const std::filesystem::path& temporary, std::string_view bytes,
                                               const AtomicWrite& how) {
  const int fd = open_with_access(temporary, O_WRONLY | O_CREAT | O_TRUNC, how.access);
  if (fd < 0) return zelqo::err(failure(FileStep::Create, errno));
  auto give_up = [&](FileStep step, int e) {
    if (how.remove_temporary_on_failure) ::unlink(temporary.c_str());
    return zelqo::err(failure(step, e));
  };
  if (int e = write_all_fd(fd, bytes)) {
    ::close(fd);
    return give_up(FileStep::Write, e);
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return give_up(FileStep::Flush, e);
  }
  if (::close(fd) != 0) return give_up(FileStep::Flush, errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return give_up(FileStep::Rename, errno);
  const auto folder = target.parent_path();
  (void)sync_folder(folder.empty() ? std::filesystem::path(".") : folder);
  return zelqo::ok_unit();
}

zelqo::Status<FileError> write_whole_file(const std::filesystem::path& path, std::string_view bytes, CreateMode mode,
                                          bool remove_partial, FileAccess access) {
  const int create = mode == CreateMode::Exclusive ? (O_CREAT | O_EXCL) : (O_CREAT | O_TRUNC);
  const int fd = open_with_access(path, O_WRONLY | create, access);
  if (fd < 0) return zelqo::err(failure(FileStep::Create, errno));
  std::optional<FileError> failed;
  if (int e = write_all_fd(fd, bytes)) failed = failure(FileStep::Write, e);
  if (!failed && ::fsync(fd) != 0) failed = failure(FileStep::Flush, errno);
  if (::close(fd) != 0 && !failed) failed = failure(FileStep::Flush, errno);
  if (!failed) return zelqo::ok_unit();
  if (remove_partial) ::unlink(path.c_str());
  return zelqo::err(*failed);
}

zelqo::Status<std::error_code> create_private_folders(const std::filesystem::path& path) {
  // From the folder up to the first one that is there, then made top down.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path p = path.has_filename() ? path : path.parent_path();
  for (; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return zelqo::err(std::make_error_code(std::errc::not_a_directory));
      break;
    }
    if (errno != ENOENT) return zelqo::err(last_error());
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return zelqo::err(last_error());
  return zelqo::ok_unit();
}

zelqo::Status<std::error_code> make_private_folder(const std::filesystem::path& path) {
  if (auto made = create_private_folders(path); !made) return made;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return zelqo::err(last_error());
  if (!S_ISDIR(st.st_mode)) return zelqo::err(std::make_error_code(std::errc::not_a_directory));
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), st.st_mode & 07700) != 0) return zelqo::err(last_error());
  return zelqo::ok_unit();
}

zelqo::Status<std::error_code> sync_file(const std::filesystem::path& path) { return sync_path(path, O_WRONLY); }

zelqo::Status<std::error_code> sync_folder(const std::filesystem::path& path) {
  return sync_path(path, O_RDONLY | O_DIRECTORY);
}

zelqo::Result<std::string, std::error_code> read_file(const std::filesystem::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return zelqo::err(last_error());
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const auto code = last_error();
      ::close(fd);
      return zelqo::err(code);
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > limit - text.size()) {
      ::close(fd);
      return zelqo::err(std::make_error_code(std::errc::file_too_large));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

zelqo::Status<std::error_code> check_readable_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return zelqo::err(last_error());
  struct stat st {};
  std::error_code code;
  if (::fstat(fd, &st) != 0)
    code = last_error();
  else if (S_ISDIR(st.st_mode))
    code = std::make_error_code(std::errc::is_a_directory);
  ::close(fd);
  if (code) return zelqo::err(code);
  return zelqo::ok_unit();
}

zelqo::Result<OutputFile, std::error_code> OutputFile::create(const std::filesystem::path& path, Mode mode,
                                                              FileAccess access) {
  int flags = O_WRONLY | O_CREAT;
  if (mode != Mode::Extend) flags |= O_TRUNC;
  if (mode != Mode::Truncate) flags |= O_APPEND;
  const int fd = open_with_access(path, flags, access);
  if (fd < 0) return zelqo::err(last_error());
  return OutputFile(fd);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

OutputFile::~OutputFile() { (void)close(); }

zelqo::Status<std::error_code> OutputFile::write_all(std::string_view bytes) {
  if (handle_ < 0) return zelqo::err(std::make_error_code(std::errc::bad_file_descriptor));
  if (int e = write_all_fd(static_cast<int>(handle_), bytes))
    return zelqo::err(std::error_code(e, std::generic_category()));
  return zelqo::ok_unit();
}

zelqo::Status<std::error_code> OutputFile::sync() {
  if (handle_ < 0) return zelqo::err(std::make_error_code(std::errc::bad_file_descriptor));
  if (::fsync(static_cast<int>(handle_)) != 0) return zelqo::err(last_error());
  return zelqo::ok_unit();
}

zelqo::Status<std::error_code> OutputFile::truncate(std::uint64_t size) {
  if (handle_ < 0) return zelqo::err(std::make_error_code(std::errc::bad_file_descriptor));
  int r;
  do {
    r = ::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size));
  } while (r != 0 && errno == EINTR);
  if (r != 0) return zelqo::err(last_error());
  return zelqo::ok_unit();
}

zelqo::Status<std::error_code> OutputFile::seek(std::uint64_t offset) {
  if (handle_ < 0) return zelqo::err(std::make_error_code(std::errc::bad_file_descriptor));
  if (::lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) < 0) return zelqo::err(last_error());
  return zelqo::ok_unit();
}

zelqo::Status<std::error_code> OutputFile::close() {
  if (handle_ < 0) return zelqo::ok_unit();
  const int fd = static_cast<int>(handle_);
  handle_ = -1;
  if (::close(fd) != 0) return zelqo::err(last_error());
  return zelqo::ok_unit();
}

namespace {

// What a replace writes over: the file a link names, else the path itself (a link that names
// nothing is replaced itself).
std::filesystem::path replaced_path(const std::filesystem::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
  char* real = ::realpath(target.c_str(), nullptr);
  if (!real) return target;
  std::filesystem::path resolved(real);
  std::free(real);
  return resolved;
}

struct Temporary {
  int fd;
  std::filesystem::path path;
};

// A new file beside `target`, under a random name no other file has; hidden, and short enough
// for a target of any name length.
zelqo::Result<Temporary, int> create_temporary_beside(const std::filesystem::path& target, mode_t mode) {
  const std::string name = target.filename().string();
  const std::string stem = "." + name.substr(0, std::min<std::size_t>(name.size(), 200)) + ".";
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return zelqo::err(errno);
    std::string hex;
    for (unsigned char b : random) {
      hex.push_back("0123456789abcdef"[b >> 4]);
      hex.push_back("0123456789abcdef"[b & 15]);
    }
    const auto path = target.parent_path() / (stem + hex + ".tmp");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return Temporary{fd, path};
    if (errno != EEXIST) return zelqo::err(errno);
  }
  return zelqo::err(EEXIST);
}

}  // namespace

zelqo::Status<FileError> replace_file(const std::filesystem::path& requested, std::string_view bytes,
                                      FileAccess access) {
  const auto target = replaced_path(requested);
  // The file that is there must be one this call could have written in place.
  std::optional<struct stat> old;
  if (struct stat st {}; ::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return zelqo::err(failure(FileStep::Create, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return zelqo::err(failure(FileStep::Create, errno));
    ::close(fd);
    old = st;
  } else if (errno != ENOENT) {
    return zelqo::err(failure(FileStep::Create, errno));
  }
  auto created = create_temporary_beside(target, mode_of(access));
  if (!created) return zelqo::err(failure(FileStep::Create, created.error()));
  int fd = created->fd;
  const std::filesystem::path temporary = created->path;
  auto give_up = [&](FileStep step, int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return zelqo::err(failure(step, e));
  };
  // The replacement keeps the permissions (and, where allowed, the owners) of the file it replaces.
  if (old) {
    if (::fchmod(fd, old->st_mode & 07777) != 0) return give_up(FileStep::Create, errno);
    // Only some may hand a file to other owners; the permissions are what keeps it private.
    const int owned = ::fchown(fd, old->st_uid, old->st_gid);
    (void)owned;
  }
  if (int e = write_all_fd(fd, bytes)) return give_up(FileStep::Write, e);
  if (::fsync(fd) != 0) return give_up(FileStep::Flush, errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return give_up(FileStep::Flush, errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return give_up(FileStep::Rename, errno);
  const auto folder = target.parent_path();
  (void)sync_folder(folder.empty() ? std::filesystem::path(".") : folder);
  return zelqo::ok_unit();
}

zelqo::Result<RegularFile, std::error_code> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
  // Not blocking on a pipe's missing writer: a file that is no regular file is refused anyway.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return zelqo::err(last_error());
  auto give_up = [fd](std::error_code code) {
    ::close(fd);
    return zelqo::err(code);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return give_up(last_error());
  if (!S_ISREG(st.st_mode)) return give_up(std::make_error_code(std::errc::invalid_argument));
  if (static_cast<std::uint64_t>(st.st_size) > limit) return give_up(std::make_error_code(std::errc::file_too_large));
  // One byte past the limit tells a file that grew since it was opened; room for one byte past
  // its size finds the end of a file that did not in one buffer.
  const std::size_t most = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  std::string bytes(std::min(most, static_cast<std::size_t>(st.st_size) + 1), '\0');
  std::size_t done = 0;
  for (;;) {
    if (done == bytes.size()) {
      if (done == most) break;
      bytes.resize(std::min(most, std::max<std::size_t>(done * 2, done + 65536)));
    }
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(last_error());
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (done > limit) return zelqo::err(std::make_error_code(std::errc::file_too_large));
  bytes.resize(done);
  return RegularFile{static_cast<std::uint64_t>(st.st_size), std::move(bytes)};
}

}  // namespace zelqo_desktop_lib::platform

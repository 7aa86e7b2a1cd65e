#include "platform/durable_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "descriptors.h"

namespace zelqo_desktop_lib::platform {

namespace fs = std::filesystem;
using linux_files::last_error;
using linux_files::write_all_fd;

namespace {

mode_t mode_of(FileAccess access) { return access == FileAccess::OwnerOnly ? 0600 : 0644; }

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

zelqo::Status<std::error_code> sync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return zelqo::err(last_error());
  const bool synced = ::fsync(fd) == 0;
  const auto code = last_error();
  ::close(fd);
  if (!synced) return zelqo::err(code);
  return zelqo::ok_unit();
}

void sync_folder_of(const fs::path& file) {
  const auto folder = file.parent_path();
  (void)sync_folder(folder.empty() ? fs::path(".") : folder);
}

FileError failure(FileStep step, int e) { return FileError{step, std::error_code(e, std::generic_category())}; }

// A descriptor closed with its scope unless taken.
struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    const int e = errno;
    if (fd >= 0) ::close(fd);
    errno = e;
  }
  int take() { return std::exchange(fd, -1); }
};

enum class Kind { Any, RegularOnly };

// Opens with the access's mode, also on a regular file that was there (open's mode only applies
// to a new one, and then only as the umask lets it); a device is left as it is, or refused with
// Kind::RegularOnly (std::errc::invalid_argument). The descriptor, or -1 with errno set.
int open_with_access(const fs::path& path, int flags, FileAccess access, Kind kind = Kind::Any) {
  Descriptor fd(::open(path.c_str(), flags | O_CLOEXEC, mode_of(access)));
  if (fd.fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    if (kind == Kind::Any) return fd.take();
    errno = EINVAL;
    return -1;
  }
  if ((st.st_mode & 07777) != mode_of(access) && ::fchmod(fd.fd, mode_of(access)) != 0) return -1;
  return fd.take();
}

// Writes all of `bytes`, flushes them to disk and closes the file; the first failure.
std::optional<FileError> write_and_close(int fd, std::string_view bytes) {
  std::optional<FileError> failed;
  if (int e = write_all_fd(fd, bytes)) failed = failure(FileStep::Write, e);
  if (!failed && ::fsync(fd) != 0) failed = failure(FileStep::Flush, errno);
  if (::close(fd) != 0 && !failed) failed = failure(FileStep::Flush, errno);
  return failed;
}

constexpr int kCreateNew = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;

struct Temporary {
  int fd;
  fs::path path;
};

// The start of a temporary file's name for a file of `name`: hidden, and short enough for a
// target of any name length; a cut falls between two characters, never inside one.
std::string temporary_stem(const std::string& name) {
  std::size_t cut = std::min<std::size_t>(name.size(), 200);
  while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80) --cut;
  return "." + name.substr(0, cut) + ".";
}

// A new file beside `target`, under a random name no other file has.
zelqo::Result<Temporary, int> create_temporary_beside(const fs::path& target, FileAccess access) {
  const std::string stem = temporary_stem(target.filename().string());
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return zelqo::err(errno);
    std::string hex;
    for (unsigned char b : random) {
      hex.push_back("0123456789abcdef"[b >> 4]);
      hex.push_back("0123456789abcdef"[b & 15]);
    }
    const auto path = target.parent_path() / (stem + hex + ".tmp");
    const int fd = open_with_access(path, kCreateNew, access);
    if (fd >= 0) return Temporary{fd, path};
    if (errno != EEXIST) return zelqo::err(errno);
  }
  return zelqo::err(EEXIST);
}

// The temporary file at the fixed path, made new: what stands there goes first (a link itself).
zelqo::Result<Temporary, int> create_temporary_at(const fs::path& path, FileAccess access) {
  // Whatever cannot be removed (a folder) stays, the exclusive create refuses it, and the
  // removal's reason is the one told.
  const int removal = ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
  const int fd = open_with_access(path, kCreateNew, access);
  if (fd < 0) return zelqo::err(errno == EEXIST && removal != 0 ? removal : errno);
  return Temporary{fd, path};
}

// Fills the temporary file, renames it over `target` and flushes the folder. A failed step
// removes the temporary file unless it is to be kept.
zelqo::Status<FileError> put_in_place(const Temporary& temporary, const fs::path& target, std::string_view bytes,
                                      bool keep_on_failure) {
  auto failed = write_and_close(temporary.fd, bytes);
  if (!failed && ::rename(temporary.path.c_str(), target.c_str()) != 0) failed = failure(FileStep::Rename, errno);
  if (failed) {
    if (!keep_on_failure) ::unlink(temporary.path.c_str());
    return zelqo::err(*failed);
  }
  sync_folder_of(target);
  return zelqo::ok_unit();
}

// The path with its links followed as the kernel's rule for shared folders follows them
// (fs.protected_symlinks), which cannot be counted on to be on: a link in a sticky folder that
// others may write is followed only when it is this user's own or the folder owner's; another
// one is refused with EACCES. A link that names nothing (a missing part on its way) is replaced
// itself, as the path's last link. Every part of the answer is a real folder or file, or missing.
zelqo::Result<fs::path, int> follow_links_as_allowed(const fs::path& requested) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(requested, ec);
  if (ec) return zelqo::err(ec.value());
  const fs::path relative = absolute.relative_path();
  std::deque<fs::path> todo(relative.begin(), relative.end());
  fs::path done = absolute.root_path();
  std::optional<fs::path> last_link;
  int links = 0;
  while (!todo.empty()) {
    const fs::path part = todo.front();
    todo.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      done = done.parent_path();
      continue;
    }
    fs::path next = done / part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return zelqo::err(errno);
      if (last_link) return *last_link;
      for (const auto& rest : todo) next /= rest;
      return next;
    }
    if (!S_ISLNK(st.st_mode)) {
      done = std::move(next);
      continue;
    }
    if (++links > 40) return zelqo::err(ELOOP);
    struct stat folder {};
    if (::stat(done.c_str(), &folder) != 0) return zelqo::err(errno);
    const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    if (shared && st.st_uid != ::geteuid() && st.st_uid != folder.st_uid) return zelqo::err(EACCES);
    std::vector<char> text(PATH_MAX + 1);
    const ssize_t n = ::readlink(next.c_str(), text.data(), text.size());
    if (n < 0) return zelqo::err(errno);
    if (static_cast<std::size_t>(n) >= text.size()) return zelqo::err(ENAMETOOLONG);
    const fs::path named(std::string(text.data(), static_cast<std::size_t>(n)));
    if (todo.empty() && !last_link) last_link = next;
    const fs::path named_parts = named.relative_path();
    todo.insert(todo.begin(), named_parts.begin(), named_parts.end());
    if (named.is_absolute()) done = named.root_path();
  }
  return done;
}

// Writes `bytes` over the open file from its start and cuts what is left of the old content.
zelqo::Status<FileError> write_in_place(int fd, std::string_view bytes) {
  if (int e = write_all_fd(fd, bytes)) return zelqo::err(failure(FileStep::Write, e));
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return zelqo::err(failure(FileStep::Write, errno));
  if (::fsync(fd) != 0) return zelqo::err(failure(FileStep::Flush, errno));
  return zelqo::ok_unit();
}

zelqo::Status<FileError> replace_chosen_file(const fs::path& requested, std::string_view bytes,
                                             const Replacement& how) {
  auto followed = follow_links_as_allowed(requested);
  if (!followed) return zelqo::err(failure(FileStep::Create, followed.error()));
  const fs::path& target = *followed;
  // The file that is there must be one this call could write in place; it stays open for that.
  struct stat old {};
  Descriptor existing;
  if (::lstat(target.c_str(), &old) == 0) {
    if (S_ISDIR(old.st_mode)) return zelqo::err(failure(FileStep::Create, EISDIR));
    if (S_ISREG(old.st_mode)) {
      existing.fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
      if (existing.fd < 0) return zelqo::err(failure(FileStep::Create, errno));
      if (::fstat(existing.fd, &old) != 0) return zelqo::err(failure(FileStep::Create, errno));
    }
    // A link left here names nothing and is replaced itself.
    if (!S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) return zelqo::err(failure(FileStep::Create, EINVAL));
  } else if (errno != ENOENT) {
    return zelqo::err(failure(FileStep::Create, errno));
  }
  auto created = create_temporary_beside(target, how.access);
  if (!created) {
    // A folder the person may not add to (another's), with a file in it they may write.
    const bool folder_refused = created.error() == EACCES || created.error() == EPERM;
    if (existing.fd >= 0 && folder_refused) return write_in_place(existing.fd, bytes);
    return zelqo::err(failure(FileStep::Create, created.error()));
  }
  if (existing.fd >= 0) {
    // The replacement keeps the old file's owners, then its permissions (a change of owner clears
    // the set-id bits). Only some may give a file to other owners: where this one may not, the
    // file is written in place, so that a file shared through its group stays shared.
    if (::fchown(created->fd, old.st_uid, old.st_gid) != 0 || ::fchmod(created->fd, old.st_mode & 07777) != 0) {
      ::close(created->fd);
      ::unlink(created->path.c_str());
      return write_in_place(existing.fd, bytes);
    }
  }
  return put_in_place(*created, target, bytes, false);
}

}  // namespace

zelqo::Status<FileError> replace_file(const fs::path& target, std::string_view bytes, const Replacement& how) {
  if (how.chosen) return replace_chosen_file(target, bytes, how);
  auto created = how.temporary.empty() ? create_temporary_beside(target, how.access)
                                       : create_temporary_at(how.temporary, how.access);
  if (!created) return zelqo::err(failure(FileStep::Create, created.error()));
  return put_in_place(*created, target, bytes, !how.temporary.empty() && how.keep_failed_temporary);
}

zelqo::Status<FileError> write_whole_file(const fs::path& path, std::string_view bytes, CreateMode mode,
                                          bool remove_partial, FileAccess access) {
  const int create = mode == CreateMode::Exclusive ? (O_CREAT | O_EXCL) : (O_CREAT | O_TRUNC);
  const int fd = open_with_access(path, O_WRONLY | O_NOFOLLOW | create, access);
  if (fd < 0) return zelqo::err(failure(FileStep::Create, errno));
  auto failed = write_and_close(fd, bytes);
  if (!failed) return zelqo::ok_unit();
  if (remove_partial) ::unlink(path.c_str());
  return zelqo::err(*failed);
}

zelqo::Status<std::error_code> create_private_folders(const fs::path& path) {
  // From the folder up to the first one that is there, then made top down.
  std::vector<fs::path> missing;
  fs::path p = path.has_filename() ? path : path.parent_path();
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

namespace {

// What check_own_folder finds: `found` is false when nothing is there; otherwise `st` describes
// the folder (a link's target).
zelqo::Status<> inspect_own_folder(const fs::path& path, struct stat& st, bool& found) {
  found = false;
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) {
    if (errno == ENOENT) return zelqo::ok_unit();
    return zelqo::err(errno_text("cannot inspect " + path.string()));
  }
  // Another account's folder, or its link, could be read or changed by it, or lead anywhere.
  if (link.st_uid != ::geteuid()) return zelqo::err(path.string() + " belongs to another user");
  st = link;
  if (S_ISLNK(link.st_mode) && ::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return zelqo::err(path.string() + " is not a folder");
    return zelqo::err(errno_text("cannot inspect " + path.string()));
  }
  if (st.st_uid != ::geteuid()) return zelqo::err(path.string() + " belongs to another user");
  if (!S_ISDIR(st.st_mode)) return zelqo::err(path.string() + " is not a folder");
  found = true;
  return zelqo::ok_unit();
}

}  // namespace

zelqo::Status<> check_own_folder(const fs::path& path) {
  struct stat st {};
  bool found = false;
  return inspect_own_folder(path, st, found);
}

zelqo::Status<> make_private_folder(const fs::path& path) {
  struct stat st {};
  bool found = false;
  if (auto own = inspect_own_folder(path, st, found); !own) return own;
  if (!found) {
    if (auto made = create_private_folders(path); !made)
      return zelqo::err("cannot create " + path.string() + ": " + made.error().message());
    // Also one that another account made meanwhile.
    if (auto own = inspect_own_folder(path, st, found); !own) return own;
    if (!found) return zelqo::err("cannot create " + path.string() + ": " + std::make_error_code(std::errc::no_such_file_or_directory).message());
  }
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), st.st_mode & 07700) != 0)
    return zelqo::err(errno_text("cannot close " + path.string() + " to others"));
  return zelqo::ok_unit();
}

zelqo::Status<std::error_code> sync_file(const fs::path& path) { return sync_path(path, O_WRONLY); }

zelqo::Status<std::error_code> sync_folder(const fs::path& path) { return sync_path(path, O_RDONLY | O_DIRECTORY); }

zelqo::Status<std::error_code> check_readable_file(const fs::path& path) {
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

zelqo::Result<OutputFile, std::error_code> OutputFile::create(const fs::path& path, Mode mode, FileAccess access) {
  // Never through a link, never waiting on a pipe (whose open for writing waits for a reader).
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  if (mode != Mode::KeepAndAppend) flags |= O_TRUNC;
  if (mode != Mode::Truncate) flags |= O_APPEND;
  const int fd = open_with_access(path, flags, access, Kind::RegularOnly);
  if (fd < 0) return zelqo::err(last_error());
  return OutputFile(fd);
}

zelqo::Status<std::error_code> OutputFile::truncate(std::uint64_t size) {
  if (!is_open()) return zelqo::err(std::make_error_code(std::errc::bad_file_descriptor));
  int r;
  do {
    r = ::ftruncate(static_cast<int>(handle()), static_cast<off_t>(size));
  } while (r != 0 && errno == EINTR);
  if (r != 0) return zelqo::err(last_error());
  return zelqo::ok_unit();
}

zelqo::Status<std::error_code> OutputFile::seek(std::uint64_t offset) {
  if (!is_open()) return zelqo::err(std::make_error_code(std::errc::bad_file_descriptor));
  if (::lseek(static_cast<int>(handle()), static_cast<off_t>(offset), SEEK_SET) < 0) return zelqo::err(last_error());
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

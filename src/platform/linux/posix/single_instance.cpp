/*
 * Keeps one running instance per key. claim_instance holds a .lock file beside the socket, then
 * does one of two things: if a listener answers, it hands the launch message over and waits for a
 * one-byte answer; otherwise it binds the socket itself and returns a SocketListener.
 * instance_address builds that socket path from the runtime or state folder and an FNV-1a hash of
 * the key. The listener's single thread polls the socket and an eventfd, reads each same-user
 * connection to end of file up to max_bytes, and answers "1" when the callback accepts the
 * message. Its destructor wakes and joins that thread, then removes the socket file only if it is
 * still the one bound.
 */
#include "platform/single_instance.h"

#include "platform/app_paths.h"
#include "platform/durable_files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace zelqo_desktop_lib::platform {

namespace fs = std::filesystem;
using zelqo::err;
using zelqo::ok_unit;
using zelqo::Result;
using zelqo::Status;

namespace {

// A file descriptor closed with its owner.
class Fd {
 public:
  // Holds -1 when empty; reset and the destructor close only non-negative descriptors, so a
  // released or moved-from Fd closes nothing.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // With this move constructor declared and copy assignment deleted, an Fd can be moved out of a
  // function but never assigned.
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  int get() const { return fd_; }
  // Gives up ownership without closing; claim_instance uses it to pass the bound socket to
  // SocketListener, which closes it itself.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Reads errno when called, so it must come before anything that could change errno; claim_instance
// restores bind's errno for this.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// A peer that does not answer within this time is dropped (either side).
constexpr int kIoTimeoutSeconds = 10;

// Failed setsockopt calls are ignored, and the socket then blocks without a limit.
void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Compares the peer uid the kernel recorded at connect with our effective uid; a failed query
// counts as another user.
bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// sun_path must also hold the terminating NUL: with Linux's 108 bytes, a 107-byte path fits and a
// 108-byte one is refused.
bool make_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; partial sends loop on the
// rest, and zero or any other error gives false.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Connects to a running instance; an invalid fd when none listens there.
Fd connect_to(const fs::path& path) {
  sockaddr_un addr;
  if (!make_address(path, addr)) return Fd();
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Fd();
  // ENOENT or ECONNREFUSED from a socket file left by an ended instance both give an invalid Fd;
  // the local Fd closes the socket.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fd();
  return fd;
}

// 64-bit FNV-1a with its standard offset basis and prime, used only to turn the key into a
// fixed-width file name.
std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Owns the listening descriptor it is given and an eventfd used only to wake its thread for
// shutdown.
class SocketListener final : public InstanceListener {
 public:
  SocketListener(fs::path path, int listen_fd, std::size_t max_bytes);
  ~SocketListener() override;

  void serve(std::function<bool(std::string)> take) override;
  const fs::path& address() const override { return path_; }

 private:
  void loop(const std::function<bool(std::string)>& take);
  void take(int fd, const std::function<bool(std::string)>& take);

  fs::path path_;
  int listen_fd_ = -1;
  // Set by the constructor; stays -1 if eventfd failed, and then serve starts no thread.
  int wake_fd_ = -1;
  std::size_t max_bytes_;
  std::uint64_t file_dev_ = 0, file_ino_ = 0;  // the socket file this instance bound
  std::thread thread_;
  // Set by the first serve call so a second call starts no second thread.
  std::atomic<bool> serving_{false};
};

}  // namespace

Result<fs::path> instance_address(std::string_view identifier, std::string_view key) {
  fs::path base;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset, empty or relative XDG_RUNTIME_DIR is ignored.
  if (runtime && *runtime && fs::path(runtime).is_absolute()) {
    base = fs::path(runtime) / std::string(identifier);
  } else {
    // A folder in the person's own home: in a shared one (/tmp) another account could take the
    // name first and leave the program without its channel.
    base = app_state_folder(identifier);
  }
  // "instance-" (9) + 16 hex digits + ".sock" (5) is 30 characters, which fits in 40 with the NUL.
  char name[40];
  std::snprintf(name, sizeof name, "instance-%016llx.sock",
                static_cast<unsigned long long>(fnv1a(key)));
  fs::path p = base / name;
  // The length is checked here so that a folder that is too deep is reported before any claim.
  sockaddr_un probe;
  if (!make_address(p, probe)) return err("the socket path is too long: " + p.string());
  return p;
}

SocketListener::SocketListener(fs::path path, int listen_fd, std::size_t max_bytes)
    : path_(std::move(path)), listen_fd_(listen_fd), max_bytes_(max_bytes) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Records the bound file's identity so the destructor can tell it from a successor's file at the
  // same path; if stat fails, both stay 0 and the file is never removed.
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    file_dev_ = st.st_dev;
    file_ino_ = st.st_ino;
  }
}

SocketListener::~SocketListener() {
  // Writing to the eventfd makes loop's poll return with fds[1] ready, which ends the thread
  // before join.
  if (wake_fd_ >= 0) {
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  // Joined before listen_fd_ is closed, so the thread never polls a closed descriptor.
  if (thread_.joinable()) thread_.join();
  // Remove the socket only while it is still ours (a successor may have replaced it).
  struct stat on_disk {};
  if (file_ino_ != 0 && ::stat(path_.c_str(), &on_disk) == 0 && on_disk.st_dev == file_dev_ &&
      on_disk.st_ino == file_ino_)
    ::unlink(path_.c_str());
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void SocketListener::serve(std::function<bool(std::string)> take) {
  // exchange lets only the first call proceed; without an eventfd no thread starts, because the
  // destructor could not wake it.
  if (serving_.exchange(true) || wake_fd_ < 0) return;
  // The lambda captures this, and the destructor's join keeps the object alive until the thread
  // ends.
  thread_ = std::thread([this, take = std::move(take)] { loop(take); });
}

void SocketListener::loop(const std::function<bool(std::string)>& fn) {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // No timeout: only a connection or the wake eventfd ends the wait.
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the eventfd, an error included, ends the loop ahead of pending connections.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    // Connections are served one at a time on this thread, with each read or write bounded by
    // kIoTimeoutSeconds.
    Fd conn(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) continue;
    take(conn.get(), fn);
  }
}

// Reads until the client shuts down its writing side, as claim_instance does after sending; the
// answer "1" goes out only when fn accepts.
void SocketListener::take(int fd, const std::function<bool(std::string)>& fn) {
  // Another user's connection is closed unread when the caller's Fd goes out of scope.
  if (!peer_is_us(fd)) return;
  set_timeouts(fd, kIoTimeoutSeconds);
  std::string msg;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // timed out or broken: dropped
    if (n == 0) break;
    msg.append(buf, static_cast<std::size_t>(n));
    // With max_bytes_ 10000, the third 4096-byte read reaches 12288 and drops the message, so at
    // most one buffer past the limit is held.
    if (msg.size() > max_bytes_) return;
  }
  // A refused message gets no answer, and the sender reports that its launch was not taken.
  if (!fn(std::move(msg))) return;
  (void)write_all(fd, "1");
}

// Returns a null listener when a running instance took the message, a listener when this process
// became the instance, or an error.
Result<std::unique_ptr<InstanceListener>> claim_instance(const fs::path& socket, std::string_view message,
                                                         std::size_t max_bytes) {
  // Our own folder, closed to others; another user's is refused.
  if (auto r = make_private_folder(socket.parent_path()); !r.ok()) return err(r.error());

  // One claim at a time: two launches at once must not both become the running instance.
  const fs::path lock_path = fs::path(socket).replace_extension(".lock");
  // O_NOFOLLOW refuses a symbolic link placed at the lock path.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return err(errno_text("cannot open " + lock_path.string()));
  // Blocks until any other claimer releases the lock; EINTR retries.
  while (::flock(lock.get(), LOCK_EX) != 0)
    if (errno != EINTR) return err(errno_text("cannot lock " + lock_path.string()));

  // The lock is held through the probe and, when nobody answers, until the socket is listening, so
  // a concurrent launch finds either nothing or a working listener.
  if (Fd peer = connect_to(socket); peer.get() >= 0) {
    // The lock only decides who listens, so it is dropped before talking to the running instance.
    lock.reset();
    if (!peer_is_us(peer.get())) return err(std::string("the running instance belongs to another user"));
    const std::string_view msg = message;
    if (msg.size() > max_bytes) return err(std::string("the argument list is too long to hand over"));
    set_timeouts(peer.get(), kIoTimeoutSeconds);
    // Shutting down the write side is the end-of-message mark that the listener sees as recv
    // returning 0.
    if (!write_all(peer.get(), msg) || ::shutdown(peer.get(), SHUT_WR) != 0)
      return err(errno_text("cannot hand the launch over"));
    char ack = 0;
    ssize_t n;
    // Anything but exactly one byte counts as failure, whether a timeout, a closed connection or
    // an error.
    do n = ::recv(peer.get(), &ack, 1, 0);
    while (n < 0 && errno == EINTR);
    if (n != 1) return err(std::string("the running instance did not take the launch"));
    return std::unique_ptr<InstanceListener>();
  }

  // Nobody listens: a socket left by an instance that ended is replaced.
  if (::unlink(socket.c_str()) != 0 && errno != ENOENT) return err(errno_text("cannot remove " + socket.string()));
  sockaddr_un addr;
  if (!make_address(socket, addr)) return err("the socket path is too long: " + socket.string());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return err(errno_text("cannot create a socket"));
  // umask 077 makes bind create the socket file owner-only; bind's errno is saved so the error
  // text still reports it after the mask is restored.
  const mode_t old_mask = ::umask(077);
  const int bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) {
    errno = bind_errno;
    return err(errno_text("cannot bind " + socket.string()));
  }
  (void)::chmod(socket.c_str(), 0600);
  // Up to 16 pending launches can queue while the listener handles one.
  if (::listen(fd.get(), 16) != 0) return err(errno_text("cannot listen on " + socket.string()));
  return std::unique_ptr<InstanceListener>(std::make_unique<SocketListener>(socket, fd.release(), max_bytes));
}

}  // namespace zelqo_desktop_lib::platform

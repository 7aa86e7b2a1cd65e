// The single-instance socket: a later launch reaches the running instance; only our own user
// gets through, and a message has a bound.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "framework/single_instance.h"
#include "support/temp_dir.h"

namespace si = zelqo::single_instance;
using zelqo::test::TempDir;

namespace {

// Gathers the launches that serve hands over; got() returns a copy under the lock, so callers can
// index it without holding the mutex.
class Collector {
 public:
  // The callback captures this, so the Collector must stay alive while the instance may call it.
  std::function<void(si::Launch)> fn() {
    return [this](si::Launch l) {
      std::lock_guard lock(mu_);
      got_.push_back(std::move(l));
      cv_.notify_all();
    };
  }
  std::vector<si::Launch> got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<si::Launch> got_;
};

// Connects, sends the bytes, and tells whether the instance acknowledged them.
bool send_raw(const std::filesystem::path& path, const std::string& bytes) {
  // Returns false when nothing listens; otherwise sends every byte, closes the writing side and
  // counts a single reply byte as the acknowledgement.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return false;
  }
  std::size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a peer that has already closed into an error return instead of a SIGPIPE
    // that would end the test process.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char c = 0;
  // A closed connection yields 0 and an error yields -1; both count as not acknowledged.
  ssize_t n = ::recv(fd, &c, 1, 0);
  ::close(fd);
  return n == 1;
}

class SingleInstance : public ::testing::Test {
 protected:
  // Pointing XDG_RUNTIME_DIR at the temporary folder places the socket under
  // tmp_/ai.hollarn.desktop, as the profiles test checks.
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", tmp_.path().c_str(), 1);
    auto p = si::socket_path("ai.hollarn.desktop", tmp_ / "data");
    ASSERT_TRUE(p.ok()) << p.error();
    path_ = p.value();
  }
  TempDir tmp_;
  std::filesystem::path path_;
};

TEST_F(SingleInstance, ALaterLaunchHandsItsArgumentsToTheRunningInstance) {
  // A value that holds an instance means this process now owns the socket; a false value means the
  // launch was handed over.
  auto first = si::claim(path_, {{"zelqo"}, "/"});
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first.value());
  Collector c;
  first.value()->serve(c.fn());

  // A non-ASCII character and an empty argument must arrive unchanged, together with the working
  // folder.
  si::Launch later{{"/opt/zelqo", "hollarn://auth/callback?code=é&x=1", ""}, "/home/someone"};
  auto second = si::claim(path_, later);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(second.value()) << "the later launch must not become an instance";
  auto got = c.got();
  ASSERT_EQ(got.size(), 1u) << "handed over before claim returns";
  EXPECT_EQ(got[0].args, later.args);
  EXPECT_EQ(got[0].cwd, later.cwd);

  struct stat dir {}, sock {};
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &dir), 0);
  ASSERT_EQ(::stat(path_.c_str(), &sock), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  EXPECT_EQ(sock.st_mode & 0777, 0600u);
}

// The later claim can start before serve is called; it must still end as a hand-over, which the
// join after serve checks.
TEST_F(SingleInstance, LaunchesWaitUntilTheInstanceServes) {
  auto first = si::claim(path_, {{"zelqo"}, "/"});
  ASSERT_TRUE(first.ok() && first.value());
  std::thread later([&] {
    auto r = si::claim(path_, {{"zelqo", "hollarn://x"}, "/"});
    EXPECT_TRUE(r.ok() && !r.value());
  });
  Collector c;
  first.value()->serve(c.fn());
  later.join();
  ASSERT_EQ(c.got().size(), 1u);
  EXPECT_EQ(c.got()[0].args[1], "hollarn://x");
}

// Leaving the scope destroys the instance, which removes its socket file.
TEST_F(SingleInstance, AnInstanceThatEndedLeavesTheWayFree) {
  {
    auto first = si::claim(path_, {{"zelqo"}, "/"});
    ASSERT_TRUE(first.ok() && first.value());
  }
  EXPECT_FALSE(std::filesystem::exists(path_)) << "the socket is removed with its instance";
  // A socket left behind by a process that died.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path_.c_str());
  // bind creates the socket file and close leaves it behind with no listener, as after a crash.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  auto next = si::claim(path_, {{"zelqo"}, "/"});
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_TRUE(next.value()) << "a dead socket does not take launches";
}

TEST_F(SingleInstance, OtherProfilesAndTheFallbackFolderHaveTheirOwnSocket) {
  auto other = si::socket_path("ai.hollarn.desktop", tmp_ / "other-data");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other.value(), path_);
  EXPECT_EQ(path_.parent_path(), tmp_ / "ai.hollarn.desktop");

  // Without a runtime folder: the program's state folder in the person's own home.
  unsetenv("XDG_RUNTIME_DIR");
  setenv("XDG_STATE_HOME", (tmp_ / "state").c_str(), 1);
  auto fallback = si::socket_path("ai.hollarn.desktop", tmp_ / "data");
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback.value().parent_path(), tmp_ / "state" / "ai.hollarn.desktop");
  unsetenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  const std::string saved_home = home ? home : "";
  unsetenv("HOME");  // then the account's home, never a shared folder
  auto homeless = si::socket_path("ai.hollarn.desktop", tmp_ / "data");
  // HOME is restored before any assertion, so a failing ASSERT cannot leave it unset for later
  // tests.
  if (!saved_home.empty()) setenv("HOME", saved_home.c_str(), 1);
  ASSERT_TRUE(homeless.ok());
  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(homeless.value().parent_path(), std::filesystem::path(pw->pw_dir) / ".local/state/ai.hollarn.desktop");

  // A runtime folder of 121 characters, plus the rest of the path, exceeds what sun_path can hold,
  // so no path is returned.
  setenv("XDG_RUNTIME_DIR", ("/" + std::string(120, 'r')).c_str(), 1);
  EXPECT_FALSE(si::socket_path("ai.hollarn.desktop", tmp_ / "data").ok()) << "longer than a socket address";
}

TEST_F(SingleInstance, AFolderOfAnotherUserIsRefused) {
  std::filesystem::create_directories(path_.parent_path());
  // The folder is handed to uid 65534, so claim must refuse it with an error that names another
  // user.
  ASSERT_EQ(::chown(path_.parent_path().c_str(), 65534, 65534), 0);
  auto r = si::claim(path_, {{"zelqo"}, "/"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("another user"), std::string::npos) << r.error();
}

// Without a runtime folder, another account that makes the channel's folder in /tmp first (where
// it used to be) does not leave the program without it: a later launch still reaches the running
// instance.
TEST_F(SingleInstance, AFolderAnotherUserMadeInTmpDoesNotTakeTheChannel) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
  unsetenv("XDG_RUNTIME_DIR");
  setenv("XDG_STATE_HOME", (tmp_ / "state").c_str(), 1);
  // An identifier of this test's own, so that no other run's channel is touched.
  const std::string id = "ai.hollarn.desktop.test-" + std::to_string(::getpid());
  // The folder is made world-writable and owned by another uid; claim must place its channel
  // elsewhere, owned by us with mode 0700, and leave this folder empty.
  const std::filesystem::path taken = "/tmp/" + id + "-" + std::to_string(::geteuid());
  std::filesystem::create_directory(taken);
  ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(taken.c_str(), 0777), 0);
  // The destructor runs on every way out of the test, failed ASSERTs included, so the folder and
  // XDG_STATE_HOME never outlive it.
  struct Cleanup {
    std::filesystem::path p;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
      unsetenv("XDG_STATE_HOME");
    }
  } cleanup{taken};

  auto path = si::socket_path(id, tmp_ / "data");
  ASSERT_TRUE(path.ok()) << path.error();
  auto first = si::claim(path.value(), {{"zelqo"}, "/"});
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first.value());
  Collector c;
  first.value()->serve(c.fn());
  auto second = si::claim(path.value(), {{"zelqo", "hollarn://auth/callback?code=1"}, "/"});
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(second.value()) << "the later launch must hand over, not run as a second instance";
  ASSERT_EQ(c.got().size(), 1u);
  EXPECT_EQ(c.got()[0].args[1], "hollarn://auth/callback?code=1");
  struct stat dir {};
  ASSERT_EQ(::stat(path.value().parent_path().c_str(), &dir), 0);
  EXPECT_EQ(dir.st_uid, ::geteuid());
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(taken)) << "nothing of ours lands in the other user's folder";
}

// A folder that we own but that others can open is tightened to 0700 by claim.
TEST_F(SingleInstance, AnOpenFolderIsClosedToOthers) {
  std::filesystem::create_directories(path_.parent_path());
  ::chmod(path_.parent_path().c_str(), 0777);
  auto r = si::claim(path_, {{"zelqo"}, "/"});
  ASSERT_TRUE(r.ok());
  struct stat dir {};
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
}

TEST_F(SingleInstance, APeerOfAnotherUserIsDropped) {
  // The folder and socket are opened to everyone below, so only the instance's check of the peer's
  // user can refuse the child.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto first = si::claim(path_, {{"zelqo"}, "/"});
  ASSERT_TRUE(first.ok() && first.value());
  Collector c;
  first.value()->serve(c.fn());
  // Open the way on purpose, so only the peer check stands between them.
  ::chmod(path_.parent_path().c_str(), 0755);
  ::chmod(path_.c_str(), 0666);
  const std::string msg = si::encode_launch({{"zelqo", "hollarn://evil"}, "/"});
  pid_t pid = ::fork();
  if (pid == 0) {
    // setgid must come first, because after setuid drops root the process can no longer change its
    // group; the child exits 0 when its launch was not acknowledged.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    _exit(send_raw(path_, msg) ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's launch was acknowledged";
  EXPECT_TRUE(c.got().empty());
  // The instance still serves its own user.
  EXPECT_TRUE(send_raw(path_, si::encode_launch({{"zelqo"}, "/"})));
  // The count is read right after the acknowledgement, so the hand-over must already be recorded
  // when the reply byte arrives.
  EXPECT_EQ(c.got().size(), 1u);
}

TEST_F(SingleInstance, OversizedAndMalformedMessagesAreDropped) {
  auto first = si::claim(path_, {{"zelqo"}, "/"});
  ASSERT_TRUE(first.ok() && first.value());
  Collector c;
  first.value()->serve(c.fn());
  // One argument as long as kMaxMessageBytes makes the encoded message exceed the bound.
  const std::string big = si::encode_launch({{"zelqo", std::string(si::kMaxMessageBytes, 'a')}, "/"});
  // Empty input, text that is not JSON, an array, args that are not a list, a list with a number
  // in it, and a missing cwd are each refused without an acknowledgement.
  const char* bad[] = {"", "not json", "[]", R"({"args": "zelqo", "cwd": "/"})", R"({"args": ["a", 1], "cwd": "/"})",
                       R"({"args": ["a"]})"};
  EXPECT_FALSE(send_raw(path_, big));
  for (const char* b : bad) EXPECT_FALSE(send_raw(path_, b)) << b;
  EXPECT_TRUE(c.got().empty());
  // A later launch with a list too long to hand over is refused on its own side.
  auto r = si::claim(path_, {{"zelqo", std::string(si::kMaxMessageBytes, 'a')}, "/"});
  EXPECT_FALSE(r.ok());
  // After all the refused messages, the instance still accepts a valid launch.
  EXPECT_TRUE(send_raw(path_, si::encode_launch({{"zelqo", "hollarn://ok"}, "/"})));
  ASSERT_EQ(c.got().size(), 1u);
}

}  // namespace

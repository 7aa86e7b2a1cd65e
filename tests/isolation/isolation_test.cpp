// The programs the tests start stay off the developer's desktop: a run from a shell whose XDG
// folders are unset leaves a fresh home empty, and a notification server that cannot start
// says so as soon as it knows and leaves nothing of its own running.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/headless_client.h"
#include "support/notification_server.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Sets (or, with nullopt, unsets) variables of this process for one scope.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [k, v] : values) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string listing(const fs::path& dir) {
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out += e.path().string() + "\n";
  return out;
}

// This process's living children.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/self/task", ec)) {
    std::istringstream ids(zelqo::test::read_file(t.path() / "children"));
    for (pid_t c; ids >> c;) out.push_back(c);
  }
  return out;
}

TEST(Isolation, TheProgramStartedForATestWritesNothingIntoTheHome) {
  zelqo::test::TempDir home, root;
  ScopedEnv shell({{"XDG_CONFIG_HOME", std::nullopt},
                   {"XDG_CACHE_HOME", std::nullopt},
                   {"XDG_DATA_HOME", std::nullopt},
                   {"XDG_STATE_HOME", std::nullopt}});
  zelqo::test::HeadlessClient program(root.path(), {}, {{"HOME", home.path().string()}});
  ASSERT_TRUE(program.wait_ready());
  program.send({{"id", 1}, {"cmd", "app_config"}});
  ASSERT_TRUE(program.answer(1));
  program.close_stdin();
  EXPECT_EQ(program.wait(20s), 0);
  EXPECT_TRUE(fs::is_empty(home.path())) << listing(home.path());
  // What it wrote went to the folders the helper gave it.
  EXPECT_TRUE(fs::exists(root / "config" / "mimeapps.list")) << listing(root.path());
}

TEST(Isolation, ANotificationServerWithoutADisplayFailsAtOnceAndLeavesNothingRunning) {
  // The reason tells a failure noticed at once (no display to give dunst, or dunst gone) from
  // one that waited out the server's whole wait for the service's name.
  struct Case {
    const char* name;
    std::optional<std::string> display;
    std::string reason;
  };
  for (const Case& c : {Case{"no display", std::nullopt, "no display for the notification service"},
                        Case{"a display nobody serves", ":31999", "dunst ended with"}}) {
    ScopedEnv env({{"DISPLAY", c.display}});
    {
      zelqo::test::NotificationServer server;
      EXPECT_FALSE(server.ready()) << c.name;
      EXPECT_TRUE(server.error().starts_with(c.reason)) << c.name << ": " << server.error();
      EXPECT_TRUE(children().empty()) << c.name << ": something is still running";
    }
    EXPECT_TRUE(children().empty()) << c.name;
  }
}

}  // namespace

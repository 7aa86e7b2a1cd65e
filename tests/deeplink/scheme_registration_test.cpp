// The "hollarn" scheme registration on a Linux desktop: the desktop entry's bytes, and that the
// desktop's own opener (gio) then hands such links to the executable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/linux/url_scheme/scheme_registration.h"
#include "support/temp_dir.h"

using namespace zelqo_desktop_lib::platform::desktop_entry;
namespace fs = std::filesystem;

namespace {

// GLib reads the XDG folders once per process: set them before anything touches GLib.
class XdgHome : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    // gio open makes the cache folder, even when it keeps nothing there.
    setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    setenv("XDG_DATA_DIRS", (dir_ / "system").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (dir_ / "system-config").c_str(), 1);
  }
  static fs::path root() { return dir_.path(); }

 private:
  static inline zelqo::test::TempDir dir_;
};

const auto* const kXdg = ::testing::AddGlobalTestEnvironment(new XdgHome);

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(SchemeRegistration, DesktopEntryText) {
  EXPECT_EQ(desktop_entry_text("/usr/bin/zelqo"),
            "[Desktop Entry]\nType=Application\nName=Zelqo\nExec=/usr/bin/zelqo %u\n"
            "MimeType=x-scheme-handler/hollarn;\n");
  EXPECT_EQ(desktop_entry_text("/opt/Zelqo App/zelqo"),
            "[Desktop Entry]\nType=Application\nName=Zelqo\nExec=\"/opt/Zelqo App/zelqo\" %u\n"
            "MimeType=x-scheme-handler/hollarn;\n");
  // Inside quotes '"', '`', '$' and '\' take a backslash (then the value escaping doubles
  // every backslash); a literal '%' is "%%".
  EXPECT_NE(desktop_entry_text("/opt/a$b\"c\\d/100%/z").find("Exec=\"/opt/a\\\\$b\\\\\"c\\\\\\\\d/100%%/z\" %u\n"),
            std::string::npos);
}

TEST(SchemeRegistration, TheDesktopOpensHollarnLinksWithTheExecutable) {
  // A stand-in executable in a folder with a space: it writes the arguments it was given.
  const fs::path bin = XdgHome::root() / "Zelqo App";
  fs::create_directories(bin);
  const fs::path exe = bin / "zelqo";
  const fs::path called = XdgHome::root() / "called.txt";
  zelqo::test::write_file(exe, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + called.string() + "'\n");
  fs::permissions(exe, fs::perms::owner_all);

  auto r = register_url_scheme(exe);
  ASSERT_TRUE(r) << r.error();
  const fs::path entry = XdgHome::root() / "data" / "applications" / "ai.hollarn.desktop.desktop";
  ASSERT_EQ(desktop_file_path(), entry);
  EXPECT_EQ(zelqo::test::read_file(entry), desktop_entry_text(exe));

  const std::string mime = run("gio mime x-scheme-handler/hollarn");
  EXPECT_NE(mime.find("ai.hollarn.desktop.desktop"), std::string::npos) << mime;
  EXPECT_EQ(mime.find("No default"), std::string::npos) << mime;

  const std::string link = "hollarn://oauth/callback?state=abc&code=d%20e";
  const std::string opened = run("gio open '" + link + "'");
  for (int i = 0; i < 100 && !fs::exists(called); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(zelqo::test::read_file(called), link + "\n") << opened;

  // A second start leaves a file that already says the same alone.
  struct stat before {};
  ASSERT_EQ(::stat(entry.c_str(), &before), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(register_url_scheme(exe));
  struct stat after {};
  ASSERT_EQ(::stat(entry.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_FALSE(fs::exists(entry.string() + ".tmp"));
}

TEST(SchemeRegistration, RefusesPathsItCannotWrite) {
  EXPECT_FALSE(register_url_scheme("relative/zelqo"));
  EXPECT_FALSE(register_url_scheme("/opt/line\nbreak"));
  EXPECT_FALSE(register_url_scheme(""));
}

}  // namespace

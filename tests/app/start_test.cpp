// What the real program has loaded when it gives its first answer: the codec libraries come with
// the first recording or finalisation, not with the start.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "support/headless_client.h"
#include "support/other_account.h"
#include "support/process.h"
#include "support/temp_dir.h"

using zelqo::test::HeadlessClient;

namespace {

// The file names of the shared objects mapped into the process.
std::set<std::string> mapped_libraries(int pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> names;
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.rfind('/');
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) names.insert(line.substr(slash + 1));
  }
  return names;
}

TEST(Start, TheFirstAnswerComesWithoutTheCodecLibraries) {
  zelqo::test::TempDir tmp;
  HeadlessClient program(tmp.path());
  program.send({{"id", 1}, {"window", "main"}, {"cmd", "app_config"}});
  auto answer = program.answer(1);
  ASSERT_TRUE(answer) << "no answer to app_config";
  ASSERT_TRUE(answer->contains("ok")) << answer->dump();

  const auto names = mapped_libraries(program.pid());
  ASSERT_FALSE(names.empty());
  EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.rfind("libc.so", 0) == 0; }))
      << "the maps were not read";
  for (const auto& n : names)
    for (const char* held_back : {"libavcodec.so", "libavformat.so", "libavutil.so", "libswresample.so"})
      EXPECT_NE(n.rfind(held_back, 0), 0u) << n << " is loaded at start";
  program.close_stdin();
  EXPECT_EQ(program.wait(), 0);
}

// Every path under the folder, relative to it.
std::set<std::string> tree(const std::filesystem::path& root) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    out.insert(std::filesystem::relative(e.path(), root).string());
  return out;
}

// A folder of the program that another account owns could be read or changed by it: the program
// does not start, names the folder and why on its error stream, ends with a failure and has made
// nothing, no channel, log or settings file.
TEST(Start, AFolderOfAnotherAccountStopsItBeforeItMakesAnything) {
  if (!zelqo::test::can_act_as_other_account()) GTEST_SKIP() << "needs root to make folders of another account";
  struct Case {
    const char* kind;
    const char* folder;
  };
  const Case cases[] = {
      {"data folder", "data/ai.hollarn.desktop"},
      {"state folder", "state/ai.hollarn.desktop"},
      {"log folder", "state/ai.hollarn.desktop/logs"},
      {"cache folder", "cache/ai.hollarn.desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    zelqo::test::TempDir tmp, out;
    const std::filesystem::path folder = tmp / c.folder;
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), zelqo::test::kOtherAccount, zelqo::test::kOtherAccount), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    const auto before = tree(tmp.path());
    const std::filesystem::path errors = out / "stderr";
    zelqo::test::Child program({"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", zelqo::test::build_path("zelqo-headless"),
                                errors.string()},
                               zelqo::test::headless_env(tmp.path()));
    program.close_stdin();  // a program that started ends with 0 at once
    auto code = program.wait(std::chrono::seconds(60));
    ASSERT_TRUE(code) << "still running";
    EXPECT_NE(*code, 0);
    EXPECT_EQ(zelqo::test::read_file(errors),
              std::string("Zelqo cannot start: ") + c.kind + ": " + folder.string() + " belongs to another user\n");
    EXPECT_EQ(tree(tmp.path()), before);
  }
}

}  // namespace

// What the real program has loaded when it gives its first answer: the codec libraries come with
// the first recording or finalisation, not with the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>

#include "support/headless_client.h"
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

}  // namespace

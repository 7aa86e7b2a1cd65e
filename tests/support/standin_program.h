// A test that drives the real program against the service stand-in: the stand-in started and
// exported to this process, and a temporary folder for the program whose runtime folder is the
// owner's alone (the token store refuses one that others can read).
//
//   class MyTest : public zelqo::test::StandinProgramTest {};
//   zelqo::test::HeadlessClient program(tmp.path(), {}, program_env());
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/standin_fixture.h"
#include "support/temp_dir.h"

namespace zelqo::test {

class StandinProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin.running()) << standin.error();
    standin.export_env();
    std::filesystem::create_directories(tmp / "run");
    std::filesystem::permissions(tmp / "run", std::filesystem::perms::owner_all);
  }
  // XDG_CONFIG_HOME and XDG_RUNTIME_DIR under tmp, for the program's extra environment.
  std::map<std::string, std::string> program_env() const {
    return {{"XDG_CONFIG_HOME", (tmp / "config").string()}, {"XDG_RUNTIME_DIR", (tmp / "run").string()}};
  }

  Standin standin;
  TempDir tmp;
};

}  // namespace zelqo::test

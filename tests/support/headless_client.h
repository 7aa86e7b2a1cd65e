// The real program on the headless host (zelqo-headless), driven line by line: started with its
// XDG folders under one temporary folder, answering JSON lines on its standard output.
//
//   zelqo::test::TempDir tmp;
//   zelqo::test::HeadlessClient program(tmp.path());
//   ASSERT_TRUE(program.wait_ready());
//   program.send({{"id", 1}, {"window", "main"}, {"cmd", "app_config"}});
//   auto a = program.answer(1);
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/temp_dir.h"

namespace zelqo::test {

// For an in-process headless host writing into `sink`: its answer line to the call `id`, as
// the host wrote it (waits up to 10 s).
std::optional<std::string> answer_line_in(std::FILE* sink, int id);

// XDG_DATA_HOME (root/data), XDG_CONFIG_HOME (root/config), XDG_CACHE_HOME (root/cache),
// XDG_STATE_HOME (root/state) and XDG_RUNTIME_DIR (root) for a run of the program, plus `extra`
// (which wins).
std::map<std::string, std::string> headless_env(const std::filesystem::path& root,
                                                const std::map<std::string, std::string>& extra = {});

// A Child (write_line, read_line, wait, kill, ...) that knows the program's JSON lines.
class HeadlessClient : public Child {
 public:
  using Json = nlohmann::ordered_json;
  using Predicate = std::function<bool(const Json&)>;

  // Starts zelqo-headless (the build's, or `program`) with `args` in the environment of
  // headless_env(root, extra_env).
  explicit HeadlessClient(const std::filesystem::path& root, const std::vector<std::string>& args = {},
                          const std::map<std::string, std::string>& extra_env = {},
                          const std::filesystem::path& program = {});

  // Reads lines until one is JSON and matches; nothing when no line came within `quiet` or the
  // output ended. Lines that are not JSON are passed over.
  std::optional<Json> wait_for(const Predicate& pred, std::chrono::milliseconds quiet = std::chrono::seconds(10));
  // The same, but quiet spells do not end it: it reads (`poll` at a time) until `limit` has passed.
  std::optional<Json> wait_within(const Predicate& pred, std::chrono::milliseconds limit,
                                  std::chrono::milliseconds poll = std::chrono::milliseconds(200));
  // Waits for {"ready": ...}.
  bool wait_ready(std::chrono::milliseconds quiet = std::chrono::seconds(10));
  // Waits for the line with this "id".
  std::optional<Json> answer(int id, std::chrono::milliseconds quiet = std::chrono::seconds(10));
  // Writes one request as a line.
  void send(const Json& request) { write_line(request.dump()); }
};

// A test with the program started in a temporary folder of its own and ready.
class HeadlessProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = std::make_unique<HeadlessClient>(tmp_.path());
    ASSERT_TRUE(program_->wait_ready());
  }
  TempDir tmp_;
  std::unique_ptr<HeadlessClient> program_;
};

}  // namespace zelqo::test

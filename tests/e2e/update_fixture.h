// The program installed with scripts/install into a temporary prefix, a stand-in serving the
// update routes from a folder the test fills, and the program run from the installed copy with
// its update settings pointed at them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "framework/updater/updater.h"
#include "support/headless_client.h"
#include "support/process.h"
#include "support/standin_fixture.h"
#include "support/temp_dir.h"
#include "updater/update_kit.h"

namespace zelqo::test::update {

using ojson = nlohmann::ordered_json;

inline bool is_status(const ojson& j) { return j.contains("event") && j["event"] == "updater://status"; }

template <class Base = ::testing::Test>
class InstalledCopy : public Base {
 protected:
  void SetUp() override {
    prefix_ = tmp_ / "apps" / "zelqo";
    const std::string source = std::getenv("ZELQO_SOURCE_DIR") ? std::getenv("ZELQO_SOURCE_DIR") : ".";
    ASSERT_EQ(run("XDG_DATA_HOME=" + quoted((tmp_ / "data").string()) + " bash " + quoted(source + "/scripts/install") +
                  " " + quoted(prefix_.string())),
              0);
    ASSERT_TRUE(fs::exists(prefix_ / "uninstall"));
    key_ = make_key(tmp_.path(), "release");
    other_key_ = make_key(tmp_.path(), "other");
    ASSERT_FALSE(key_.pub_base64.empty()) << "minisign -G failed";
    fs::create_directories(tmp_ / "dl");
    Standin::Options o;
    o.args = {"--downloads", (tmp_ / "dl").string()};
    standin_ = std::make_unique<Standin>(o);
    ASSERT_TRUE(standin_->running()) << standin_->error();
  }
  void TearDown() override {
    if (program_ && !exited_) {
      program_->write_line(R"({"close": "main"})");
      (void)program_->wait(std::chrono::seconds(15));
    }
  }

  void start_program(std::map<std::string, std::string> env = {}) {
    env["ZELQO_DOWNLOAD_HOST"] = "127.0.0.1:" + std::to_string(standin_->port());
    env["ZELQO_CA_FILE"] = standin_->ca_file().string();
    env["ZELQO_UPDATE_PUBKEY"] = key_.pub_base64;
    env["ZELQO_API_BASE_URL"] = standin_->base_url();
    program_ = std::make_unique<HeadlessClient>(tmp_.path(), std::vector<std::string>{}, env, prefix_ / "zelqo-headless");
    ASSERT_TRUE(program_->wait_ready());
  }

  // A newer copy: the installed tree plus `marker`, packed with scripts/package.
  fs::path package_new_copy(const std::string& marker) {
    const fs::path tree = tmp_ / "new-copy";
    fs::remove_all(tree);
    fs::copy(prefix_, tree, fs::copy_options::recursive);
    write_file(tree / marker, marker + "\n");
    const fs::path out = tmp_ / "new.tar.gz";
    const std::string source = std::getenv("ZELQO_SOURCE_DIR") ? std::getenv("ZELQO_SOURCE_DIR") : ".";
    EXPECT_EQ(run("bash " + quoted(source + "/scripts/package") + " " + quoted(tree.string()) + " " + quoted(out.string())), 0);
    return out;
  }

  // Offers `archive` as `version`, signed with `key` and the trusted comment `comment` (by
  // default the one of that version's release); the file is served as `name`.
  void publish(const std::string& version, const fs::path& archive, const Key& key, const std::string& name = "",
               const std::string& comment = "") {
    const std::string file = name.empty() ? "zelqo-" + version + "-linux-x86_64.tar.gz" : name;
    fs::copy_file(archive, tmp_ / "dl" / file, fs::copy_options::overwrite_existing);
    const std::string signature =
        sign(key, tmp_ / "dl" / file,
             comment.empty() ? zelqo::updater::release_comment(version, "linux-x86_64") : comment);
    ASSERT_FALSE(signature.empty());
    write_file(tmp_ / "dl" / "latest.json",
               manifest(version, standin_->base_url() + "/downloads/linux/" + file, signature));
    if (!name.empty()) fs::remove(tmp_ / "dl" / file);  // served under another name: a missing file
  }

  // Sends a command and reads until its answer; the status events on the way are kept.
  std::optional<ojson> call(const std::string& cmd, ojson args = ojson::object(),
                            std::chrono::seconds limit = std::chrono::seconds(60)) {
    const int id = next_id_++;
    program_->send({{"id", id}, {"window", "main"}, {"cmd", cmd}, {"args", args}});
    return program_->wait_within(
        [&](const ojson& j) {
          if (is_status(j)) statuses_.push_back(j["payload"]);
          if (j.contains("exit")) exited_ = true;
          return j.contains("id") && j["id"] == id;
        },
        limit);
  }
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& s : statuses_) out.push_back(s["phase"].get<std::string>());
    return out;
  }
  fs::path staging() const { return tmp_ / "apps" / ".zelqo.update"; }

  TempDir tmp_;
  fs::path prefix_;
  Key key_, other_key_;
  std::unique_ptr<Standin> standin_;
  std::unique_ptr<HeadlessClient> program_;
  std::vector<ojson> statuses_;
  int next_id_ = 1;
  bool exited_ = false;
};

}  // namespace zelqo::test::update

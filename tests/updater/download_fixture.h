// A copy "installed" in a folder of the test's own (the built installer step beside it), the
// stand-in serving the update routes from a folder the test fills, and a signing key: what the
// facility's download and install needs to run for real.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/updater/installer.h"
#include "framework/updater/updater.h"
#include "support/process.h"
#include "support/standin_fixture.h"
#include "support/temp_dir.h"
#include "updater/update_kit.h"

namespace zelqo::test::update {

template <class Base = ::testing::Test>
class DownloadKit : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    fs::create_directories(tmp_ / "dl");
    fs::create_directories(installed_);
    fs::copy_file(build_path(std::string(zelqo::updater::kInstallerName)),
                  installed_ / std::string(zelqo::updater::kInstallerName));
    Standin::Options o;
    o.args = {"--downloads", (tmp_ / "dl").string()};
    standin_ = std::make_unique<Standin>(o);
    ASSERT_TRUE(standin_->running()) << standin_->error();
    setenv("ZELQO_CA_FILE", standin_->ca_file().c_str(), 1);
    key_ = make_key(tmp_.path(), "k");
    ASSERT_FALSE(key_.pub_base64.empty()) << "minisign -G failed";
  }
  void TearDown() override {
    unsetenv("ZELQO_CA_FILE");
    Base::TearDown();
  }

  zelqo::updater::Config config() {
    zelqo::updater::Config c;
    c.endpoint = standin_->base_url() + "/downloads/linux/latest.json";
    c.pubkey = key_.pub_base64;
    c.current_version = "0.2.16";
    c.executable = installed_ / "zelqo-headless";
    c.exit = [this](int code) { exit_code_ = code; };
    return c;
  }
  // `archive` served as the release of 0.2.17, signed with `comment`.
  zelqo::updater::Update publish(const fs::path& archive, const std::string& comment = "zelqo 0.2.17 linux-x86_64") {
    fs::copy_file(archive, tmp_ / "dl" / "z.tar.gz", fs::copy_options::overwrite_existing);
    zelqo::updater::Update u;
    u.version = "0.2.17";
    u.current_version = "0.2.16";
    u.target = "linux-x86_64";
    u.download_url = standin_->base_url() + "/downloads/linux/z.tar.gz";
    u.signature = sign(key_, tmp_ / "dl" / "z.tar.gz", comment);
    EXPECT_FALSE(u.signature.empty());
    return u;
  }
  std::vector<std::string> beside_the_copy() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_ / "apps")) names.push_back(e.path().filename().string());
    return names;
  }
  fs::path download_path() const { return tmp_ / "apps" / ".zelqo.update.tar.gz"; }

  TempDir tmp_;
  fs::path installed_ = tmp_ / "apps" / "zelqo";
  std::unique_ptr<Standin> standin_;
  Key key_;
  std::optional<int> exit_code_;
};

}  // namespace zelqo::test::update

// Huge answers from the service and from the update server: the program reads each up to its
// limit, fails the call as a network failure and keeps its memory (the peak of the real
// program's resident set, VmHWM, is read from /proc).
#include <gtest/gtest.h>

#include <fstream>

#include "support/headless_client.h"
#include "support/standin_fixture.h"
#include "support/temp_dir.h"
#include "updater/update_kit.h"

namespace zelqo::test::update {
namespace {

using ojson = nlohmann::ordered_json;

// The process's peak resident set in KiB (0 when it cannot be read).
std::uint64_t peak_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

TEST(HugeAnswers, TheProgramReadsNoMoreThanItsLimits) {
  TempDir tmp;
  fs::create_directories(tmp / "dl");
  Standin::Options o;
  o.args = {"--downloads", (tmp / "dl").string()};
  Standin standin(o);
  ASSERT_TRUE(standin.running()) << standin.error();
  const Key key = make_key(tmp.path(), "k");
  ASSERT_FALSE(key.pub_base64.empty()) << "minisign -G failed";
  HeadlessClient program(tmp.path(), {},
                         {{"ZELQO_API_BASE_URL", standin.base_url()},
                          {"ZELQO_DOWNLOAD_HOST", "127.0.0.1:" + std::to_string(standin.port())},
                          {"ZELQO_CA_FILE", standin.ca_file().string()},
                          {"ZELQO_UPDATE_PUBKEY", key.pub_base64}});
  ASSERT_TRUE(program.wait_ready());
  const std::uint64_t before = peak_kib(program.pid());
  ASSERT_GT(before, 0u);

  constexpr std::uint64_t kHuge = 256ull << 20;
  // The sign-in's answer without a length, the manifest with one.
  standin.fault({{"route", "code"}, {"status", 200}, {"body_size", kHuge}, {"announce_length", false}});
  program.send({{"id", 1}, {"cmd", "auth_verify_otp"}, {"args", {{"email", "big@example.test"}, {"code", "123456"}}}});
  auto signed_in = program.answer(1, std::chrono::seconds(60));
  ASSERT_TRUE(signed_in && signed_in->contains("err")) << (signed_in ? signed_in->dump() : "no answer");
  EXPECT_EQ((*signed_in)["err"]["code"], "network") << signed_in->dump();

  standin.fault({{"route", "manifest"}, {"status", 200}, {"body_size", kHuge}, {"content_type", "application/json"}});
  program.send({{"id", 2}, {"cmd", "app_update_check"}, {"args", ojson::object()}});
  std::optional<ojson> shown;
  auto checked = program.wait_within(
      [&](const ojson& j) {
        if (j.contains("event") && j["event"] == "updater://status") shown = j["payload"];
        return j.contains("id") && j["id"] == 2;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(checked && checked->contains("ok")) << (checked ? checked->dump() : "no answer");
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["phase"], "checkFailed");
  EXPECT_EQ((*shown)["message"], "Zelqo couldn't reach the update server. Check your connection.");

  const std::uint64_t after = peak_kib(program.pid());
  EXPECT_LT(after - before, 64u * 1024) << "peak " << before << " KiB before, " << after << " KiB after";

  const std::string log = read_file(tmp / "state" / "ai.hollarn.desktop" / "logs" / "Zelqo.log");
  EXPECT_NE(log.find("net: the answer from 127.0.0.1 to POST passed the limit of 4194304 bytes; the request was stopped"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("updater: check failed: network error (too large): the answer passed the limit of 4194304 bytes"),
            std::string::npos)
      << log;
  program.write_line(R"({"close": "main"})");
  EXPECT_EQ(program.wait(std::chrono::seconds(15)), 0);
}

}  // namespace
}  // namespace zelqo::test::update

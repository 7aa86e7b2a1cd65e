// The hooks' real decisions through the whole program on the headless host.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/headless_client.h"
#include "support/temp_dir.h"

using nlohmann::ordered_json;

namespace {

class HeadlessHooks : public zelqo::test::HeadlessProgramTest {
 protected:
  // Sends one hook request; the opener lines before its answer, and the answer.
  std::pair<std::vector<std::string>, ordered_json> ask(const std::string& kind, const std::string& url,
                                                        const std::string& window = "main") {
    program_->send(ordered_json{{kind, url}, {"window", window}});
    std::vector<std::string> opened;
    auto answer = program_->wait_for([&](const ordered_json& j) {
      if (j.contains("opener")) opened.push_back(j["opener"]);
      return j.contains(kind);
    });
    EXPECT_TRUE(answer) << kind << " " << url;
    return {opened, answer.value_or(ordered_json())};
  }
  std::string log_text() { return zelqo::test::read_file(tmp_ / "state" / "ai.hollarn.desktop" / "logs" / "Zelqo.log"); }
};

TEST_F(HeadlessHooks, TheMainWindowGetsTheRealDecisions) {
  auto [o1, own] = ask("navigate", "zelqo://localhost/index.html");
  EXPECT_TRUE(o1.empty());
  EXPECT_EQ(own["allowed"], true);

  // The host serves only the asset scheme: the http form is some local server's page.
  auto [o6, local] = ask("navigate", "http://zelqo.localhost:8765/");
  EXPECT_EQ(o6, std::vector<std::string>{"http://zelqo.localhost:8765/"});
  EXPECT_EQ(local["allowed"], false);

  auto [o2, site] = ask("navigate", "https://example.com/docs");
  EXPECT_EQ(o2, std::vector<std::string>{"https://example.com/docs"});
  EXPECT_EQ(site["allowed"], false);

  auto [o3, file] = ask("navigate", "file:///etc/passwd");
  EXPECT_TRUE(o3.empty());
  EXPECT_EQ(file["allowed"], false);

  auto [o4, popup] = ask("new_window", "http://zelqo.localhost/index.html");
  EXPECT_EQ(o4, std::vector<std::string>{"http://zelqo.localhost/index.html"});

  auto [o5, download] = ask("download", "zelqo://localhost/test/download.bin");
  EXPECT_TRUE(o5.empty());
  EXPECT_EQ(download["allowed"], false);

  program_->close_stdin();
  EXPECT_EQ(program_->wait(), 0);
  std::string log = log_text();
  EXPECT_NE(log.find("[zelqo_desktop_lib::security][WARN] blocked a link with the file scheme\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("example.com"), std::string::npos) << log;  // an opened link leaves no trace
}

}  // namespace

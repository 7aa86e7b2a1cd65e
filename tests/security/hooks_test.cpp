#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/headless/headless_host.h"
#include "framework_core/log.h"
#include "framework/url.h"
#include "security/hooks.h"
#include "support/temp_dir.h"

namespace security = zelqo_desktop_lib::security;
using zelqo::test::read_file;

namespace {

// The origins of the Linux window host, and of a host that serves both forms.
const std::vector<std::string> kLinuxOrigins{"zelqo://localhost"};
const std::vector<std::string> kBothForms{"zelqo://localhost", "http://zelqo.localhost"};

bool app_url(const char* text, const std::vector<std::string>& origins) {
  auto u = zelqo::parse_url(text);
  EXPECT_TRUE(u) << text;
  return u && security::is_app_url(*u, origins);
}

TEST(IsAppUrl, OnlyTheOriginsTheHostServes) {
  struct Case {
    const char* url;
    bool linux_host;  // a host serving zelqo://localhost only
    bool both_forms;  // a host serving zelqo://localhost and http://zelqo.localhost
  };
  const Case cases[] = {
      {"zelqo://localhost/index.html", true, true},
      {"zelqo://localhost", true, true},
      {"zelqo://localhost/dock.html?x=1#top", true, true},  // path, query and fragment ignored
      {"zelqo://user:secret@localhost/", true, true},       // user information ignored
      {"ZELQO://localhost/", true, true},
      {"http://zelqo.localhost/index.html", false, true},
      {"http://zelqo.localhost:80/", false, true},           // the default port is no port
      {"HTTP://ZELQO.LOCALHOST/", false, true},              // compared as a browser reads it
      {"http://zelqo%2Elocalhost/", false, true},
      {"http://user:secret@zelqo.localhost/", false, true},
      {"http://zelqo.localhost:8765/", false, false},  // a local process's server, not ours
      {"http://zelqo.localhost:1430/index.html", false, false},
      {"zelqo://localhost:99/dock.html", false, false},
      // A browser's host here is evil.example.
      {"http://a@zelqo.localhost@evil.example/x", false, false},
      {"http://evil.example\\@zelqo.localhost/", false, false},
      {"zelqo://a@localhost@evil.example/", false, false},
      {"https://zelqo.localhost/", false, false},  // https is not one of ours
      {"http://evil-zelqo.localhost/", false, false},
      {"http://zelqo.localhost.example.com/", false, false},
      {"http://zelqo.localhost./", false, false},
      {"http://localhost/", false, false},
      {"http://127.0.0.1/", false, false},
      {"zelqo://localhost.example/", false, false},
      {"zelqo://LOCALHOST/", false, false},  // an opaque host is compared as written
      {"zelqo:///index.html", false, false},  // no host
      {"zelqo:index.html", false, false},
      {"ws://zelqo.localhost/", false, false},
      {"file:///index.html", false, false},
      {"about:blank", false, false},
      {"hollarn://localhost/", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app_url(c.url, kLinuxOrigins), c.linux_host) << c.url;
    EXPECT_EQ(app_url(c.url, kBothForms), c.both_forms) << c.url;
  }
}

// The program's hooks over the headless host, whose opener writes {"opener": URL} lines.
class Hooks : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
    app_ = std::make_unique<zelqo::App>(std::make_unique<zelqo::HeadlessHost>(stdin, out_));
    zelqo::log::init({dir_.path()});
  }
  void TearDown() override {
    app_.reset();
    zelqo::log::shutdown();
    std::fclose(out_);
  }
  // The URLs the opener got since the last call.
  std::vector<std::string> opened() {
    std::fflush(out_);
    std::vector<std::string> urls;
    std::fseek(out_, static_cast<long>(read_), SEEK_SET);
    char buf[4096];
    while (std::fgets(buf, sizeof buf, out_)) {
      read_ += std::strlen(buf);
      auto j = nlohmann::json::parse(buf, nullptr, false);
      if (j.is_object() && j.contains("opener")) urls.push_back(j["opener"]);
    }
    return urls;
  }
  // The log lines written since the last call.
  std::vector<std::string> logged() {
    std::string all = read_file(dir_ / "Zelqo.log");
    std::string fresh = all.substr(std::min(logged_, all.size()));
    logged_ = all.size();
    std::vector<std::string> lines;
    for (std::size_t p = 0; p < fresh.size();) {
      auto e = fresh.find('\n', p);
      lines.push_back(fresh.substr(p, e - p));
      p = e == std::string::npos ? fresh.size() : e + 1;
    }
    return lines;
  }

  zelqo::test::TempDir dir_;
  std::FILE* out_ = nullptr;
  std::size_t read_ = 0, logged_ = 0;
  std::unique_ptr<zelqo::App> app_;
};

// "[2026-12-15][06:45:00][zelqo_desktop_lib::security][WARN] " + message
void expect_warning(const std::vector<std::string>& lines, const std::string& message, const std::string& ctx) {
  ASSERT_EQ(lines.size(), 1u) << ctx;
  const std::string& l = lines[0];
  ASSERT_GE(l.size(), 22u) << l;
  EXPECT_EQ(l.substr(22), "[zelqo_desktop_lib::security][WARN] " + message) << ctx;
}

struct Decision {
  const char* url;
  bool loads;
  bool opened;             // handed to the system's default handler as it is
  const char* warning;     // the one log line, or nullptr for none
};

TEST_F(Hooks, NavigationLoadsOurPagesAndHandsTheRestToTheLinkPolicy) {
  const Decision cases[] = {
      {"zelqo://localhost/index.html", true, false, nullptr},
      {"zelqo://localhost/record?tab=1", true, false, nullptr},
      // The http form is not served here: a page at that address is another program's.
      {"http://zelqo.localhost/record", false, true, nullptr},
      {"http://zelqo.localhost:8765/", false, true, nullptr},
      {"http://a@zelqo.localhost@evil.example/x", false, true, nullptr},
      // Links as WebKit hands them over, outside strict RFC 3986.
      {"https://example.com/search?q=a|b", false, true, nullptr},
      {"https://example.com/list?ids[]=1&ids[]=2", false, true, nullptr},
      {"https://example.com/p#x{1}", false, true, nullptr},
      {"https://zelqo.localhost/index.html", false, true, nullptr},
      {"https://example.com/a?b=1#c", false, true, nullptr},
      {"http://example.com", false, true, nullptr},
      {"mailto:someone@example.com?subject=Notes", false, true, nullptr},
      {"file:///etc/passwd", false, false, "blocked a link with the file scheme"},
      {"about:blank", false, false, "blocked a link with the about scheme"},
      {"hollarn://auth/callback?code=1", false, false, "blocked a link with the hollarn scheme"},
      {"data:text/html,hello", false, false, "blocked a link with the data scheme"},
      {"javascript:alert(1)", false, false, "blocked a link with the javascript scheme"},
      {"tel:+15550100", false, false, "blocked a link with the tel scheme"},
      {"HTTPS://Example.com/", false, true, nullptr},
      {"not a url at all", false, false, "blocked a link that does not read as a URL"},
      {"https://", false, false, "blocked a link that does not read as a URL"},
  };
  zelqo::WindowHooks hooks = security::window_hooks(*app_);
  for (const Decision& c : cases) {
    EXPECT_EQ(hooks.navigation(c.url), c.loads) << c.url;
    EXPECT_EQ(opened(), c.opened ? std::vector<std::string>{c.url} : std::vector<std::string>{}) << c.url;
    auto lines = logged();
    if (c.warning) expect_warning(lines, c.warning, c.url);
    else EXPECT_TRUE(lines.empty() || (lines.size() == 1 && lines[0].empty())) << c.url << ": " << lines[0];
  }
}

TEST_F(Hooks, NewWindowsAlwaysGoToTheLinkPolicyEvenForOurOwnPages) {
  const Decision cases[] = {
      {"http://zelqo.localhost/index.html", false, true, nullptr},  // the http rule hands it to the browser
      {"https://example.com/", false, true, nullptr},
      {"https://example.com/search?q=a|b", false, true, nullptr},
      {"not a url at all", false, false, "blocked a link that does not read as a URL"},
      {"mailto:a@example.com", false, true, nullptr},
      {"zelqo://localhost/index.html", false, false, "blocked a link with the zelqo scheme"},
      {"about:blank", false, false, "blocked a link with the about scheme"},
  };
  zelqo::WindowHooks hooks = security::window_hooks(*app_);
  for (const Decision& c : cases) {
    hooks.new_window(c.url);
    EXPECT_EQ(opened(), c.opened ? std::vector<std::string>{c.url} : std::vector<std::string>{}) << c.url;
    auto lines = logged();
    if (c.warning) expect_warning(lines, c.warning, c.url);
  }
  // No window was made.
  EXPECT_EQ(app_->window("main"), nullptr);
}

TEST_F(Hooks, EveryDownloadIsRefusedSilently) {
  zelqo::WindowHooks hooks = security::window_hooks(*app_);
  for (const char* url : {"zelqo://localhost/test/download.bin", "https://example.com/file.zip", "blob:zelqo://localhost/1", ""})
    EXPECT_FALSE(hooks.download(url)) << url;
  EXPECT_TRUE(opened().empty());
  auto lines = logged();
  EXPECT_TRUE(lines.empty() || (lines.size() == 1 && lines[0].empty()));
}

TEST_F(Hooks, WarningsAreDroppedWhenTheLogLetsNoWarningsThrough) {
  zelqo::log::shutdown();
  zelqo::log::init({dir_.path(), "Zelqo", 2'000'000, 5, zelqo::log::Level::Error});
  EXPECT_FALSE(security::guard_navigation(*app_, "file:///etc/hosts"));
  auto lines = logged();
  EXPECT_TRUE(lines.empty() || (lines.size() == 1 && lines[0].empty()));
}

}  // namespace

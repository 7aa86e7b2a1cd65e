/*
 * Checks the context built at start-up: the one configured window and its values, the identity,
 * plugin settings and default icon, and the content security policy in its release and development
 * forms. The Context fixture sets the API base-URL variable before each test and clears it after,
 * because the https and wss connect sources come from it. csp_header is then checked for where it
 * puts host channels and script hashes. The last tests run the builder through
 * build_context_on_big_stack, one of them in a death-test child process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <stdexcept>

#include "app/context.h"
#include "app/run.h"
#include "zelqo_build_settings.h"

using zelqo_desktop_lib::AppContext;
using zelqo_desktop_lib::build_app_context;

namespace {

// Splits "a b c" into its sources.
std::vector<std::string> sources(const std::string& s) {
  // Words are split on whitespace, so repeated or trailing spaces give no empty entries, and an
  // empty string gives an empty vector.
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

class Context : public ::testing::Test {
 protected:
  // The final 1 overwrites any value already set, so the expected api.example.test:8443 sources
  // hold whatever the shell's environment says.
  void SetUp() override { setenv("ZELQO_API_BASE_URL", "https://api.example.test:8443", 1); }
  void TearDown() override { unsetenv("ZELQO_API_BASE_URL"); }
};

// Only the main window comes from the configuration. Its size, minimum size, centring and
// frameless transparent look are checked explicitly, and the remaining fields are checked against
// their defaults.
TEST_F(Context, TheMainWindowEntry) {
  AppContext ctx = build_app_context();
  ASSERT_EQ(ctx.windows.size(), 1u);
  const zelqo::WindowConfig* main = zelqo_desktop_lib::find_window_config(ctx, "main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(zelqo_desktop_lib::find_window_config(ctx, "dock"), nullptr);  // the dock is built in code
  EXPECT_FALSE(main->create);
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(main->title, "Zelqo");
  EXPECT_EQ(main->width, 1280);
  EXPECT_EQ(main->height, 820);
  EXPECT_EQ(main->min_width, 960);
  EXPECT_EQ(main->min_height, 600);
  EXPECT_TRUE(main->center);
  EXPECT_TRUE(main->transparent);
  EXPECT_FALSE(main->decorations);
  EXPECT_FALSE(main->drag_drop_enabled);
  EXPECT_EQ(main->effects, std::vector<std::string>{"mica"});
  // Left at the framework's defaults.
  EXPECT_TRUE(main->resizable && main->visible && main->focus && main->focusable && main->shadow);
  EXPECT_FALSE(main->always_on_top || main->skip_taskbar || main->visible_on_all_workspaces);
  // x and y are optionals, so this checks that no position is configured and placement is left to
  // centring.
  EXPECT_FALSE(main->x || main->y);
}

TEST_F(Context, IdentityPackageAndPlugins) {
  AppContext ctx = build_app_context();
  EXPECT_EQ(ctx.product_name, "Zelqo");
  EXPECT_EQ(ctx.version, "0.2.16");
  EXPECT_EQ(ctx.identifier, "ai.hollarn.desktop");
  EXPECT_EQ(ctx.capabilities, (std::vector<std::string>{"main", "dock"}));
  EXPECT_EQ(ctx.dev_url, "http://localhost:5173/");
  EXPECT_EQ(ctx.frontend_dist, "../dist");
  EXPECT_EQ(ctx.package.description, "Zelqo for Mac");
  EXPECT_EQ(ctx.package.package_identifier, "zelqo-desktop");
  EXPECT_EQ(ctx.plugins["deep-link"].dump(), R"({"desktop":{"schemes":["hollarn"]}})");
  // The updater settings are rebuilt from the build-time constants and compared as dumped text, so
  // key order matters; ordered_json keeps endpoints before pubkey.
  nlohmann::ordered_json updater = {
      {"endpoints", {std::string("https://") + kBuildDownloadHost + "/downloads/linux/latest.json"}},
      {"pubkey", kBuildUpdatePubkey}};
  EXPECT_EQ(ctx.plugins["updater"].dump(), updater.dump());
  ASSERT_NE(ctx.default_icon, nullptr);
  // The 4096 bytes are read four at a time as one 32-bit value each, 1024 values in all, and at
  // least three distinct values must appear among them.
  EXPECT_EQ(ctx.default_icon->size(), 4096u);
  std::set<std::uint32_t> colours;
  for (std::size_t i = 0; i < 4096; i += 4)
    colours.insert(std::uint32_t((*ctx.default_icon)[i]) << 24 | std::uint32_t((*ctx.default_icon)[i + 1]) << 16 |
                   std::uint32_t((*ctx.default_icon)[i + 2]) << 8 | (*ctx.default_icon)[i + 3]);
  EXPECT_GE(colours.size(), 3u);  // a mark on a clear ground, not an empty square
  ASSERT_TRUE(ctx.assets);
  EXPECT_TRUE(ctx.assets->contains("/index.html"));
}

// Each directive's text is split into sources and compared in order. The development policy must
// equal the release one in every directive except connect-src. That list adds the dev server's
// websocket and the two port 3000 sources around the API sources.
TEST_F(Context, ThePolicyDirectivesAndSources) {
  AppContext ctx = build_app_context();
  const std::string api = "api.example.test:8443";
  std::map<std::string, std::vector<std::string>> expected = {
      {"base-uri", {"'self'"}},
      {"connect-src", {"'self'", "https://" + api, "wss://" + api, std::string("https://") + kBuildIdentityHost}},
      {"default-src", {"'self'"}},
      {"font-src", {"'self'", "data:"}},
      {"form-action", {"'none'"}},
      {"frame-src", {"'none'"}},
      {"img-src", {"'self'", "data:", "blob:", std::string("https://*.") + kBuildIdentityDomain}},
      {"media-src", {"'self'", "blob:"}},
      {"object-src", {"'none'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
  };
  ASSERT_EQ(ctx.csp.size(), expected.size());
  for (const auto& [directive, want] : expected) {
    ASSERT_TRUE(ctx.csp.count(directive)) << directive;
    EXPECT_EQ(sources(ctx.csp.at(directive)), want) << directive;
  }
  // The development policy differs only in what it may connect to.
  for (const auto& [directive, text] : ctx.dev_csp)
    if (directive != "connect-src") EXPECT_EQ(text, ctx.csp.at(directive)) << directive;
  EXPECT_EQ(sources(ctx.dev_csp.at("connect-src")),
            (std::vector<std::string>{"'self'", "ws://localhost:5173", "https://" + api, "wss://" + api,
                                      "http://localhost:3000", "ws://localhost:3000"}));
}

// The policy names only the channels the window host serves: none on the Linux hosts, whose
// bridge is a script message handler; the Windows web view's http://ipc.localhost would be plain
// HTTP to a local port here, open to whatever listens there.
TEST_F(Context, TheHeaderNamesOnlyTheChannelsTheHostServes) {
  AppContext ctx = build_app_context();
  // Returns the sources of the header's connect-src part, or an empty list if there is none. Parts
  // are split on ';' and the first word of each names its directive.
  auto connect_src = [](const std::string& header) {
    std::istringstream in(header);
    for (std::string part; std::getline(in, part, ';');) {
      auto words = sources(part);
      if (!words.empty() && words[0] == "connect-src") return std::vector<std::string>(words.begin() + 1, words.end());
    }
    return std::vector<std::string>{};
  };
  const std::string api = "api.example.test:8443";
  // With no channels given, the text ipc must not appear anywhere in the header.
  const std::string none = zelqo_desktop_lib::csp_header(ctx, "/index.html", {});
  EXPECT_EQ(none.find("ipc"), std::string::npos) << none;
  EXPECT_EQ(connect_src(none),
            (std::vector<std::string>{"'self'", "https://" + api, "wss://" + api, std::string("https://") + kBuildIdentityHost}));
  // A host that serves its channel at URLs gets them right after 'self'.
  EXPECT_EQ(connect_src(zelqo_desktop_lib::csp_header(ctx, "/dock.html", {"ipc:", "http://ipc.localhost"})),
            (std::vector<std::string>{"'self'", "ipc:", "http://ipc.localhost", "https://" + api, "wss://" + api,
                                      std::string("https://") + kBuildIdentityHost}));
}

// The header is parsed back into a directive map. It must hold exactly the context's directives,
// with script-src being 'self' followed by the main page's hashes in the store's order, and every
// other directive unchanged.
TEST_F(Context, TheHeaderAddsTheScriptHashesToScriptSrcOnly) {
  AppContext ctx = build_app_context();
  std::string header = zelqo_desktop_lib::csp_header(ctx, "/index.html", {});
  std::map<std::string, std::vector<std::string>> parsed;
  std::istringstream in(header);
  for (std::string part; std::getline(in, part, ';');) {
    auto words = sources(part);
    ASSERT_FALSE(words.empty()) << header;
    parsed[words[0]] = std::vector<std::string>(words.begin() + 1, words.end());
  }
  ASSERT_EQ(parsed.size(), ctx.csp.size()) << header;
  auto hashes = ctx.assets->csp_hashes("/index.html");
  ASSERT_FALSE(hashes.empty());
  std::vector<std::string> script{"'self'"};
  script.insert(script.end(), hashes.begin(), hashes.end());
  EXPECT_EQ(parsed["script-src"], script);
  for (const auto& [directive, text] : ctx.csp)
    if (directive != "script-src") EXPECT_EQ(parsed[directive], sources(text)) << directive;
}

TEST(ContextApiHost, TheBuildTimeBaseUrlGivesTheHostWithoutPath) {
  unsetenv("ZELQO_API_BASE_URL");
  setenv("ZELQO_API_BASE_URL", "https://svc.example.test/api/v1", 1);
  AppContext ctx = build_app_context();
  auto connect = sources(ctx.csp.at("connect-src"));
  EXPECT_EQ(connect[1], "https://svc.example.test");
  EXPECT_EQ(connect[2], "wss://svc.example.test");
  unsetenv("ZELQO_API_BASE_URL");
}

}  // namespace

namespace {

// A context build that throws ends the process with 101 and its message, not with an abort.
TEST(ContextBuild, AThrowEndsWith101AndTheMessage) {
  // EXPECT_EXIT runs the call in a child process. The exception thrown by the builder must end
  // that child with exit code 101, and stderr must contain the prefixed message.
  EXPECT_EXIT(
      (void)zelqo_desktop_lib::build_context_on_big_stack(
          []() -> zelqo_desktop_lib::AppContext { throw std::runtime_error("the window table is broken"); }),
      ::testing::ExitedWithCode(101), "the generated context panicked during creation: the window table is broken");
}

// The normal path: the builder's result comes back to the caller with its main window still
// findable.
TEST(ContextBuild, TheBuiltContextComesBack) {
  auto ctx = zelqo_desktop_lib::build_context_on_big_stack([] { return zelqo_desktop_lib::build_app_context(); });
  EXPECT_TRUE(zelqo_desktop_lib::find_window_config(ctx, "main"));
}

}  // namespace

#include "app/context.h"

#include "framework/url.h"
#include "net/http_client.h"
#include "updater/endpoint.h"
#include "zelqo_build_settings.h"

namespace zelqo_desktop_lib {

namespace {

// The API host as a CSP host source: the host of the API base URL, with its port when it names
// one (a stand-in service on another port must still be reachable). The run-time override of
// the base URL counts, since app_config hands the pages the same address.
std::string api_host() {
  std::string base = net::api_base_url();
  auto u = zelqo::parse_url(base);
  if (!u) return {};
  return u->host + (u->port.empty() ? "" : ":" + u->port);
}

ContentSecurityPolicy base_policy() {
  return {
      {"base-uri", "'self'"},
      {"default-src", "'self'"},
      {"font-src", "'self' data:"},
      {"form-action", "'none'"},
      {"frame-src", "'none'"},
      {"img-src", std::string("'self' data: blob: https://*.") + kBuildIdentityDomain},
      {"media-src", "'self' blob:"},
      {"object-src", "'none'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
  };
}

// A small mark (a dark disc with a red centre), drawn once at compile time.
constexpr DefaultIcon make_icon() {
  DefaultIcon px{};
  for (int y = 0; y < kDefaultIconSize; ++y)
    for (int x = 0; x < kDefaultIconSize; ++x) {
      double dx = x + 0.5 - 16, dy = y + 0.5 - 16;
      double d2 = dx * dx + dy * dy;
      auto* p = &px[static_cast<std::size_t>((y * kDefaultIconSize + x) * 4)];
      if (d2 <= 36) p[0] = 0xe5, p[1] = 0x48, p[2] = 0x4d, p[3] = 0xff;
      else if (d2 <= 196) p[0] = 0x24, p[1] = 0x32, p[2] = 0x4a, p[3] = 0xff;
    }
  return px;
}
constexpr DefaultIcon kDefaultIcon = make_icon();

}  // namespace

AppContext build_app_context(const zelqo::assets::EmbeddedTable& table) {
  AppContext ctx;
  zelqo::WindowConfig main;
  main.label = "main";
  main.create = false;
  main.url = "index.html";
  main.title = "Zelqo";
  main.width = 1280;
  main.height = 820;
  main.min_width = 960;
  main.min_height = 600;
  main.center = true;
  main.transparent = true;
  main.decorations = false;
  main.drag_drop_enabled = false;
  main.effects = {"mica"};
  ctx.windows.push_back(main);
  ctx.capabilities = {"main", "dock"};
  ctx.dev_url = "http://localhost:5173/";
  ctx.frontend_dist = "../dist";
  ctx.packaging_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};

  // The command channel's sources are the window host's own (csp_header adds them).
  const std::string api = api_host();
  ctx.csp = base_policy();
  ctx.csp["connect-src"] = "'self' https://" + api + " wss://" + api + " https://" + kBuildIdentityHost;
  ctx.dev_csp = base_policy();
  ctx.dev_csp["connect-src"] = "'self' ws://localhost:5173 https://" + api + " wss://" + api +
                               " http://localhost:3000 ws://localhost:3000";

  ctx.plugins = nlohmann::ordered_json::object();
  ctx.plugins["deep-link"] = {{"desktop", {{"schemes", {"hollarn"}}}}};
  ctx.plugins["updater"] = {{"endpoints", {updater::updater_endpoint()}}, {"pubkey", updater::updater_pubkey()}};
  ctx.default_icon = &kDefaultIcon;
  ctx.assets = std::make_shared<zelqo::assets::AssetStore>(table);
  return ctx;
}

AppContext build_app_context() { return build_app_context(zelqo::assets::embedded_table()); }

const zelqo::WindowConfig* find_window_config(const AppContext& ctx, std::string_view label) {
  for (const auto& w : ctx.windows)
    if (w.label == label) return &w;
  return nullptr;
}

std::string csp_to_string(const ContentSecurityPolicy& csp) {
  std::string out;
  for (const auto& [directive, sources] : csp) {
    if (!out.empty()) out += "; ";
    out += directive;
    if (!sources.empty()) out += " " + sources;
  }
  return out;
}

std::string csp_header(const AppContext& ctx, std::string_view page, const std::vector<std::string>& channel_sources) {
  ContentSecurityPolicy csp = ctx.csp;
  // After 'self', where the channel's forms have always stood.
  std::string channels;
  for (const auto& c : channel_sources) channels += " " + c;
  std::string& connect = csp["connect-src"];
  const std::string self = "'self'";
  if (connect.rfind(self, 0) == 0) connect.insert(self.size(), channels);
  else connect += channels;
  if (ctx.assets)
    for (const auto& h : ctx.assets->csp_hashes(page)) csp["script-src"] += " " + h;
  return csp_to_string(csp);
}

}  // namespace zelqo_desktop_lib

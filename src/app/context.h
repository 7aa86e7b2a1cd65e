// The generated application context: identity, the main window's entry, the content-security
// policy, the plugin settings, the package information, the default icon and the asset store.
// Everything is constant; only the embedded asset table comes from outside.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "framework/assets/assets.h"
#include "framework/window.h"

namespace zelqo_desktop_lib {

// Directive name -> its sources as one space-separated string (the order of the directives
// carries no meaning; the order of the sources does).
using ContentSecurityPolicy = std::map<std::string, std::string>;

struct PackageMetadata {
  std::string name = "Zelqo";
  std::string version = "0.2.16";
  std::string authors = "Zelqo";
  std::string description = "Zelqo for Mac";
  std::string package_identifier = "zelqo-desktop";
};

inline constexpr int kDefaultIconSize = 32;
using DefaultIcon = std::array<unsigned char, kDefaultIconSize * kDefaultIconSize * 4>;  // RGBA

struct AppContext {
  std::string product_name = "Zelqo";
  std::string version = "0.2.16";
  std::string identifier = "ai.hollarn.desktop";
  std::vector<zelqo::WindowConfig> windows;  // the main window's entry
  std::vector<std::string> capabilities;     // "main", "dock"
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> packaging_icons;
  ContentSecurityPolicy csp;
  ContentSecurityPolicy dev_csp;             // development builds only
  nlohmann::ordered_json plugins;            // "deep-link", "updater"
  PackageMetadata package;
  const DefaultIcon* default_icon = nullptr;
  std::shared_ptr<const zelqo::assets::AssetStore> assets;
};

// Builds the context around an embedded asset table.
AppContext build_app_context(const zelqo::assets::EmbeddedTable& table);
// The same around the program's own table.
AppContext build_app_context();

// The main window's configuration entry, or nullptr.
const zelqo::WindowConfig* find_window_config(const AppContext& ctx, std::string_view label);

// The "Content-Security-Policy" header of a page: the policy with the window host's command
// channel sources (WindowHost::channel_sources) added to "connect-src" and the asset store's
// script hashes for that page added to "script-src". The policy itself names no channel: a
// source that one host serves its bridge on (the Windows web view's http://ipc.localhost) is
// plain HTTP to a local port under another.
std::string csp_header(const AppContext& ctx, std::string_view page, const std::vector<std::string>& channel_sources);
// A policy as header text: "directive sources; directive sources".
std::string csp_to_string(const ContentSecurityPolicy& csp);

}  // namespace zelqo_desktop_lib

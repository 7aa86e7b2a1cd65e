#include "security/hooks.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "framework/assets/assets.h"
#include "framework/log.h"

namespace zelqo_desktop_lib::security {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The scheme as the parser normalises it (lower case).
std::string scheme_of(const boost::urls::url_view& url) { return lower(url.scheme()); }

}  // namespace

bool is_app_url(const boost::urls::url_view& url) {
  if (!url.has_authority()) return false;
  // Normalising lowers the host and decodes escapes of unreserved characters, as a browser
  // would before comparing ("ZELQO.localhost", "zelqo%2Elocalhost").
  boost::urls::url u(url);
  u.normalize_scheme();
  u.normalize_authority();
  if (u.host_type() != boost::urls::host_type::name) return false;
  std::string host = lower(u.host());
  if (host.empty()) return false;
  std::string scheme(u.scheme());
  if (scheme == "http") return host == zelqo::assets::kHttpHost;
  if (scheme == zelqo::assets::kScheme) return host == zelqo::assets::kSchemeHost;
  return false;
}

void open_in_browser(zelqo::App& app, const boost::urls::url_view& url) {
  std::string scheme = scheme_of(url);
  if (scheme == "http" || scheme == "https" || scheme == "mailto") {
    auto r = app.open_url(std::string(url.buffer()));
    if (!r.ok()) zelqo::log::warn(kLogTarget, "could not open an external link: " + r.error());
    return;
  }
  zelqo::log::warn(kLogTarget, "blocked a link with the " + scheme + " scheme");
}

bool guard_navigation(zelqo::App& app, const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;  // nothing we could name or open
  if (is_app_url(*parsed)) return true;
  open_in_browser(app, *parsed);
  return false;
}

void open_new_window_externally(zelqo::App& app, const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return;
  open_in_browser(app, *parsed);
}

bool refuse_download(const std::string&) { return false; }

zelqo::WindowHooks window_hooks(zelqo::App& app) {
  zelqo::WindowHooks h;
  h.navigation = [&app](const std::string& url) { return guard_navigation(app, url); };
  h.new_window = [&app](const std::string& url) { open_new_window_externally(app, url); };
  h.download = refuse_download;
  return h;
}

}  // namespace zelqo_desktop_lib::security

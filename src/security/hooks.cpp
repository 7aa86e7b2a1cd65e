/*
 * Applies the link policy to each web view. guard_navigation parses the URL and lets it through
 * only when its origin is one of the host's app origins; otherwise it passes the URL to
 * open_in_browser and cancels the navigation. New-window requests always go to open_in_browser,
 * and downloads are always refused. window_hooks binds the three hooks to an App reference, which
 * must outlive the returned hooks.
 */
#include "security/hooks.h"

#include <algorithm>

#include "framework_core/log.h"

namespace zelqo_desktop_lib::security {

bool is_app_url(const zelqo::Url& url, const std::vector<std::string>& origins) {
  // A URL with no host, or an empty one, is never treated as one of the program's own pages,
  // whatever its scheme.
  if (!url.has_host || url.host.empty()) return false;
  return std::find(origins.begin(), origins.end(), url.origin()) != origins.end();
}

void open_in_browser(zelqo::App& app, const std::string& text, const zelqo::Url& url) {
  const std::string& scheme = url.scheme;
  if (scheme == "http" || scheme == "https" || scheme == "mailto") {
    auto r = app.open_url(text);
    // A failure to open the link is only logged, so the navigation hook still returns false and
    // the window stays put.
    if (!r.ok()) zelqo::log::warn(kLogTarget, "could not open an external link: " + r.error());
    return;
  }
  zelqo::log::warn(kLogTarget, "blocked a link with the " + scheme + " scheme");
}

bool guard_navigation(zelqo::App& app, const std::string& url) {
  auto parsed = zelqo::parse_url(url);
  if (!parsed) {
    zelqo::log::warn(kLogTarget, "blocked a link that does not read as a URL");
    return false;
  }
  if (is_app_url(*parsed, app.host().app_origins())) return true;
  open_in_browser(app, url, *parsed);
  return false;
}

void open_new_window_externally(zelqo::App& app, const std::string& url) {
  auto parsed = zelqo::parse_url(url);
  if (!parsed) {
    zelqo::log::warn(kLogTarget, "blocked a link that does not read as a URL");
    return;
  }
  open_in_browser(app, url, *parsed);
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

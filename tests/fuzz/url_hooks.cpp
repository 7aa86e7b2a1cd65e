// URL reading and the web views' hooks: what the origin check accepts must not change when the
// URL is written out and read again (the host hands over normalised forms), the navigation hook
// agrees with the check, and no hook opens a window or lets a download through.
#include <cctype>
#include <optional>

#include "framework/url.h"
#include "fuzz_support.h"
#include "security/hooks.h"

namespace sec = zelqo_desktop_lib::security;

namespace {

bool same(const zelqo::Url& a, const zelqo::Url& b) {
  return a.scheme == b.scheme && a.has_host == b.has_host && a.host == b.host && a.port == b.port &&
         a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

// The host a browser reads from a plain "scheme://authority/..." text: what follows the last
// '@' of the authority, up to a port. None for texts with anything the URL standard rewrites
// (spaces, controls, backslashes, percent signs, brackets), which this simple reading leaves alone.
std::optional<std::string> plain_host(std::string_view text) {
  for (unsigned char c : text)
    if (c <= 0x20 || c >= 0x7f || c == '\\' || c == '%' || c == '[' || c == ']') return std::nullopt;
  // The "://" must follow the scheme: one later on is inside the path.
  auto sep = text.find(':');
  if (sep == std::string_view::npos || sep == 0 || text.substr(sep, 3) != "://") return std::nullopt;
  auto authority = text.substr(sep + 3);
  // More slashes are read as one run before the authority, which this reading leaves alone.
  if (authority.starts_with('/')) return std::nullopt;
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string host(authority.substr(0, authority.find(':')));
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::unique_ptr<zelqo::App> app = zelqo::fuzz::headless_app();
  static const zelqo::WindowHooks hooks = sec::window_hooks(*app);
  static const std::vector<std::string> origins = app->host().app_origins();
  const std::string text(zelqo::fuzz::text_of(data, size));

  auto url = zelqo::parse_url(text);
  const bool accepted = url && sec::is_app_url(*url, origins);
  if (url) {
    auto again = zelqo::parse_url(url->href());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(sec::is_app_url(*again, origins) == accepted);
    FUZZ_CHECK(again->origin() == url->origin());
    if (accepted) FUZZ_CHECK(same(*again, *url));
  }
  // The browser's host, not one inside the user information, decides.
  static const std::vector<std::string> web_origin = {"http://zelqo.localhost"};
  for (const auto* list : {&origins, &web_origin}) {
    if (!url || !sec::is_app_url(*url, *list)) continue;
    if (auto host = plain_host(text)) FUZZ_CHECK(*host == url->host);
  }
  FUZZ_CHECK(hooks.navigation(text) == accepted);
  hooks.new_window(text);
  FUZZ_CHECK(app->window("main") && app->window("dock"));
  if (hooks.download) FUZZ_CHECK(!hooks.download(text));
  return 0;
}

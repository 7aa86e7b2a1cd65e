/*
 * Turns links of the program's own scheme into actions on the running application. An event
 * payload is parsed into URLs, then each URL is classified by host and path and sent to the
 * sign-in handler or the integrations handler. The sign-in handler hands the result to the sign-in
 * waiting for the link's state. The integrations handler forwards a cleaned record to the main
 * page. Both handlers end by bringing the main window forward, even when the link itself is
 * ignored.
 */
#include "deeplink/deeplink.h"

#include <algorithm>
#include <map>

#include "auth/encoding.h"
#include "auth/sign_in.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "framework_core/log.h"

namespace zelqo_desktop_lib::deeplink {
namespace {

// Only lowercase ASCII letters, digits and underscores, 1 to kMaxToolkitChars long; "Slack" fails
// on its capital letter and is dropped rather than corrected.
bool valid_toolkit(const std::string& v) {
  if (v.empty() || v.size() > kMaxToolkitChars) return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// A link without a query yields no members rather than an error.
std::vector<std::pair<std::string, std::string>> query_members(const zelqo::Url& url) {
  if (!url.query) return {};
  return auth::form_urldecode(*url.query);
}

// The host may leave the callback empty, for example in tests; then nothing is shown.
void show_main(DeepLinkHost& host) {
  if (host.show_main_window) host.show_main_window();
}

void handle_sign_in_callback(DeepLinkHost& host, const zelqo::Url& url) {
  std::map<std::string, std::string> members;
  for (auto& [k, v] : query_members(url)) members[k] = v;  // a repeated name: the last value counts

  auto state = members.find("state");
  // Without a state the code cannot be matched to any waiting sign-in, so it is not passed on at
  // all.
  if (state == members.end()) {
    zelqo::log::warn(auth::kLogTarget, "ignored a sign-in link without a state");
    return show_main(host);
  }
  auto code = members.find("code");
  // An error member, or a missing, empty or over-long code, turns the link into a denial. The
  // waiting sign-in still receives this denial and ends, so it does not stay pending.
  const bool denied = members.count("error") || code == members.end() || code->second.empty() ||
                      code->second.size() > kMaxSignInCodeBytes;
  auth::SignInResult result = denied ? auth::SignInResult(zelqo::err(auth::AuthError::of(auth::AuthError::Kind::Denied)))
                                     : auth::SignInResult(code->second);
  if (!auth::complete_pending_sign_in(host.auth, state->second, std::move(result)))
    zelqo::log::warn(auth::kLogTarget, "ignored a sign-in link no sign-in is waiting for");
  show_main(host);
}

void handle_integrations_callback(DeepLinkHost& host, const zelqo::Url& url) {
  std::optional<std::string> toolkit, error;
  // Repeated members: the last valid toolkit wins, and an invalid one never clears an earlier
  // valid one.
  for (auto& [k, v] : query_members(url)) {
    if (k == "toolkit") {
      if (valid_toolkit(v)) toolkit = v;
    } else if (k == "error") {
      error = clean_link_text(v, kMaxLinkErrorChars);
    }
  }
  const auto payload = integrations_callback_json(toolkit, error);
  // Without an emit callback the event counts as failed, so the same warning path logs it.
  zelqo::Status<> sent = host.emit ? host.emit(std::string(kIntegrationsEvent), "main", payload)
                                   : zelqo::Status<>(zelqo::err(std::string("no event bus")));
  if (!sent) zelqo::log::warn(kLogTarget, "could not pass an integrations link to the page: " + sent.error());
  show_main(host);
}

}  // namespace

LinkKind classify_link(const zelqo::Url& url) {
  if (url.scheme != zelqo::kDeepLinkScheme || !url.has_host || !url.port.empty()) return LinkKind::Unrecognised;
  if (url.path != "/callback") return LinkKind::Unrecognised;
  const std::string& host = url.host;
  if (host == "oauth") return LinkKind::SignInCallback;
  if (host == "integrations") return LinkKind::IntegrationsCallback;
  return LinkKind::Unrecognised;
}

std::optional<zelqo::Url> parse_link(std::string_view text) { return zelqo::parse_url(text); }

void handle_deep_link(DeepLinkHost& host, const zelqo::Url& url) {
  switch (classify_link(url)) {
    case LinkKind::SignInCallback: return handle_sign_in_callback(host, url);
    case LinkKind::IntegrationsCallback: return handle_integrations_callback(host, url);
    case LinkKind::Unrecognised: break;
  }
  zelqo::log::warn(kLogTarget, "ignored an unrecognised hollarn link");
}

void handle_deep_link_event(DeepLinkHost& host, const nlohmann::json& payload) {
  // All or nothing: one non-string or unreadable entry drops the whole payload before any of its
  // links is handled.
  if (!payload.is_array()) return;
  std::vector<zelqo::Url> links;
  for (const auto& item : payload) {
    if (!item.is_string()) return;
    auto link = parse_link(item.get_ref<const std::string&>());
    if (!link) return;
    links.push_back(std::move(*link));
  }
  for (const auto& link : links) handle_deep_link(host, link);
}

std::function<void(const nlohmann::json&)> deep_link_listener(DeepLinkHost& host) {
  // The lambda keeps only a reference, so the host must stay alive for as long as the listener is
  // registered.
  return [&host](const nlohmann::json& payload) { handle_deep_link_event(host, payload); };
}

std::string clean_link_text(std::string_view text, std::size_t max_chars) {
  std::u32string kept;
  for (char32_t c : zelqo::utf8::decode(text)) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    // Control characters are skipped before the count, so they do not use up the budget: with
    // max_chars 3, "a\nbcd" becomes "abc".
    if (kept.size() == max_chars) break;
    kept.push_back(c);
  }
  return zelqo::utf8::encode(kept);
}

nlohmann::ordered_json integrations_callback_json(const std::optional<std::string>& toolkit,
                                                  const std::optional<std::string>& error) {
  // Starts as an empty object, so with neither value present the page still receives {} rather
  // than null.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (toolkit) out["toolkit"] = *toolkit;
  if (error) out["error"] = *error;
  return out;
}

}  // namespace zelqo_desktop_lib::deeplink

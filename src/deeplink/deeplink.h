// Links of the program's URL scheme "hollarn": the browser sign-in's callback and the
// integrations callback. Every link is checked strictly; a sign-in code goes only to the
// sign-in waiting for exactly that link's state. Runs on the main thread.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_state.h"
#include "framework/result.h"
#include "framework/url.h"

namespace zelqo_desktop_lib::deeplink {

inline constexpr std::string_view kLogTarget = "zelqo_desktop_lib::deeplink";
inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";
inline constexpr std::string_view kIntegrationsEvent = "deeplink://integrations-callback";
inline constexpr std::size_t kMaxSignInCodeBytes = 512;
inline constexpr std::size_t kMaxToolkitChars = 40;
inline constexpr std::size_t kMaxLinkErrorChars = 200;

// What a link needs of the application.
struct DeepLinkHost {
  auth::AuthState& auth;
  // Emits an event to the windows with one label; the payload's key order is kept.
  std::function<zelqo::Status<>(const std::string& event, const std::string& target,
                                const nlohmann::ordered_json& payload)>
      emit;
  // Finds the window "main" and unminimizes, shows and focuses it (nothing when it is missing).
  std::function<void()> show_main_window;
};

enum class LinkKind { SignInCallback, IntegrationsCallback, Unrecognised };

// Scheme "hollarn" (any case), host "oauth" or "integrations" exactly, path "/callback" exactly.
LinkKind classify_link(const zelqo::Url& url);

// Reads one link as a browser would; none when it does not read.
std::optional<zelqo::Url> parse_link(std::string_view text);

void handle_deep_link(DeepLinkHost& host, const zelqo::Url& url);

// The payload of "deep-link://new-url": a JSON array of URL strings. Anything else is ignored
// without a message; otherwise each link is handled in order.
void handle_deep_link_event(DeepLinkHost& host, const nlohmann::json& payload);

// The listener for "deep-link://new-url" (the host must outlive it).
std::function<void(const nlohmann::json&)> deep_link_listener(DeepLinkHost& host);

// Control characters (U+0000..U+001F, U+007F..U+009F) removed, then cut to max_chars scalar
// values.
std::string clean_link_text(std::string_view text, std::size_t max_chars);

// {"toolkit": ..., "error": ...} in this order, each only when present.
nlohmann::ordered_json integrations_callback_json(const std::optional<std::string>& toolkit,
                                                  const std::optional<std::string>& error);

}  // namespace zelqo_desktop_lib::deeplink

/*
 * Shows desktop toasts through the platform's notification service and keeps a mutex-guarded list
 * of the toasts shown, capped at kMaxShownToasts. show_toast registers the app identity once,
 * derives the tag from the launch text, cleans the title and body, asks the list for an earlier
 * toast's handle to replace, shows the content and records the result. The click handler is
 * attached on the first call to service(), so it is in place before any toast appears. That
 * handler looks the clicked handle up in the same list to find the launch text.
 */
#include "notify/toast.h"

#include <algorithm>

#include "base/utf8.h"
#include "framework/app.h"
#include "framework_core/log.h"
#include "framework/paths.h"
#include "notify/activation.h"

namespace zelqo_desktop_lib::notify {
namespace {

// Characters no toast may hold: controls other than tab and line breaks, and the two
// noncharacters U+FFFE and U+FFFF.
bool dropped(char32_t c) {
  if (c == U'\t' || c == U'\n' || c == U'\r') return false;
  return c < 0x20 || c == 0xFFFE || c == 0xFFFF;
}

// Escape only decides whether XML special characters become entities; dropped characters go in
// both modes, so "a<b" followed by U+0001 becomes "a&lt;b" escaped and "a<b" plain.
template <bool Escape>
std::string clean(std::string_view text) {
  std::u32string out;
  // Decoding to code points first lets the drop test and the escapes see whole characters, not
  // single UTF-8 bytes.
  for (char32_t c : zelqo::utf8::decode(text)) {
    if (dropped(c)) continue;
    if constexpr (Escape) {
      switch (c) {
        case U'&': out += U"&amp;"; continue;
        case U'<': out += U"&lt;"; continue;
        case U'>': out += U"&gt;"; continue;
        case U'"': out += U"&quot;"; continue;
        case U'\'': out += U"&apos;"; continue;
        default: break;
      }
    }
    out.push_back(c);
  }
  return zelqo::utf8::encode(out);
}

// A click the platform reports: routed on the launch text kept for that toast.
void on_platform_activation(const platform::ToastHandle& handle) {
  if (auto launch = shown_toasts().launch_for(handle)) on_toast_activated(*launch);
}

// The platform's service, with the click handler attached before the first toast.
platform::Notifications& service() {
  static std::once_flag once;
  auto& s = platform::default_notifications();
  std::call_once(once, [&s] { s.set_activation_handler(on_platform_activation); });
  return s;
}

}  // namespace

std::string escape_toast_xml(std::string_view text) { return clean<true>(text); }
std::string plain_toast_text(std::string_view text) { return clean<false>(text); }

std::string toast_tag(std::string_view launch) {
  // Launch texts that agree in their first kTagChars characters share a tag, so their toasts
  // replace each other.
  return zelqo::utf8::lossy(zelqo::utf8::first_chars(launch, kTagChars));
}

std::optional<platform::ToastHandle> ShownToasts::handle_for_tag(std::string_view tag) const {
  std::lock_guard lock(mu_);
  // Searching newest first; since record keeps each tag once, at most one entry can match.
  for (auto it = list_.rbegin(); it != list_.rend(); ++it)
    if (it->tag == tag) return it->handle;
  return std::nullopt;
}

void ShownToasts::record(ShownToast toast) {
  std::lock_guard lock(mu_);
  // Removing the same tag before appending moves it to the newest place; with 32 other tags held,
  // the list reaches 33 and the oldest is popped.
  std::erase_if(list_, [&](const ShownToast& t) { return t.tag == toast.tag; });
  list_.push_back(std::move(toast));
  while (list_.size() > kMaxShownToasts) list_.pop_front();
}

std::optional<std::string> ShownToasts::launch_for(const platform::ToastHandle& handle) const {
  std::lock_guard lock(mu_);
  for (auto it = list_.rbegin(); it != list_.rend(); ++it)
    if (it->handle == handle) return it->launch;
  return std::nullopt;
}

std::vector<ShownToast> ShownToasts::entries() const {
  std::lock_guard lock(mu_);
  // Copies under the lock so callers iterate without holding mu_.
  return {list_.begin(), list_.end()};
}

ShownToasts& shown_toasts() {
  static ShownToasts list;
  return list;
}

void ensure_app_identity() {
  static std::once_flag once;
  std::call_once(once, [] { service().register_app_identity(zelqo::paths::kAppIdentifier, zelqo::PackageInfo{}.name); });
}

bool show_toast(const std::string& launch, const std::string& title, const std::string& body) {
  ensure_app_identity();
  auto& s = service();
  std::string tag = toast_tag(launch);
  platform::ToastContent content;
  content.app_name = zelqo::PackageInfo{}.name;
  content.app_id = zelqo::paths::kAppIdentifier;
  content.group = std::string(kToastGroup);
  content.title = plain_toast_text(title);
  content.body_plain = plain_toast_text(body);
  content.body_markup = escape_toast_xml(body);
  content.replaces = shown_toasts().handle_for_tag(tag);
  auto shown = s.show(content);
  // On failure nothing is recorded, so an earlier toast with this tag stays the one to replace.
  if (!shown) {
    zelqo::log::warn(s.log_target(), "could not show a toast: " + shown.error());
    return false;
  }
  shown_toasts().record({std::move(tag), launch, std::move(shown.value())});
  return true;
}

platform::NotificationPermission notification_setting() {
  ensure_app_identity();
  return service().setting(zelqo::paths::kAppIdentifier);
}

std::string_view permission_name(platform::NotificationPermission permission) {
  switch (permission) {
    case platform::NotificationPermission::Denied: return "denied";
    case platform::NotificationPermission::Authorized: return "authorized";
    case platform::NotificationPermission::Unavailable: break;
  }
  // Kept outside the switch so any value not named there also gives "unavailable".
  return "unavailable";
}

}  // namespace zelqo_desktop_lib::notify

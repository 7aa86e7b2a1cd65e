// Toasts for the whole program: `show_toast` is the one way to show one. A toast's launch text
// ("kind.id") is its tag's source and what a click on it routes on; a later toast with the same
// tag takes the earlier one's place on screen. The platform's service does the showing
// (platform/notifications.h).
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/notifications.h"

namespace zelqo_desktop_lib::notify {

inline constexpr std::size_t kTagChars = 64;
inline constexpr std::size_t kMaxShownToasts = 32;
inline constexpr std::string_view kToastGroup = "zelqo";

// The text with &, <, >, " and ' written as entities; tab, line feed and carriage return kept;
// other characters below U+0020 and U+FFFE, U+FFFF dropped; everything else copied.
std::string escape_toast_xml(std::string_view text);
// The same characters dropped, nothing escaped: for text the service shows as it is.
std::string plain_toast_text(std::string_view text);

// The first 64 characters (Unicode scalar values) of the launch text.
std::string toast_tag(std::string_view launch);

struct ShownToast {
  std::string tag;
  std::string launch;  // what a click on it routes on
  platform::ToastHandle handle;
};

// The toasts this process showed, oldest first, at most 32.
class ShownToasts {
 public:
  // The handle of the shown toast with this tag.
  std::optional<platform::ToastHandle> handle_for_tag(std::string_view tag) const;
  // Drops the entries with the toast's tag, appends it, and drops the oldest beyond 32.
  void record(ShownToast toast);
  // The launch text kept for the toast with this handle.
  std::optional<std::string> launch_for(const platform::ToastHandle& handle) const;
  std::vector<ShownToast> entries() const;

 private:
  mutable std::mutex mu_;
  std::deque<ShownToast> list_;
};

// SHOWN_TOASTS.
ShownToasts& shown_toasts();

// Shows one toast; false when the platform did not take it (logged "could not show a toast:
// {}"). Blocks on the platform (bounded): call it from the blocking pool or the tick thread,
// never from the main thread.
bool show_toast(const std::string& launch, const std::string& title, const std::string& body);

// Registers the application's identity for toasts the first time it is called in the process.
void ensure_app_identity();

// The person's notification setting for the application. Blocks like show_toast.
platform::NotificationPermission notification_setting();
// "denied", "authorized", "unavailable".
std::string_view permission_name(platform::NotificationPermission permission);

}  // namespace zelqo_desktop_lib::notify

// Toasts on Linux: the freedesktop Notifications service (org.freedesktop.Notifications) on the
// session bus, through GDBus.
//
// - A toast is Notify with the product name as app name, the title as summary, the body (escaped
//   only when the service announces "body-markup"), one action "default" so that a click on the
//   toast activates it, the hint "desktop-entry" (the application identifier) and the group as
//   the hint "category"; replaces_id carries the tag semantics.
// - Clicks arrive as the service's ActionInvoked signal; only a signal from the service that
//   showed the toast (the bus's unique name of the Notify reply's sender) with that toast's id
//   is passed on.
// - The setting: Unavailable when no service answers; Denied when GNOME's per-application
//   "enable" or the global "show-banners" is off (where those schemas are installed).
// - Every bus call is bounded (`call_limit`): a service that never answers is a failure.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/notifications.h"

namespace zelqo_desktop_lib::platform::freedesktop {

inline constexpr std::string_view kLogTarget = "zelqo_desktop_lib::platform::linux::notify";

struct DbusNotificationsOptions {
  // The bus to use; empty means the session bus of the environment.
  std::string bus_address;
  // The most one toast or one setting query may take, connecting included.
  std::chrono::milliseconds call_limit{3000};
};

// GNOME's relocatable path segment of an application id: lower case, every character other
// than a-z, 0-9 and '-' as '-', runs of '-' as one ("ai.hollarn.desktop" -> "ai-hollarn-desktop").
std::string gnome_notification_app_key(std::string_view app_id);

class DbusNotifications final : public Notifications {
 public:
  explicit DbusNotifications(DbusNotificationsOptions options = {});
  ~DbusNotifications() override;
  DbusNotifications(const DbusNotifications&) = delete;
  DbusNotifications& operator=(const DbusNotifications&) = delete;

  std::string_view log_target() const override { return kLogTarget; }
  zelqo::Result<ToastHandle> show(const ToastContent& toast) override;
  NotificationPermission setting(std::string_view app_id) override;
  void register_app_identity(std::string_view app_id, std::string_view display_name) override;
  void set_activation_handler(std::function<void(const ToastHandle&)> fn) override;
  // The signal loop and a connection under way: quit, cancelled and joined. A service that is
  // not stopped does so when it goes, within the default bound.
  std::vector<std::string> stop_threads(std::chrono::milliseconds bound) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelqo_desktop_lib::platform::freedesktop

// The desktop's notification service: showing a toast, routing a click on one back to the
// program, the person's notification setting for the program, and the program's identity as
// the service names it. The Linux backend speaks the freedesktop Notifications protocol on the
// session bus (src/platform/linux/notify).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelqo_desktop_lib::platform {

// The answer of the setting query (its values are those the pages know as codes).
enum class NotificationPermission : std::uint8_t { Denied = 1, Authorized = 2, Unavailable = 3 };

// What the platform needs to route a click on a toast it showed: compared, never read, by the
// portable code.
struct ToastHandle {
  std::uint32_t id = 0;  // the service's notification id
  std::string service;   // who showed it (the bus's unique name of the service)
  bool operator==(const ToastHandle&) const = default;
};

struct ToastContent {
  std::string app_name;  // the product name the service shows
  std::string app_id;    // the application identifier (the desktop entry's id)
  std::string group;     // the program's toast group
  std::string title;     // plain text
  // The body twice: as plain text, and escaped for a service that reads markup in it; the
  // backend sends the form its service takes.
  std::string body_plain;
  std::string body_markup;
  // The earlier toast this one takes the place of on screen.
  std::optional<ToastHandle> replaces;
};

class Notifications {
 public:
  virtual ~Notifications() = default;

  // The module path the toast failures are logged under.
  virtual std::string_view log_target() const = 0;

  // Shows the toast; the failure is the service's error text. Bounded: a service that does not
  // answer within a few seconds is a failure.
  virtual zelqo::Result<ToastHandle> show(const ToastContent& toast) = 0;

  // The person's setting for the application; Unavailable when no service answers. Bounded
  // like show.
  virtual NotificationPermission setting(std::string_view app_id) = 0;

  // Makes the application known to the service under its identifier and display name.
  // Failures are silent.
  virtual void register_app_identity(std::string_view app_id, std::string_view display_name) = 0;

  // Clicks on toasts this process showed: fn runs on a thread of the platform with the clicked
  // toast's handle. Replaces an earlier handler.
  virtual void set_activation_handler(std::function<void(const ToastHandle&)> fn) = 0;

  // At the program's end: the service's own threads (its signal loop, a connection under way)
  // are asked to stop and joined within `bound`; gives the names of those still running. Later
  // toasts fail.
  virtual std::vector<std::string> stop_threads(std::chrono::milliseconds bound) {
    (void)bound;
    return {};
  }
};

// The platform's service for the program (created on first use, lives until exit).
Notifications& default_notifications();

}  // namespace zelqo_desktop_lib::platform

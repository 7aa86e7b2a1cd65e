/*
 * Gives the Windows build a credential store and a notification service that both report
 * themselves unavailable: every secret call fails with SecretErrorKind::Unavailable and
 * windows::kNotAvailable, a toast fails with that text, and the setting query answers Unavailable.
 * Each object is a function-local static, built on the first call and kept until exit, so every
 * caller shares the same one.
 */
#include "platform/notifications.h"
#include "platform/secrets.h"
#include "platform/windows/unavailable.h"

namespace zelqo_desktop_lib::platform {

namespace {

// load_if_unlocked and open_entry are inherited: the first calls load and so fails too, while
// open_entry still hands out a NamedSecretEntry whose load and save then fail through this store.
class UnavailableStore final : public SecretStore {
 public:
  std::string_view display_name() const override { return "Windows Credential Manager"; }
  zelqo::Result<std::optional<std::string>, SecretError> load(std::string_view, std::string_view) override {
    return zelqo::err(unavailable());
  }
  zelqo::Status<SecretError> save(std::string_view, std::string_view, std::string_view) override {
    return zelqo::err(unavailable());
  }
  zelqo::Status<SecretError> remove(std::string_view, std::string_view) override { return zelqo::err(unavailable()); }

 private:
  static SecretError unavailable() { return SecretError{SecretErrorKind::Unavailable, windows::kNotAvailable}; }
};

// stop_threads is inherited and gives an empty list, as nothing here starts a thread; the handler
// passed to set_activation_handler is dropped, so it never runs.
class UnavailableNotifications final : public Notifications {
 public:
  std::string_view log_target() const override { return "zelqo_desktop_lib::notify"; }
  zelqo::Result<ToastHandle> show(const ToastContent&) override { return zelqo::err(std::string(windows::kNotAvailable)); }
  NotificationPermission setting(std::string_view) override { return NotificationPermission::Unavailable; }
  void register_app_identity(std::string_view, std::string_view) override {}
  void set_activation_handler(std::function<void(const ToastHandle&)>) override {}
};

}  // namespace

SecretStore& default_secret_store() {
  static UnavailableStore store;
  return store;
}

Notifications& default_notifications() {
  static UnavailableNotifications notifications;
  return notifications;
}

}  // namespace zelqo_desktop_lib::platform

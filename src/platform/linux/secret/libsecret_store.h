// The credential store on Linux: the freedesktop Secret Service (gnome-keyring, KWallet's
// bridge, ...) through libsecret. Entries carry the attributes "service" and "username", so
// `secret-tool lookup service <service> username <account>` finds them.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/secrets.h"

namespace zelqo {
class OwnedThreads;
}

namespace zelqo_desktop_lib::platform::secret_service {

struct LibsecretOptions {
  // The collection entries live in: an alias ("default") or a collection's D-Bus object path.
  std::string collection = "default";
  // The most one call may take. A hung daemon would otherwise block for the D-Bus default of
  // about 25 seconds per message (and a lookup sends several).
  std::chrono::milliseconds call_limit{5000};
  // The most unlocking a locked collection may take: the Secret Service asks the person for the
  // keyring's password in a prompt of its own, and the call waits for the answer.
  std::chrono::milliseconds unlock_limit{120000};
};

class Unlocker;

class LibsecretStore final : public SecretStore {
 public:
  explicit LibsecretStore(LibsecretOptions options = {});

  std::string_view display_name() const override { return "Secret Service"; }
  zelqo::Result<std::optional<std::string>, SecretError> load(std::string_view service,
                                                              std::string_view account) override;
  // No unlock prompt: a locked collection answers Locked.
  zelqo::Result<std::optional<std::string>, SecretError> load_if_unlocked(std::string_view service,
                                                                          std::string_view account) override;
  zelqo::Status<SecretError> save(std::string_view service, std::string_view account,
                                  std::string_view secret) override;
  zelqo::Status<SecretError> remove(std::string_view service, std::string_view account) override;
  // Connects (with the transfer session), finds the collection and checks it is unlocked, once.
  zelqo::Result<std::unique_ptr<SecretEntry>, SecretError> open_entry(std::string_view service,
                                                                      std::string_view account) override;
  // The calls' threads (a call past its limit may still be in libsecret): cancelled and joined.
  // A store that is not stopped does so when it goes, within the default bound.
  std::vector<std::string> stop_threads(std::chrono::milliseconds bound) override;

  // Every call that finds the collection locked unlocks it through the Secret Service's prompt
  // first (one prompt at a time for all callers, within unlock_limit) and then goes on; only a
  // prompt dismissed, failed or unanswered in time leaves it Locked.

 private:
  LibsecretOptions options_;
  std::shared_ptr<zelqo::OwnedThreads> threads_;
  std::shared_ptr<Unlocker> unlocker_;
};

}  // namespace zelqo_desktop_lib::platform::secret_service

// The system's credential store: one secret per (service, account) pair, kept across restarts.
// The Linux backend is the Secret Service through libsecret (src/platform/linux/secret).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/result.h"

namespace zelqo_desktop_lib::platform {

enum class SecretErrorKind {
  Unavailable,  // no store on this machine, or it could not be reached
  Locked,       // the store's collection is locked (a lookup would wrongly answer "nothing")
  Timeout,      // the store did not answer within the call's limit
  Failed,       // the store answered with an error
};

struct SecretError {
  SecretErrorKind kind = SecretErrorKind::Failed;
  std::string message;  // never holds a secret
};

// "unavailable", "locked", "timeout", "failed".
inline std::string_view secret_error_kind_name(SecretErrorKind kind) {
  switch (kind) {
    case SecretErrorKind::Unavailable: return "unavailable";
    case SecretErrorKind::Locked: return "locked";
    case SecretErrorKind::Timeout: return "timeout";
    case SecretErrorKind::Failed: break;
  }
  return "failed";
}

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The store's name as the person knows it ("Secret Service"), for messages.
  virtual std::string_view display_name() const = 0;

  // The secret, or none when no entry exists. The secret is returned as stored (possibly empty).
  virtual zelqo::Result<std::optional<std::string>, SecretError> load(std::string_view service,
                                                                      std::string_view account) = 0;
  // Creates or replaces the entry.
  virtual zelqo::Status<SecretError> save(std::string_view service, std::string_view account,
                                          std::string_view secret) = 0;
  // Removes the entry; a missing entry is success.
  virtual zelqo::Status<SecretError> remove(std::string_view service, std::string_view account) = 0;
};

// The platform's store for the program (shared, created on first use, lives until exit).
SecretStore& default_secret_store();

}  // namespace zelqo_desktop_lib::platform

// The system's credential store: one secret per (service, account) pair, kept across restarts.
// The Linux backend is the Secret Service through libsecret (src/platform/linux/secret).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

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

// One entry reached once for several calls: whatever reaching it costs (a connection, a
// session, the collection) is paid when it is opened, so that a save afterwards is one write.
class SecretEntry {
 public:
  virtual ~SecretEntry() = default;
  virtual zelqo::Result<std::optional<std::string>, SecretError> load() = 0;
  virtual zelqo::Status<SecretError> save(std::string_view secret) = 0;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The store's name as the person knows it ("Secret Service"), for messages.
  virtual std::string_view display_name() const = 0;

  // The secret, or none when no entry exists. The secret is returned as stored (possibly empty).
  virtual zelqo::Result<std::optional<std::string>, SecretError> load(std::string_view service,
                                                                      std::string_view account) = 0;
  // The same without ever asking the person to unlock the store: a locked store answers
  // Locked. A store that never asks reads as load does.
  virtual zelqo::Result<std::optional<std::string>, SecretError> load_if_unlocked(std::string_view service,
                                                                                  std::string_view account) {
    return load(service, account);
  }
  // Creates or replaces the entry.
  virtual zelqo::Status<SecretError> save(std::string_view service, std::string_view account,
                                          std::string_view secret) = 0;
  // Removes the entry; a missing entry is success.
  virtual zelqo::Status<SecretError> remove(std::string_view service, std::string_view account) = 0;
  // The entry, opened for the calls that follow; a store with nothing to open answers at once.
  virtual zelqo::Result<std::unique_ptr<SecretEntry>, SecretError> open_entry(std::string_view service,
                                                                              std::string_view account);
  // At the program's end: the store's own threads (calls still under way) are asked to stop
  // and joined within `bound`; gives the names of those still running. Later calls fail.
  virtual std::vector<std::string> stop_threads(std::chrono::milliseconds bound) {
    (void)bound;
    return {};
  }
};

namespace detail {
// An entry that is only a name: each call goes through the store.
class NamedSecretEntry final : public SecretEntry {
 public:
  NamedSecretEntry(SecretStore& store, std::string_view service, std::string_view account)
      : store_(store), service_(service), account_(account) {}
  zelqo::Result<std::optional<std::string>, SecretError> load() override { return store_.load(service_, account_); }
  zelqo::Status<SecretError> save(std::string_view secret) override { return store_.save(service_, account_, secret); }

 private:
  SecretStore& store_;
  std::string service_, account_;
};
}  // namespace detail

inline zelqo::Result<std::unique_ptr<SecretEntry>, SecretError> SecretStore::open_entry(std::string_view service,
                                                                                       std::string_view account) {
  return std::unique_ptr<SecretEntry>(std::make_unique<detail::NamedSecretEntry>(*this, service, account));
}

// The platform's store for the program (shared, created on first use, lives until exit).
SecretStore& default_secret_store();

}  // namespace zelqo_desktop_lib::platform

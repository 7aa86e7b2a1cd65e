// Test helpers for gnome-keyring: a collection of its own with a known password (created
// without a prompt through the daemon's master-password interface), locking and unlocking it,
// and running secret-tool.
#pragma once

#include <optional>
#include <string>

namespace zelqo::test {

class KeyringCollection {
 public:
  // Creates a collection labelled `label`; path() is empty when that failed (see error()).
  explicit KeyringCollection(const std::string& label, const std::string& password = "collection-password");
  ~KeyringCollection();  // deletes it (unlocked first)
  KeyringCollection(const KeyringCollection&) = delete;
  KeyringCollection& operator=(const KeyringCollection&) = delete;

  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }
  bool lock();
  bool unlock();
  std::optional<bool> locked() const;

 private:
  std::string path_;
  std::string password_;
  std::string error_;
};

// `secret-tool lookup service <service> username <account>`: its output, or none when it
// found nothing (exit status 1).
std::optional<std::string> secret_tool_lookup(const std::string& service, const std::string& account);
// `secret-tool store --label=... service <service> username <account>` with the secret on stdin.
bool secret_tool_store(const std::string& service, const std::string& account, const std::string& secret);

}  // namespace zelqo::test

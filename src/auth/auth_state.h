// The account's managed state and the token functions every caller of the service uses:
// the refresh token in the credential store, the in-memory access token with its generation
// counter, the single-flight refresh, and the service's API addresses.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_error.h"
#include "auth/tokens.h"
#include "framework/async.h"
#include "framework/clock.h"
#include "framework/result.h"
#include "net/http_client.h"
#include "platform/secrets.h"

namespace zelqo_desktop_lib::auth {

inline constexpr std::string_view kLogTarget = "zelqo_desktop_lib::auth";

// Where the refresh token lives in the credential store.
struct CredentialEntry {
  std::string service = "ai.hollarn.desktop";
  std::string account = "refresh_token";
};

using SignInResult = zelqo::Result<std::string, AuthError>;  // the authorisation code, or Cancelled/Denied

// A one-shot channel carrying one SignInResult from the deep-link handler (or a cancellation)
// to the waiting browser sign-in.
class SignInChannel {
  struct Slot;

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept;
    ~Sender();
    // False when nobody waits any more (the value is dropped).
    bool send(SignInResult value);

   private:
    void drop();
    std::shared_ptr<Slot> slot_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    Receiver(Receiver&&) noexcept = default;
    ~Receiver();
    // Waits at most `real` (wall) time for a value or for the sender to go away. Returns the
    // value when one came; `closed` tells that the sender went away without one.
    std::optional<SignInResult> wait_for(std::chrono::milliseconds real, bool& closed);
    // The same as a coroutine that holds no thread while it waits.
    zelqo::Task<std::optional<SignInResult>> async_wait_for(std::chrono::milliseconds real, bool& closed);

   private:
    std::optional<SignInResult> take(bool& closed);
    // The value or the sender's going, with the slot's mutex held.
    std::optional<SignInResult> take_locked(bool& closed);
    std::shared_ptr<Slot> slot_;
  };

  static std::pair<Sender, Receiver> make();

 private:
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<SignInResult> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    // Set while a coroutine waits: ends its wait (called under mu).
    std::function<void()> wake;
  };
};

struct PendingSignIn {
  std::string state;  // 22 characters: 16 random bytes, base64url
  SignInChannel::Sender sender;
};

class AuthState {
 public:
  static constexpr std::string_view kTypeName = "zelqo_desktop_lib::auth::AuthState";

  // The store defaults to the platform's; tests may pass another entry to stay apart.
  explicit AuthState(net::HttpClient client, platform::SecretStore& store = platform::default_secret_store(),
                     CredentialEntry entry = {});
  AuthState(const AuthState&) = delete;
  AuthState& operator=(const AuthState&) = delete;

  net::HttpClient client;             // shared by the refresh and the sign-in requests
  platform::SecretStore& store;
  const CredentialEntry entry;

  // Held for a whole refresh and around storing a sign-in's tokens; the only lock held across
  // a request. Its waiters hold no thread. Lock order: refresh_lock, then the cache mutex.
  zelqo::AsyncMutex refresh_lock;

  // The browser sign-in waiting for its link (at most one).
  std::mutex pending_mu;
  std::optional<PendingSignIn> pending;

 private:
  friend std::optional<std::string> cached_access_token(const AuthState& state);
  friend void set_cached_access_token(AuthState& state, std::optional<std::string> token);
  friend std::uint64_t token_generation(const AuthState& state);

  mutable std::mutex cache_mu_;
  std::optional<std::string> cached_access_token_;
  std::atomic<std::uint64_t> generation_{0};

 public:
  // Refreshes finished under the lock so far, and the failure of the last one when it failed
  // (written under the lock): a caller that waited while a refresh failed ends with that failure
  // instead of spending a refresh of its own.
  std::atomic<std::uint64_t> refreshes_done{0};
  std::optional<AuthError> last_refresh_failure;
};

// ---- credential store ----
// The credential-store entry, opened for the calls that follow (Keychain when it cannot be).
zelqo::Result<std::unique_ptr<platform::SecretEntry>, AuthError> refresh_token_entry(AuthState& state);
// None when no token is stored (a missing entry or an empty secret).
zelqo::Result<std::optional<std::string>, AuthError> load_refresh_token(AuthState& state);
zelqo::Result<std::optional<std::string>, AuthError> load_refresh_token(platform::SecretEntry& entry);
zelqo::Result<bool, AuthError> has_stored_session(AuthState& state);
// The same for background checks: the person is never asked to unlock the store, and a locked
// one fails (Keychain) as an unknown answer.
zelqo::Result<bool, AuthError> has_stored_session_if_unlocked(AuthState& state);
// Clears the cached access token (the generation moves on), then deletes the entry.
zelqo::Status<AuthError> clear_session(AuthState& state);
// Writes the refresh token first; only then caches the access token. Returns the access token.
zelqo::Result<std::string, AuthError> store_tokens(AuthState& state, const TokenPair& tokens);
// The same through an entry opened earlier: only the write is left.
zelqo::Result<std::string, AuthError> store_tokens(AuthState& state, platform::SecretEntry& entry,
                                                   const TokenPair& tokens);

// ---- cached access token ----
std::optional<std::string> cached_access_token(const AuthState& state);
// Replaces the cached value, then adds one to the generation.
void set_cached_access_token(AuthState& state, std::optional<std::string> token);
std::uint64_t token_generation(const AuthState& state);

// ---- token provider ----
using TokenResult = zelqo::Result<std::optional<std::string>, AuthError>;

// Coroutines for the runtime's tasks: the credential store and the request run on `rt`'s
// blocking pool (inline when rt is null, for block_on). None means signed out.
// The cached token when its expiry is unreadable or later than now + 60 s, else a refresh.
zelqo::Task<TokenResult> valid_access_token(zelqo::Runtime* rt, AuthState& state, zelqo::Clock& clock);
// Single flight: a caller that waited while another refreshed (or signed in or out) gets that
// result without a request, and one that waited while a refresh failed gets its failure.
// Retries passing failures after 1 s and 3 s.
zelqo::Task<TokenResult> refresh_access_token(zelqo::Runtime* rt, AuthState& state, zelqo::Clock& clock);

// The same for callers that are plain threads (they block; never call them on a runtime worker).
TokenResult valid_access_token(AuthState& state, zelqo::Clock& clock);
TokenResult refresh_access_token(AuthState& state, zelqo::Clock& clock);

// The service's API base URL followed directly by the path ("/auth/refresh-tokens").
std::string api_url(std::string_view path);

// The client identification (the same values as the HTTP client's).
inline constexpr std::string_view client_header_name = net::kClientHeaderName;

// ---- the two inline commands ----
// true/false, or {"code": "keychain"}.
zelqo::Result<nlohmann::json, nlohmann::json> auth_has_session(AuthState& state);
// null, or {"code": "keychain"}. Neither calls the service nor touches a pending sign-in.
zelqo::Result<nlohmann::json, nlohmann::json> auth_sign_out(AuthState& state);

// A JSON string or null.
nlohmann::json optional_token_json(const std::optional<std::string>& token);

// Compact JSON that never throws: text that is not UTF-8 is replaced.
std::string dump_json(const nlohmann::json& value);

}  // namespace zelqo_desktop_lib::auth

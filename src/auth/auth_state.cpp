/*
 * Keeps the account's tokens: the refresh token lives in the credential store, and the access
 * token is cached in memory with a generation counter that each change moves on. A one-shot
 * channel carries the browser sign-in's result to its waiter, either blocking a thread or
 * suspending a coroutine. valid_access_token serves the cached token while it has more than a
 * minute left and otherwise calls refresh_access_token. That function holds refresh_lock for the
 * whole refresh, so only one refresh runs at a time. Callers that queued behind it compare the
 * generation and refresh count they saw before locking, and take the result or failure that was
 * already reached.
 */
#include "auth/auth_state.h"

#include <algorithm>
#include <chrono>

namespace zelqo_desktop_lib::auth {

// ---- one-shot channel -----------------------------------------------------------------------

std::pair<SignInChannel::Sender, SignInChannel::Receiver> SignInChannel::make() {
  // Sender and receiver share the one slot, which lives until both of them are gone.
  auto slot = std::make_shared<Slot>();
  return {Sender(slot), Receiver(slot)};
}

SignInChannel::Sender& SignInChannel::Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    // The slot held before is dropped first, so that channel's receiver sees its sender go instead
    // of waiting out its time.
    drop();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

// A sender that goes without sending marks the slot, so the receiver returns with closed set
// instead of waiting out its time.
SignInChannel::Sender::~Sender() { drop(); }

void SignInChannel::Sender::drop() {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mu);
    slot_->sender_gone = true;
    // Called under mu, as the coroutine wait expects, so it cannot race the timer's own resume.
    if (slot_->wake) slot_->wake();
  }
  slot_->cv.notify_all();
  slot_.reset();
}

bool SignInChannel::Sender::send(SignInResult value) {
  if (!slot_) return false;
  bool delivered = false;
  {
    std::lock_guard lock(slot_->mu);
    // A value already waiting is not overwritten, and nothing is stored once the receiver is gone.
    if (!slot_->receiver_gone && !slot_->value) {
      slot_->value.emplace(std::move(value));
      delivered = true;
      if (slot_->wake) slot_->wake();
    }
  }
  slot_->cv.notify_all();
  return delivered;
}

SignInChannel::Receiver::~Receiver() {
  if (!slot_) return;
  std::lock_guard lock(slot_->mu);
  slot_->receiver_gone = true;
  // The value is discarded so it does not outlive the receiver, and receiver_gone makes any later
  // send return false.
  slot_->value.reset();
}

std::optional<SignInResult> SignInChannel::Receiver::wait_for(std::chrono::milliseconds real, bool& closed) {
  std::unique_lock lock(slot_->mu);
  // The predicate ends the wait early on a value or a departed sender and absorbs spurious
  // wake-ups; if the time runs out, take_locked finds neither and returns none with closed false.
  slot_->cv.wait_for(lock, real, [&] { return slot_->value.has_value() || slot_->sender_gone; });
  return take_locked(closed);
}

std::optional<SignInResult> SignInChannel::Receiver::take_locked(bool& closed) {
  closed = false;
  // A value takes precedence over the sender's going, so a value sent just before the sender was
  // destroyed is still delivered.
  if (slot_->value) {
    auto v = std::move(*slot_->value);
    slot_->value.reset();
    return v;
  }
  closed = slot_->sender_gone;
  return std::nullopt;
}

namespace {
// Whichever comes first, a value (or the sender going) or the time, resumes the waiter; both
// reach the handler under the slot's mutex, so it is taken once.
template <class Slot>
auto wait_initiation(std::shared_ptr<Slot> slot, std::chrono::milliseconds real) {
  return [slot = std::move(slot), real](auto handler) {
    using Handler = decltype(handler);
    auto home = boost::asio::get_associated_executor(handler);
    // The handler sits in a shared optional: whichever of wake or the timer calls resume first
    // moves it out and posts it to its executor, and the later call finds it empty.
    auto pending = std::make_shared<std::optional<Handler>>(std::move(handler));
    auto resume = [pending, home] {
      if (!*pending) return;
      Handler h = std::move(**pending);
      pending->reset();
      boost::asio::post(home, std::move(h));
    };
    std::lock_guard lock(slot->mu);
    // A value or departure that came before the wait began resumes at once, with no timer.
    if (slot->value || slot->sender_gone) {
      resume();
      return;
    }
    slot->wake = resume;
    // The timer holds itself alive through its completion handler; it is not cancelled, and when
    // it fires after a value already resumed the waiter, resume finds nothing to do.
    auto timer = std::make_shared<boost::asio::steady_timer>(home, real);
    timer->async_wait([slot, timer, resume](const boost::system::error_code&) {
      std::lock_guard lock(slot->mu);
      resume();
    });
  };
}
}  // namespace

std::optional<SignInResult> SignInChannel::Receiver::take(bool& closed) {
  std::lock_guard lock(slot_->mu);
  // Clearing wake stops a later send or drop from calling into a wait that has already ended.
  slot_->wake = nullptr;
  return take_locked(closed);
}

// Kept to two plain steps: with a copy of the slot and a lock guard held across the co_return
// in this frame, GCC 12 released the slot twice.
zelqo::Task<std::optional<SignInResult>> SignInChannel::Receiver::async_wait_for(std::chrono::milliseconds real,
                                                                                 bool& closed) {
  // The initiation only resumes the coroutine; what came, or the sender's going, is read
  // afterwards by take.
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(wait_initiation(slot_, real),
                                                                                      boost::asio::use_awaitable);
  co_return take(closed);
}

// ---- state ----------------------------------------------------------------------------------

AuthState::AuthState(net::HttpClient client_, platform::SecretStore& store_, CredentialEntry entry_)
    : client(std::move(client_)), store(store_), entry(std::move(entry_)) {}

std::optional<std::string> cached_access_token(const AuthState& state) {
  std::lock_guard lock(state.cache_mu_);
  return state.cached_access_token_;
}

void set_cached_access_token(AuthState& state, std::optional<std::string> token) {
  {
    std::lock_guard lock(state.cache_mu_);
    state.cached_access_token_ = std::move(token);
  }
  // The generation moves on after the new token is visible, so a waiter that sees the changed
  // count also finds the new cached value.
  state.generation_.fetch_add(1, std::memory_order_acq_rel);
}

std::uint64_t token_generation(const AuthState& state) { return state.generation_.load(std::memory_order_acquire); }

// ---- credential store -----------------------------------------------------------------------

zelqo::Result<std::unique_ptr<platform::SecretEntry>, AuthError> refresh_token_entry(AuthState& state) {
  // A store that cannot open the entry maps to Keychain, and no request is made.
  auto e = state.store.open_entry(state.entry.service, state.entry.account);
  if (!e) return zelqo::err(AuthError::of(AuthError::Kind::Keychain));
  return std::move(*e);
}

namespace {
zelqo::Result<std::optional<std::string>, AuthError> token_or_none(
    zelqo::Result<std::optional<std::string>, platform::SecretError> r) {
  if (!r) return zelqo::err(AuthError::of(AuthError::Kind::Keychain));
  // An empty stored secret counts as no token, the same as a missing entry.
  if (!r->has_value() || (*r)->empty()) return std::optional<std::string>{};
  return std::move(*r);
}
}  // namespace

zelqo::Result<std::optional<std::string>, AuthError> load_refresh_token(platform::SecretEntry& entry) {
  return token_or_none(entry.load());
}

zelqo::Result<std::optional<std::string>, AuthError> load_refresh_token(AuthState& state) {
  return token_or_none(state.store.load(state.entry.service, state.entry.account));
}

zelqo::Result<bool, AuthError> has_stored_session(AuthState& state) {
  auto r = load_refresh_token(state);
  if (!r) return zelqo::err(std::move(r.error()));
  return r->has_value();
}

zelqo::Result<bool, AuthError> has_stored_session_if_unlocked(AuthState& state) {
  auto r = token_or_none(state.store.load_if_unlocked(state.entry.service, state.entry.account));
  if (!r) return zelqo::err(std::move(r.error()));
  return r->has_value();
}

zelqo::Status<AuthError> clear_session(AuthState& state) {
  // The cache is cleared before the store is touched, so even when the removal fails (Keychain),
  // the in-memory token is gone and the generation has moved.
  set_cached_access_token(state, std::nullopt);
  auto r = state.store.remove(state.entry.service, state.entry.account);
  if (!r) return zelqo::err(AuthError::of(AuthError::Kind::Keychain));
  return zelqo::ok_unit();
}

zelqo::Result<std::string, AuthError> store_tokens(AuthState& state, const TokenPair& tokens) {
  auto entry = refresh_token_entry(state);
  if (!entry) return zelqo::err(std::move(entry.error()));
  return store_tokens(state, **entry, tokens);
}

zelqo::Result<std::string, AuthError> store_tokens(AuthState& state, platform::SecretEntry& entry,
                                                   const TokenPair& tokens) {
  // If the save fails, the cached token and the generation stay as they were and the error is
  // Keychain.
  auto r = entry.save(tokens.refresh);
  if (!r) return zelqo::err(AuthError::of(AuthError::Kind::Keychain));
  set_cached_access_token(state, tokens.access);
  return tokens.access;
}

// ---- token provider -------------------------------------------------------------------------

zelqo::Task<TokenResult> valid_access_token(zelqo::Runtime* rt, AuthState& state, zelqo::Clock& clock) {
  if (auto cached = cached_access_token(state)) {
    const std::int64_t ms = clock.unix_millis();
    // Whole seconds since the epoch; a clock at or before zero counts as 0. Example: now 1000
    // gives a deadline of 1060, so a token that expires at 1050 is refreshed and one that expires
    // at 1100 is served.
    const std::uint64_t now = ms > 0 ? static_cast<std::uint64_t>(ms / 1000) : 0;
    const std::uint64_t deadline = now + 60;
    const auto exp = token_expiry(*cached);
    if (!exp || *exp > deadline) co_return TokenResult(std::move(cached));
  }
  co_return co_await refresh_access_token(rt, state, clock);
}

namespace {

// One refresh, under the lock.
zelqo::Task<TokenResult> refresh_locked(zelqo::Runtime* rt, AuthState& state, zelqo::Clock& clock) {
  // The entry is opened before the request: the service spends the old token when it answers,
  // so between its answer and the stored new token there is only the one write.
  using Opened = zelqo::Result<std::pair<std::unique_ptr<platform::SecretEntry>, std::optional<std::string>>, AuthError>;
  // Opening and reading the entry both happen before the request, so a locked or failing store
  // ends the refresh without spending the token.
  Opened opened = co_await zelqo::offload(rt, [&state]() -> Opened {
    auto entry = refresh_token_entry(state);
    if (!entry) return zelqo::err(std::move(entry.error()));
    auto loaded = load_refresh_token(**entry);
    if (!loaded) return zelqo::err(std::move(loaded.error()));
    return std::pair(std::move(*entry), std::move(*loaded));
  });
  if (!opened) co_return zelqo::err(std::move(opened.error()));
  std::unique_ptr<platform::SecretEntry>& entry = opened->first;
  const std::optional<std::string>& refresh_token = opened->second;
  // No stored token means signed out: the result is a success holding none, with no request, and
  // it clears any earlier failure.
  if (!refresh_token) co_return TokenResult(std::optional<std::string>{});

  const std::string url = api_url("/auth/refresh-tokens");
  const std::string body = dump_json(nlohmann::json{{"refreshToken", *refresh_token}});
  constexpr double kRetryDelays[] = {1.0, 3.0};

  // Three attempts: the second waits kRetryDelays[0] (1 s) and the third waits kRetryDelays[1] (3
  // s); if all three fail to answer or give a retryable status, the result is Network.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) co_await zelqo::sleep_for(clock, std::chrono::duration<double>(kRetryDelays[attempt - 1]), rt);
    auto answer = co_await zelqo::offload(rt, [&] { return state.client.post_json(url, body); });
    if (!answer) continue;  // no answer: retryable
    const long status = answer->status;
    // The service refused the token, so the session is cleared and no retry is made; a failure to
    // clear gives Keychain instead of Expired.
    if (status == 400 || status == 401 || status == 403) {
      auto cleared = co_await zelqo::offload(rt, [&state] { return clear_session(state); });
      if (!cleared) co_return zelqo::err(std::move(cleared.error()));
      co_return zelqo::err(AuthError::of(AuthError::Kind::Expired));
    }
    if (status < 200 || status > 299) continue;  // 402, 404, 429, 5xx, ...: retryable
    // A body that is not JSON, or JSON without the token pair, gives BadResponse at once, with no
    // retry.
    nlohmann::json parsed = nlohmann::json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) co_return zelqo::err(AuthError::of(AuthError::Kind::BadResponse));
    auto pair = extract_tokens(parsed);
    if (!pair) co_return zelqo::err(AuthError::of(AuthError::Kind::BadResponse));
    // Written through the entry opened before the request, so only this write lies between the
    // service's answer and the stored new token.
    auto stored = co_await zelqo::offload(rt, [&] { return store_tokens(state, *entry, *pair); });
    if (!stored) co_return zelqo::err(std::move(stored.error()));
    co_return TokenResult(std::optional<std::string>(std::move(*stored)));
  }
  co_return zelqo::err(AuthError::of(AuthError::Kind::Network));
}

}  // namespace

zelqo::Task<TokenResult> refresh_access_token(zelqo::Runtime* rt, AuthState& state, zelqo::Clock& clock) {
  // Both counters are read before waiting on the lock, so any change made while this caller waited
  // shows up as a difference afterwards.
  const std::uint64_t snapshot = token_generation(state);
  const std::uint64_t done_before = state.refreshes_done.load(std::memory_order_acquire);
  auto refresh = co_await state.refresh_lock.lock();
  // Another caller refreshed, signed in or signed out meanwhile; the current cache is returned,
  // which is none after a sign-out.
  if (token_generation(state) != snapshot) co_return TokenResult(cached_access_token(state));
  // A refresh ran and failed while this caller waited: another one would fail the same way.
  if (state.refreshes_done.load(std::memory_order_acquire) != done_before && state.last_refresh_failure)
    co_return zelqo::err(*state.last_refresh_failure);

  TokenResult outcome = co_await refresh_locked(rt, state, clock);
  // Written while the lock is still held, before refreshes_done moves on, so a waiter that sees
  // the new count also sees this failure or its absence.
  if (outcome) state.last_refresh_failure.reset();
  else state.last_refresh_failure = outcome.error();
  state.refreshes_done.fetch_add(1, std::memory_order_acq_rel);
  co_return outcome;
}

TokenResult valid_access_token(AuthState& state, zelqo::Clock& clock) {
  // A null runtime makes the offloaded steps run inline on the calling thread.
  return zelqo::block_on(valid_access_token(nullptr, state, clock));
}

TokenResult refresh_access_token(AuthState& state, zelqo::Clock& clock) {
  return zelqo::block_on(refresh_access_token(nullptr, state, clock));
}

// No separator is added, so the path must begin with "/".
std::string api_url(std::string_view path) { return net::api_base_url() + std::string(path); }

// ---- commands -------------------------------------------------------------------------------

zelqo::Result<nlohmann::json, nlohmann::json> auth_has_session(AuthState& state) {
  auto r = has_stored_session(state);
  // A store failure becomes the JSON error object, for example {"code": "keychain"}.
  if (!r) return zelqo::err(auth_error_json(r.error()));
  return nlohmann::json(*r);
}

zelqo::Result<nlohmann::json, nlohmann::json> auth_sign_out(AuthState& state) {
  auto r = clear_session(state);
  if (!r) return zelqo::err(auth_error_json(r.error()));
  return nlohmann::json(nullptr);
}

nlohmann::json optional_token_json(const std::optional<std::string>& token) {
  if (!token) return nullptr;
  return *token;
}

std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zelqo_desktop_lib::auth

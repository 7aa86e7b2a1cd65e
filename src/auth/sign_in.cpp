/*
 * Runs the sign-in commands. A one-time code check and the browser sign-in with PKCE both end in
 * finish_sign_in, which extracts the tokens, stores them under the refresh lock and answers the
 * access token with the user. The browser flow registers a PendingSignIn in AuthState under
 * pending_mu, opens the provider page and waits on a channel. That channel is filled by
 * complete_pending_sign_in from the deep link, by auth_oauth_cancel, or by a newer start.
 * Requests, the browser opening and the credential store go through zelqo::offload; the
 * plain-thread overloads pass a null runtime to block_on.
 */
#include "auth/sign_in.h"

#include <algorithm>
#include <chrono>

#include "auth/encoding.h"
#include "base/utf8.h"
#include "framework_core/log.h"
#include "framework/url.h"

namespace zelqo_desktop_lib::auth {
namespace {

using json = nlohmann::json;

// A body that is not JSON becomes null instead of throwing, so API errors still carry a value and
// token extraction simply finds nothing.
json body_json(const std::string& body) {
  json v = json::parse(body, nullptr, /*allow_exceptions=*/false);
  return v.is_discarded() ? json(nullptr) : v;
}

// Statuses outside 0..65535 are pinned to the ends before narrowing, e.g. -1 gives 0 and 70000
// gives 65535.
std::uint16_t status_u16(long status) {
  return static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535));
}

CommandResult fail(const AuthError& e) { return zelqo::err(auth_error_json(e)); }

// Takes the pending sign-in out when it is still this command's own.
void drop_own_pending(AuthState& state, const std::string& own_state) {
  std::optional<PendingSignIn> taken;
  {
    std::lock_guard lock(state.pending_mu);
    // A failing flow drops the pending entry only if its state is still this command's own. A
    // newer auth_oauth_start may already have put its entry there, and dropping that would strand
    // the newer wait.
    if (state.pending && state.pending->state == own_state) {
      taken = std::move(state.pending);
      state.pending.reset();
    }
  }
  // `taken` (and its sender) goes away outside the mutex.
}

// The link is opened in the browser, so only a string that parses as https with a non-empty host
// is accepted; anything else makes the answer BadResponse.
bool is_https_url(const json& url) {
  if (!url.is_string()) return false;
  auto parsed = zelqo::parse_url(url.get_ref<const std::string&>());
  return parsed && parsed->scheme == "https" && !parsed->host.empty();
}

zelqo::Task<zelqo::Result<nlohmann::ordered_json, AuthError>> oauth_flow(
    zelqo::Runtime* rt, AuthState& state, zelqo::Clock& clock, const OpenUrl& open_url, const std::string& provider,
    const std::string& verifier, const std::string& own_state, SignInChannel::Receiver& receiver) {
  using Flow = zelqo::Result<nlohmann::ordered_json, AuthError>;
  // The provider's sign-in address.
  const std::string query = form_urlencode(
      {{"client", "desktop"}, {"code_challenge", pkce_challenge(verifier)}, {"state", own_state}});
  // Only "google" or "apple" reach here, because auth_oauth_start checks the provider first, so
  // the path holds one of two fixed names.
  const std::string address_url = api_url("/auth/oauth/" + provider + "/url") + "?" + query;
  // An empty result means there was no HTTP answer at all (Network). A non-2xx answer instead
  // becomes an api error carrying the status and the parsed body.
  auto address = co_await zelqo::offload(rt, [&] { return state.client.get(address_url); });
  if (!address) co_return Flow(zelqo::err(AuthError::of(AuthError::Kind::Network)));
  json answer = body_json(address->body);
  if (!address->is_success())
    co_return Flow(zelqo::err(AuthError::api(status_u16(address->status), std::move(answer))));
  if (!answer.is_object()) co_return Flow(zelqo::err(AuthError::of(AuthError::Kind::BadResponse)));
  auto url = answer.find("url");
  if (url == answer.end() || !is_https_url(*url))
    co_return Flow(zelqo::err(AuthError::of(AuthError::Kind::BadResponse)));

  // The link, for at most 600 seconds from the browser's opening (the clock is read first, so
  // the wait never starts later than the browser does).
  const double deadline = clock.steady_seconds() + kSignInWaitSeconds;
  const std::string provider_url = url->get<std::string>();
  bool opened = false;
  // Without an opener, or when opening fails, nothing could deliver the link, so the flow stops at
  // once instead of waiting out the deadline.
  if (open_url) opened = co_await zelqo::offload(rt, [&] { return bool(open_url(provider_url)); });
  if (!opened) co_return Flow(zelqo::err(AuthError::of(AuthError::Kind::BadResponse)));
  std::string code;
  for (;;) {
    const double left = deadline - clock.steady_seconds();
    if (left <= 0) co_return Flow(zelqo::err(AuthError::of(AuthError::Kind::Timeout)));
    // Each wait lasts at most about 100 ms, so the deadline and closure are rechecked often. The
    // +1 keeps the slice above zero: 5 s left gives 101 ms, 0.05 s gives 51 ms and 0.0004 s gives
    // 1 ms.
    const auto slice = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::min(left * 1000.0, 100.0)) + 1);
    bool closed = false;
    auto got = co_await receiver.async_wait_for(slice, closed);
    // A delivered result ends the loop. An error, such as Cancelled sent by a newer start or by
    // auth_oauth_cancel, ends the flow; a value is the authorisation code.
    if (got) {
      if (!*got) co_return Flow(zelqo::err(std::move(got->error())));
      code = std::move(got->value());
      break;
    }
    // A closed channel with nothing delivered means the sender went away without sending, and that
    // is treated as a cancellation.
    if (closed) co_return Flow(zelqo::err(AuthError::of(AuthError::Kind::Cancelled)));
  }

  // The code exchange.
  const json exchange_body = {{"provider", provider}, {"code", code}, {"codeVerifier", verifier}};
  auto exchanged = co_await zelqo::offload(
      rt, [&] { return state.client.post_json(api_url("/auth/oauth/exchange"), dump_json(exchange_body)); });
  if (!exchanged) co_return Flow(zelqo::err(AuthError::of(AuthError::Kind::Network)));
  // The exchange answer goes through the same finish_sign_in as the one-time code, so both
  // commands answer the same shape.
  co_return co_await finish_sign_in(rt, state, *exchanged);
}

}  // namespace

nlohmann::ordered_json sign_in_response_json(const std::string& access_token, const nlohmann::ordered_json& user) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["accessToken"] = access_token;
  out["user"] = user;
  return out;
}

zelqo::Task<zelqo::Result<nlohmann::ordered_json, AuthError>> finish_sign_in(zelqo::Runtime* rt, AuthState& state,
                                                                             const net::HttpResponse& response) {
  using Finished = zelqo::Result<nlohmann::ordered_json, AuthError>;
  // The body is parsed once as json for errors and token extraction, and again below as
  // ordered_json so the user keeps its key order.
  json answer = body_json(response.body);
  if (!response.is_success()) co_return Finished(zelqo::err(AuthError::api(status_u16(response.status), std::move(answer))));
  auto pair = extract_tokens(answer);
  if (!pair) co_return Finished(zelqo::err(AuthError::of(AuthError::Kind::BadResponse)));

  // The user passes through as the service wrote it, key order included.
  auto as_written = nlohmann::ordered_json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  nlohmann::ordered_json user;
  // extract_tokens succeeded, so the body is a JSON object here. Without a "user" member, the
  // whole answer minus every token-bearing key stands in as the user.
  if (as_written.is_object() && as_written.contains("user")) {
    user = as_written["user"];
  } else {
    user = as_written;
    if (user.is_object()) {
      for (const char* key : {"tokens", "accessToken", "refreshToken", "access", "refresh", "session"}) user.erase(key);
    }
  }

  std::string access;
  {
    // The credential store is written only while refresh_lock is held, so the write never runs
    // alongside another holder of that lock. The guard is released at the closing brace, before
    // the answer is built.
    auto refresh = co_await state.refresh_lock.lock();
    auto stored = co_await zelqo::offload(rt, [&] { return store_tokens(state, *pair); });
    // A failed store fails the sign-in with Keychain even though the service accepted it, and no
    // access token is returned.
    if (!stored) co_return Finished(zelqo::err(AuthError::of(AuthError::Kind::Keychain)));
    access = std::move(*stored);
  }
  co_return Finished(sign_in_response_json(access, user));
}

zelqo::Task<CommandResult> auth_verify_otp(zelqo::Runtime* rt, AuthState& state, std::string email, std::string code) {
  // Both fields are trimmed and made valid UTF-8 before sending, so white space pasted around the
  // code does not reach the service.
  const json body = {{"email", zelqo::utf8::lossy(zelqo::utf8::trim(email))},
                     {"token", zelqo::utf8::lossy(zelqo::utf8::trim(code))}};
  auto answer = co_await zelqo::offload(rt, [&] { return state.client.post_json(api_url("/auth/verify-otp"), dump_json(body)); });
  if (!answer) co_return fail(AuthError::of(AuthError::Kind::Network));
  auto done = co_await finish_sign_in(rt, state, *answer);
  if (!done) co_return fail(done.error());
  co_return CommandResult(std::move(*done));
}

zelqo::Task<CommandResult> auth_oauth_start(zelqo::Runtime* rt, AuthState& state, zelqo::Clock& clock,
                                            OpenUrl open_url, std::string provider) {
  // Checked before any random values or pending state exist, so an unknown provider leaves a
  // running sign-in untouched.
  if (provider != "google" && provider != "apple")
    co_return fail(AuthError::api(400, json{{"message", "Unsupported sign-in provider"}}));

  // 32 random bytes give a 43-character verifier and 16 give a 22-character state, both base64url
  // without padding.
  auto verifier = random_url_token(32);
  auto own_state = random_url_token(16);
  if (!verifier || !own_state) {
    zelqo::log::error(kLogTarget, "auth: the system's random generator failed");
    co_return fail(AuthError::of(AuthError::Kind::BadResponse));
  }

  // No structured binding here: this compiler's coroutines keep them outside the frame.
  auto channel = SignInChannel::make();
  SignInChannel::Receiver& receiver = channel.second;
  std::optional<PendingSignIn> replaced;
  {
    std::lock_guard lock(state.pending_mu);
    replaced = std::move(state.pending);
    // Swapping under pending_mu makes this start the only one that complete_pending_sign_in can
    // match from now on.
    state.pending = PendingSignIn{*own_state, std::move(channel.first)};
  }
  // A newer sign-in always replaces an older one.
  if (replaced) replaced->sender.send(zelqo::err(AuthError::of(AuthError::Kind::Cancelled)));
  // The old entry is released here rather than living on in the coroutine frame through the whole
  // wait.
  replaced.reset();

  // receiver refers into channel, a local of this frame, which stays alive until oauth_flow
  // returns.
  auto result = co_await oauth_flow(rt, state, clock, open_url, provider, *verifier, *own_state, receiver);
  if (!result) {
    // On success, complete_pending_sign_in has already taken the entry. On a timeout, network
    // failure or cancellation it may still be there, and it is removed if it is still ours.
    drop_own_pending(state, *own_state);
    co_return fail(result.error());
  }
  co_return CommandResult(std::move(*result));
}

zelqo::Task<CommandResult> auth_access_token(zelqo::Runtime* rt, AuthState& state, zelqo::Clock& clock) {
  auto r = co_await valid_access_token(rt, state, clock);
  if (!r) co_return fail(r.error());
  co_return CommandResult(nlohmann::ordered_json(optional_token_json(*r)));
}

zelqo::Task<CommandResult> auth_refresh(zelqo::Runtime* rt, AuthState& state, zelqo::Clock& clock) {
  auto r = co_await refresh_access_token(rt, state, clock);
  if (!r) co_return fail(r.error());
  co_return CommandResult(nlohmann::ordered_json(optional_token_json(*r)));
}

zelqo::Result<nlohmann::ordered_json, AuthError> finish_sign_in(AuthState& state, const net::HttpResponse& answer) {
  // A null runtime makes every offload run inline, so block_on drives the whole coroutine on the
  // calling thread.
  return zelqo::block_on(finish_sign_in(nullptr, state, answer));
}

CommandResult auth_verify_otp(AuthState& state, const std::string& email, const std::string& code) {
  return zelqo::block_on(auth_verify_otp(nullptr, state, email, code));
}

CommandResult auth_oauth_start(AuthState& state, zelqo::Clock& clock, const OpenUrl& open_url,
                               const std::string& provider) {
  return zelqo::block_on(auth_oauth_start(nullptr, state, clock, open_url, provider));
}

CommandResult auth_access_token(AuthState& state, zelqo::Clock& clock) {
  return zelqo::block_on(auth_access_token(nullptr, state, clock));
}

CommandResult auth_refresh(AuthState& state, zelqo::Clock& clock) {
  return zelqo::block_on(auth_refresh(nullptr, state, clock));
}

CommandResult auth_oauth_cancel(AuthState& state) {
  std::optional<PendingSignIn> taken;
  {
    std::lock_guard lock(state.pending_mu);
    taken = std::move(state.pending);
    state.pending.reset();
  }
  // The entry is taken under the lock but signalled after the lock is released. With nothing
  // pending, the command still answers null.
  if (taken) taken->sender.send(zelqo::err(AuthError::of(AuthError::Kind::Cancelled)));
  return nlohmann::ordered_json(nullptr);
}

bool complete_pending_sign_in(AuthState& state, std::string_view link_state, SignInResult result) {
  std::lock_guard lock(state.pending_mu);
  if (!state.pending || !constant_time_equal(state.pending->state, link_state)) return false;
  PendingSignIn taken = std::move(*state.pending);
  state.pending.reset();
  // Unlike cancellation, the result is sent while pending_mu is still held. The entry is removed
  // first, so a second link with the same state finds nothing and returns false.
  taken.sender.send(std::move(result));
  return true;
}

}  // namespace zelqo_desktop_lib::auth

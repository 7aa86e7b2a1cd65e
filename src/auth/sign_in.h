// The sign-in commands: a one-time code, the browser sign-in with PKCE and its cancellation,
// and the two token queries. Each body answers the command's JSON value or its failure value
// (auth_error_json); the ones that wait are coroutines, never run on the main thread.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "auth/auth_state.h"
#include "framework/clock.h"
#include "framework/result.h"
#include "net/http_client.h"

namespace zelqo_desktop_lib::auth {

// Answers are order-keeping: the sign-in answer's user passes through as the service wrote it.
using CommandResult = zelqo::Result<nlohmann::ordered_json, nlohmann::json>;

// Opens a URL in the person's default browser (the framework's opener).
using OpenUrl = std::function<zelqo::Status<>(const std::string& url)>;

// How long a browser sign-in waits for its link.
inline constexpr double kSignInWaitSeconds = 600.0;

// {"accessToken": access, "user": user}.
nlohmann::ordered_json sign_in_response_json(const std::string& access_token, const nlohmann::ordered_json& user);

// Reads the tokens out of a sign-in answer, stores them under the refresh lock and builds the
// answer's user: the "user" member when present, else the answer without its token members.
zelqo::Task<zelqo::Result<nlohmann::ordered_json, AuthError>> finish_sign_in(zelqo::Runtime* rt, AuthState& state,
                                                                             const net::HttpResponse& answer);
// The same for a caller that is a plain thread.
zelqo::Result<nlohmann::ordered_json, AuthError> finish_sign_in(AuthState& state, const net::HttpResponse& answer);

// The command bodies as coroutines for the runtime's tasks: requests, the credential store and
// the browser's opening run on `rt`'s blocking pool (inline when rt is null, for block_on).
zelqo::Task<CommandResult> auth_verify_otp(zelqo::Runtime* rt, AuthState& state, std::string email, std::string code);
// Waits up to 600 s of `clock` time for the link (checked at least every 100 ms).
zelqo::Task<CommandResult> auth_oauth_start(zelqo::Runtime* rt, AuthState& state, zelqo::Clock& clock,
                                            OpenUrl open_url, std::string provider);
zelqo::Task<CommandResult> auth_access_token(zelqo::Runtime* rt, AuthState& state, zelqo::Clock& clock);
zelqo::Task<CommandResult> auth_refresh(zelqo::Runtime* rt, AuthState& state, zelqo::Clock& clock);

// The same bodies for callers that are plain threads (they block until the answer).
CommandResult auth_verify_otp(AuthState& state, const std::string& email, const std::string& code);
CommandResult auth_oauth_start(AuthState& state, zelqo::Clock& clock, const OpenUrl& open_url,
                               const std::string& provider);
CommandResult auth_access_token(AuthState& state, zelqo::Clock& clock);
CommandResult auth_refresh(AuthState& state, zelqo::Clock& clock);

// null in every case; a waiting sign-in ends with {"code": "cancelled"}.
CommandResult auth_oauth_cancel(AuthState& state);

// The deep-link side of the browser sign-in: when a sign-in waits and its state equals
// `link_state` (constant-time), takes it out of the state and sends it `result`. False (and
// nothing changed) otherwise.
bool complete_pending_sign_in(AuthState& state, std::string_view link_state, SignInResult result);

}  // namespace zelqo_desktop_lib::auth

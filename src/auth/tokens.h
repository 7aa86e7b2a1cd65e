// Tokens out of the service's answers, the access token's expiry, and the random values and
// digests of the browser sign-in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zelqo_desktop_lib::auth {

struct TokenPair {
  std::string access;
  std::string refresh;
};

// The "exp" of a JWT-shaped token: the second "."-separated segment (trailing "=" removed),
// base64url-decoded, must be a JSON object whose "exp" is a non-negative integer. None when
// any of that fails.
std::optional<std::uint64_t> token_expiry(std::string_view token);

// Looks at tokens.key (when tokens is an object), then answer.alt1 and answer.alt2 (when the
// answer is an object). The first that holds a string decides: non-empty is the result, empty
// gives none. Members of other types are passed over.
std::optional<std::string> token_field(const nlohmann::json* tokens, const nlohmann::json& answer,
                                       std::string_view key, std::string_view alt1, std::string_view alt2);

// Access from "tokens"."access", "accessToken", "access"; refresh from "tokens"."refresh",
// "refreshToken", "refresh". Both or none. Tokens travel in request headers and the credential
// store as they are: one that holds a control character (U+0000 to U+001F, U+007F to U+009F) or
// white space makes the answer malformed (none), and no cleaner member behind it is taken instead.
std::optional<TokenPair> extract_tokens(const nlohmann::json& answer);

// n bytes from the system's cryptographic random generator, base64url without padding.
// None only when the generator fails.
std::optional<std::string> random_url_token(std::size_t n);

// The S256 code challenge: base64url (no padding) of SHA-256 of the verifier's text.
std::string pkce_challenge(std::string_view verifier);

// Equal length and equal bytes, compared without stopping at the first difference.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace zelqo_desktop_lib::auth

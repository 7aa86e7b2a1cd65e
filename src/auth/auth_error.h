// The error of every sign-in and token operation, its texts and its JSON form.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zelqo_desktop_lib::auth {

struct AuthError {
  // The tag order is part of the error's identity (0 to 7).
  enum class Kind : std::uint16_t { Keychain, Network, Expired, BadResponse, Api, Cancelled, Timeout, Denied };

  Kind kind = Kind::Network;
  std::uint16_t status = 0;    // Api only: the HTTP status
  nlohmann::json body;         // Api only: the answer's body (null when it was not JSON)

  static AuthError of(Kind k) { return AuthError{k, 0, nullptr}; }
  static AuthError api(std::uint16_t status, nlohmann::json body) { return AuthError{Kind::Api, status, std::move(body)}; }

  bool operator==(const AuthError&) const = default;
};

// "keychain", "network", "expired", "bad_response", "api", "cancelled", "timeout", "denied".
std::string_view auth_error_code(AuthError::Kind kind);

// The sentence other messages embed ("could not reach the server", ...). The credential
// store's own name is set into the Keychain sentence.
std::string auth_error_message(const AuthError& error);

// {"code": code}, or {"code": "api", "status": status, "body": body} for Api.
nlohmann::json auth_error_json(const AuthError& error);

}  // namespace zelqo_desktop_lib::auth

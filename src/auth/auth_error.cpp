/*
 * Maps each kind of AuthError to its short code and to a sentence for messages, and builds the
 * JSON form from the code, adding the HTTP status and body for Api errors only.
 */
#include "auth/auth_error.h"

#include "platform/secrets.h"

namespace zelqo_desktop_lib::auth {

std::string_view auth_error_code(AuthError::Kind kind) {
  switch (kind) {
    case AuthError::Kind::Keychain: return "keychain";
    case AuthError::Kind::Network: return "network";
    case AuthError::Kind::Expired: return "expired";
    case AuthError::Kind::BadResponse: return "bad_response";
    case AuthError::Kind::Api: return "api";
    case AuthError::Kind::Cancelled: return "cancelled";
    case AuthError::Kind::Timeout: return "timeout";
    case AuthError::Kind::Denied: return "denied";
  }
  // Reached only for a value outside the eight named kinds (for example one cast from a number);
  // such a value reads as a network error.
  return "network";
}

std::string auth_error_message(const AuthError& error) {
  switch (error.kind) {
    case AuthError::Kind::Keychain:
      // The credential store's display name is asked for on each call, so the sentence names
      // whichever store the platform provides.
      return "the " + std::string(platform::default_secret_store().display_name()) + " is unavailable";
    case AuthError::Kind::Network: return "could not reach the server";
    case AuthError::Kind::Expired: return "the session has expired";
    case AuthError::Kind::BadResponse: return "unexpected response from the server";
    case AuthError::Kind::Api: return "the server rejected the request";
    case AuthError::Kind::Cancelled: return "sign-in was cancelled";
    case AuthError::Kind::Timeout: return "sign-in took too long";
    case AuthError::Kind::Denied: return "the browser sign-in did not complete";
  }
  // Same fallback as the code: a value outside the named kinds gets the network sentence.
  return "could not reach the server";
}

nlohmann::json auth_error_json(const AuthError& error) {
  nlohmann::json out = nlohmann::json::object();
  out["code"] = std::string(auth_error_code(error.kind));
  // Status and body are written only for Api, so for example an Expired error gives just {"code":
  // "expired"} even if its other fields were set.
  if (error.kind == AuthError::Kind::Api) {
    out["status"] = error.status;
    out["body"] = error.body;
  }
  return out;
}

}  // namespace zelqo_desktop_lib::auth

// Base64 (RFC 4648), the standard alphabet and the URL-safe one, in one place.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelqo::base64 {

// The standard alphabet with "=" padding.
std::string encode(std::string_view bytes);
// The standard alphabet, padding optional (at most two "="). None for a character outside the
// alphabet, an impossible length or leftover bits that are not zero.
std::optional<std::string> decode(std::string_view text);

// The URL-safe alphabet without padding.
std::string url_encode(std::string_view bytes);
// The URL-safe alphabet; "=" is outside it. None as for decode.
std::optional<std::string> url_decode(std::string_view text);

}  // namespace zelqo::base64

// Text encodings the account code shares: base64url and form encoding of query strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelqo_desktop_lib::auth {

// Base64url without padding.
std::string base64url_encode(std::string_view bytes);
// Base64url without padding; none for a character outside the alphabet or an impossible length.
std::optional<std::string> base64url_decode(std::string_view text);

// application/x-www-form-urlencoded: pairs joined by "&", names and values escaped by the form
// rules (a-z A-Z 0-9 "*-._" kept, space as "+", every other byte as %XX).
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);
// Reads a query as form data: "&"-separated, "+" as space, percent-escapes decoded, bytes
// that are not UTF-8 replaced by U+FFFD. Empty pieces are skipped; order is kept.
std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view query);

}  // namespace zelqo_desktop_lib::auth

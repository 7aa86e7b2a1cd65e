// Text encodings the account code shares: base64url, form encoding of query strings, and the
// UTF-8 helpers that count and cut text in Unicode scalar values.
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

// Replaces every ill-formed UTF-8 sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Decodes well-formed UTF-8 into scalar values (ill-formed input read lossily).
std::u32string utf8_decode(std::string_view text);
std::string utf8_encode(std::u32string_view text);
// The first max_chars scalar values of the text (lossy for ill-formed input).
std::string utf8_truncate(std::string_view text, std::size_t max_chars);
// Unicode White_Space removed from both ends.
std::string trim_unicode_whitespace(std::string_view text);

}  // namespace zelqo_desktop_lib::auth

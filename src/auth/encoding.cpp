/*
 * Encodes name/value pairs into a form query string and decodes one back, plus thin base64url
 * wrappers over the base library. Encoding escapes each byte in place into one output string.
 * Decoding splits on "&" and the first "=", then runs each part through form_unescape, which ends
 * with a lossy UTF-8 pass.
 */
#include "auth/encoding.h"
#include "base/hex.h"

#include "base/base64.h"
#include "base/utf8.h"

namespace zelqo_desktop_lib::auth {
namespace {

// Appends rather than returns, so form_urlencode builds the whole query in one string. For example
// "a b/" becomes "a+b%2F", and byte 0xE9 becomes "%E9" (high nibble, then low nibble, uppercase).
void form_escape(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

// Example: "a%2Bb+c" gives "a+b c", while "%4" at the end or "%zz" fall to the last branch and are
// copied byte for byte.
std::string form_unescape(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && zelqo::hex_value(s[i + 1]) >= 0 &&
               zelqo::hex_value(s[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(zelqo::hex_value(s[i + 1]) * 16 + zelqo::hex_value(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);  // a stray "%" stays as it is
    }
  }
  // Escapes can decode to bytes that are not UTF-8, so validity is fixed only after all of them
  // are joined; a multi-byte character split across several escapes still decodes whole.
  return zelqo::utf8::lossy(bytes);
}

}  // namespace

std::string base64url_encode(std::string_view bytes) { return zelqo::base64::url_encode(bytes); }

std::optional<std::string> base64url_decode(std::string_view text) { return zelqo::base64::url_decode(text); }

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // A separator goes before every pair but the first, so an empty list gives an empty string.
    if (!out.empty()) out.push_back('&');
    form_escape(out, name);
    out.push_back('=');
    form_escape(out, value);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  // Using <= lets the piece after the last "&" be read. An empty query yields one empty piece,
  // which is skipped, so the result is empty.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(form_unescape(piece), std::string());
      } else {
        // Only the first "=" splits, so "a=b=c" gives ("a", "b=c"), and "a=1&&b" gives ("a", "1")
        // and ("b", "").
        out.emplace_back(form_unescape(piece.substr(0, eq)), form_unescape(piece.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return out;
}

}  // namespace zelqo_desktop_lib::auth

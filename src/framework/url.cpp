/*
 * Parses URL text into Url's scheme, host, port, path, query and fragment, after the URL standard,
 * and writes it back through origin and href. parse_url preprocesses the text and reads the
 * scheme. It cuts the fragment, then the query, off the end, and reads an optional authority whose
 * user information is dropped. read_host_port and parse_host read the host, which may be IPv6,
 * IPv4, a domain or opaque. The path is then built from resolved segments or kept opaque, and each
 * part is percent-encoded with its own set. parse_url takes no base, so a reference without a
 * scheme is refused.
 */
#include "framework/url.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace zelqo {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only ASCII letters change; bytes of UTF-8 sequences pass through untouched.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// These schemes get backslash-as-slash, a required host, segmented paths and the domain host
// parser.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Trims leading and trailing C0 controls and spaces, drops every tab, LF and CR.
std::string preprocess(std::string_view text) {
  auto edge = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  std::size_t b = 0, e = text.size();
  while (b < e && edge(text[b])) ++b;
  while (e > b && edge(text[e - 1])) --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out.push_back(text[i]);
  return out;
}

enum class Part { Path, OpaquePath, Query, SpecialQuery, Fragment };

// The percent-encode sets: C0 controls and bytes above 0x7E always, plus each part's own.
bool needs_encoding(unsigned char c, Part part) {
  // Each byte of a multi-byte UTF-8 sequence falls in this range and is encoded on its own. Opaque
  // paths encode nothing else, so a space there stays.
  if (c < 0x20 || c > 0x7E) return true;
  if (part == Part::OpaquePath) return false;
  // In a path, "a b?" becomes "a%20b%3F". An apostrophe is encoded only in special-scheme queries:
  // "%27" for https, kept for other schemes.
  switch (c) {
    case ' ': case '"': case '<': case '>': return true;
    case '`': return part == Part::Path || part == Part::Fragment;
    case '#': return part != Part::Fragment;
    case '?': case '{': case '}': return part == Part::Path;
    case '\'': return part == Part::SpecialQuery;
    default: return false;
  }
}

std::string encode(std::string_view s, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, part)) {
      out.push_back('%');
      // Upper-case hex, high nibble first: byte 0xC3 becomes "%C3".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// ---- the host, as the URL standard's host parser reads it ---------------------------------

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  // Callers check is_hex first. `| 0x20` lower-cases a letter, so 'F' gives 15.
  return (c | 0x20) - 'a' + 10;
}

bool forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default: return false;
  }
}

// Domains also refuse C0 controls, '%' and DEL. This runs after decoding, so "%25" decodes to '%'
// and is refused.
bool forbidden_domain_byte(unsigned char c) { return forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F; }

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' not followed by two hex digits is kept as is, so "%4G" stays "%4G".
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// There is always at least one part: "" gives one empty part, and "a." gives "a" and "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// One part of an IPv4 address: decimal, octal after "0", hex after "0x". Values past 2^32 are
// held at 2^32 + 1, which every caller refuses.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // "0x" alone reads as 0 in hex, "0" alone as decimal 0, and "08" fails because 8 is not an octal
  // digit.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  constexpr std::uint64_t kPast = (std::uint64_t{1} << 32) + 1;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (is_digit(c) && c - '0' < radix) d = c - '0';
    else return std::nullopt;
    // Clamping keeps the arithmetic in range: at most (2^32+1)*16+15 is ever computed.
    v = std::min(kPast, v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d));
  }
  return v;
}

// A host whose last part is a number is an IPv4 address or nothing.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> ipv4_host(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// The inside of "[...]": eight 16-bit pieces, "::" for a run of zeros, an IPv4 tail allowed.
std::optional<std::array<std::uint16_t, 8>> ipv6_pieces(std::string_view in) {
  // piece counts the pieces written so far. compress records the piece index where "::" stands, or
  // -1 when there is none.
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  // A leading ':' must be a "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    // A ':' here is the second of a "::". A second "::" in one address is refused.
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits per piece. A fifth digit is neither '.' nor ':', so the checks below
    // refuse it.
    while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          const int n = at(p) - '0';
          // A decimal part may not continue after a leading 0, so "01" and "00" are refused.
          if (v4 == -1) v4 = n;
          else if (v4 == 0) return std::nullopt;
          else v4 = v4 * 10 + n;
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        a[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(a[static_cast<std::size_t>(piece)] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    a[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // The pieces written after "::" are moved to the end. For "1::2", piece is 2 and compress is 1,
  // so a[7] swaps with a[1], giving 1,0,0,0,0,0,0,2.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[static_cast<std::size_t>(piece)], a[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return a;
}

// Lower-case hex pieces, the first longest run of two or more zero pieces written "::".
std::string ipv6_text(const std::array<std::uint16_t, 8>& a) {
  // best_len starts at 1, so only runs of two or more zero pieces qualify, and '>' keeps the first
  // of equal runs. 1:0:0:2:0:0:0:3 becomes "1:0:0:2::3", and all zeros become "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    const unsigned v = a[static_cast<std::size_t>(i)];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 0xF;
      // Leading zero digits are dropped, but at least one digit stays: 0x00ab gives "ab" and 0
      // gives "0".
      if (d || started || shift == 0) {
        out.push_back(kHex[d]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  return out;
}

// The host parser: an IPv6 literal, an opaque host (other schemes: forbidden code points refused,
// the rest kept as written with controls and non-ASCII percent-encoded), or a domain (special
// schemes: percent-decoded, valid UTF-8, ASCII lower case, forbidden code points refused, and an
// IPv4 address when it ends in a number). Non-ASCII domain labels are kept as UTF-8, not turned
// into their ASCII form.
std::optional<std::string> parse_host(std::string_view input, bool opaque) {
  // A bracketed host is always read as IPv6, opaque or not, and is written back in its shortest
  // form.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto pieces = ipv6_pieces(input.substr(1, input.size() - 2));
    if (!pieces) return std::nullopt;
    return "[" + ipv6_text(*pieces) + "]";
  }
  if (opaque) {
    for (char c : input)
      if (forbidden_host_byte(static_cast<unsigned char>(c))) return std::nullopt;
    return encode(input, Part::OpaquePath);
  }
  // The host is decoded before lower-casing, so "%41" becomes "a". UTF-8 validity is judged on the
  // decoded bytes, so "%FF" is refused.
  const std::string domain = lower_ascii(percent_decode(input));
  if (domain.empty() || !utf8::is_valid(domain)) return std::nullopt;
  for (char c : domain)
    if (forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  // A host ending in a number that ipv4_host cannot read is refused, not kept as a name.
  if (ends_in_a_number(domain)) return ipv4_host(domain);
  return domain;
}

std::optional<unsigned> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80u;
  if (scheme == "https" || scheme == "wss") return 443u;
  if (scheme == "ftp") return 21u;
  return std::nullopt;
}

// "host[:port]": the host ends at the first ':' outside brackets; the port is digits up to
// 65535, left out when it is the special scheme's default. A file URL has no port, and
// "localhost" is its empty host.
bool read_host_port(const std::string& scheme, std::string_view host_port, bool special, Url& out) {
  const bool file = scheme == "file";
  std::size_t end = 0;
  for (bool in_brackets = false; end < host_port.size(); ++end) {
    const char c = host_port[end];
    if (c == '[') in_brackets = true;
    else if (c == ']') in_brackets = false;
    else if (c == ':' && !in_brackets && !file) break;
  }
  const std::string_view host = host_port.substr(0, end);
  if (host.empty()) return false;
  auto parsed = parse_host(host, !special);
  if (!parsed) return false;
  out.host = file && *parsed == "localhost" ? std::string() : std::move(*parsed);
  out.port.clear();
  if (end < host_port.size()) {
    const std::string_view port = host_port.substr(end + 1);
    unsigned value = 0;
    for (char c : port) {
      if (!is_digit(c)) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 65535) return false;
    }
    if (!port.empty() && default_port(scheme) != value) out.port = std::to_string(value);
  }
  return true;
}

// ---- the path ----------------------------------------------------------------------------------

bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && lower_ascii(a) == b; }
// Percent-encoded dots match in either case, so "%2E" and "%2e" both count.
bool single_dot(std::string_view seg) { return seg == "." || iequals(seg, "%2e"); }
bool double_dot(std::string_view seg) {
  return seg == ".." || iequals(seg, ".%2e") || iequals(seg, "%2e.") || iequals(seg, "%2e%2e");
}

// A path of segments (every special URL's, and any other whose path starts with "/"): "." and
// ".." segments, percent-encoded ones too, are resolved; each segment is percent-encoded.
std::string segmented_path(std::string_view r) {
  std::vector<std::string> segments;
  std::size_t pos = r.starts_with('/') ? 1 : 0;
  while (true) {
    const std::size_t slash = r.find('/', pos);
    const bool last = slash == std::string_view::npos;
    const std::string_view seg = r.substr(pos, last ? std::string_view::npos : slash - pos);
    if (double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(seg, Part::Path));
    }
    if (last) break;
    pos = slash + 1;
  }
  std::string out;
  for (const auto& seg : segments) out += "/" + seg;
  return out;
}

}  // namespace

std::string Url::origin() const {
  if (!has_host) return scheme + ":";
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

std::string Url::href() const {
  std::string out = has_host ? origin() : scheme + ":";
  // Without a host, a path starting "//" would read back as an authority.
  if (!has_host && path.starts_with("//")) out += "/.";
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse_url(std::string_view text) {
  const std::string input = preprocess(text);
  std::string_view s = input;

  // scheme ":"
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  std::size_t colon = 1;
  // The scheme is a letter followed by letters, digits, '+', '-' or '.', and it must end at a ':'.
  // "foo/bar" has no ':' there and is refused.
  while (colon < s.size() && (is_alpha(s[colon]) || is_digit(s[colon]) || s[colon] == '+' || s[colon] == '-' ||
                              s[colon] == '.'))
    ++colon;
  if (colon >= s.size() || s[colon] != ':') return std::nullopt;
  Url url;
  url.scheme = lower_ascii(s.substr(0, colon));
  const bool special = is_special(url.scheme);
  const bool file = url.scheme == "file";
  std::string rest(s.substr(colon + 1));

  // The fragment, then the query, come off the end first: neither holds a separator of the rest.
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    // Only the first '#' splits, so later '#' characters belong to the fragment.
    url.fragment = encode(std::string_view(rest).substr(hash + 1), Part::Fragment);
    rest.resize(hash);
  }
  std::optional<std::string> raw_query;
  if (auto q = rest.find('?'); q != std::string::npos) {
    raw_query = rest.substr(q + 1);
    rest.resize(q);
  }
  // Backslashes are replaced only after the query and fragment are cut off, so a '\' in either of
  // those is kept.
  if (special) std::replace(rest.begin(), rest.end(), '\\', '/');

  std::string_view r = rest;
  bool authority = false;
  if (special && !file) {
    // Any run of slashes (none included) leads to the authority.
    r.remove_prefix(std::min(r.find_first_not_of('/'), r.size()));
    authority = true;
  } else if (r.starts_with("//")) {
    r.remove_prefix(2);
    authority = true;
  }
  if (authority) {
    const std::size_t end = std::min(r.find('/'), r.size());
    std::string_view auth = r.substr(0, end);
    r.remove_prefix(end);
    // The last '@' ends the user information (which is not kept).
    const std::size_t at = auth.rfind('@');
    const bool had_credentials = at != std::string_view::npos;
    std::string_view host_port = had_credentials ? auth.substr(at + 1) : auth;
    url.has_host = true;
    if (host_port.empty()) {
      if ((special && !file) || had_credentials) return std::nullopt;
    } else if (!read_host_port(url.scheme, host_port, special, url)) {
      return std::nullopt;
    }
    url.path = special || !r.empty() ? segmented_path(r) : std::string();
  } else if (special || r.starts_with('/')) {
    url.path = segmented_path(r);
  } else {
    url.path = encode(r, Part::OpaquePath);
  }
  // The encode set depends on the scheme: special schemes also encode an apostrophe in the query.
  if (raw_query) url.query = encode(*raw_query, special ? Part::SpecialQuery : Part::Query);
  return url;
}

}  // namespace zelqo

#include "framework/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace zelqo {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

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
  if (c < 0x20 || c > 0x7E) return true;
  if (part == Part::OpaquePath) return false;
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
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

// "scheme://host[:port]/" as libcurl reads it: its host and its port (empty when none); none
// when it does not read.
std::optional<std::pair<std::string, std::string>> curl_host_port(const std::string& scheme, std::string_view host_port) {
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u) return std::nullopt;
  const std::string text = scheme + "://" + std::string(host_port) + "/";
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) return std::nullopt;
  std::unique_ptr<char, CurlFree> host(raw);
  raw = nullptr;
  CURLUcode port_rc = curl_url_get(u.get(), CURLUPART_PORT, &raw, CURLU_NO_DEFAULT_PORT);
  std::unique_ptr<char, CurlFree> port(raw);
  if (port_rc != CURLUE_OK && port_rc != CURLUE_NO_PORT) return std::nullopt;
  return std::pair{std::string(host.get()), port ? std::string(port.get()) : std::string()};
}

// The host and port of "host[:port]" as libcurl reads them; none when they do not read.
bool read_host_port(const std::string& scheme, std::string_view host_port, bool special, Url& out) {
  // libcurl reads a C string: a NUL would end what it sees and the rest would be dropped. A
  // browser refuses a NUL in a host anyway.
  if (host_port.find('\0') != std::string_view::npos) return false;
  auto read = curl_host_port(scheme, host_port);
  if (!read) return false;
  if (special) {
    // libcurl decodes percent-escapes in a host after reading its address forms; a browser
    // decodes first ("0x7%2e1" is 7.0.0.1), so a decoded host is read once more.
    std::string h = lower_ascii(read->first);
    // A '%' left after decoding is one a browser refuses in a host.
    if (h.find('%') != std::string::npos) return false;
    for (int i = 0; i < 2; ++i) {
      auto again = curl_host_port(scheme, h);
      if (!again) return false;
      std::string next = lower_ascii(again->first);
      if (next == h) break;
      h = std::move(next);
    }
    out.host = std::move(h);
  } else {
    // An opaque host: kept as written, without its port.
    std::string_view h = host_port;
    if (!read->second.empty() || h.ends_with(':')) h = h.substr(0, h.rfind(':'));
    out.host = std::string(h);
  }
  out.port = std::move(read->second);
  return true;
}

}  // namespace

std::string Url::origin() const {
  if (!has_host) return scheme + ":";
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

std::string Url::href() const {
  std::string out = has_host ? origin() : scheme + ":";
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
    url.fragment = encode(std::string_view(rest).substr(hash + 1), Part::Fragment);
    rest.resize(hash);
  }
  std::optional<std::string> raw_query;
  if (auto q = rest.find('?'); q != std::string::npos) {
    raw_query = rest.substr(q + 1);
    rest.resize(q);
  }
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
    url.path = encode(r, Part::Path);
    if (special && url.path.empty()) url.path = "/";
  } else {
    url.path = encode(r, special ? Part::Path : Part::OpaquePath);
  }
  if (raw_query) url.query = encode(*raw_query, special ? Part::SpecialQuery : Part::Query);
  return url;
}

}  // namespace zelqo

// The program's one reading of URLs, as a browser reads them: the links WebKit hands over, deep
// links, launch arguments and the addresses the service sends. The split into scheme, authority,
// path, query and fragment follows the URL standard (surrounding spaces trimmed, tabs and
// newlines dropped, backslashes as slashes and any run of slashes after a special scheme, the
// last '@' ending the user information, characters outside the allowed sets percent-encoded
// rather than refused), "." and ".." path segments resolved; the host and port are read by the
// standard's host parser (IPv4 in its number forms, IPv6 literals, forbidden code points refused).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelqo {

struct Url {
  std::string scheme;    // lower case
  bool has_host = false;  // "scheme://..." (an authority, possibly with an empty host)
  // Special schemes (http, https, ws, wss, ftp, file): decoded and lower case; others: as given.
  std::string host;
  std::string port;      // decimal, empty when absent or a special scheme's default
  std::string path;      // percent-encoded; "/" at least for special schemes
  std::optional<std::string> query;     // percent-encoded, without '?'
  std::optional<std::string> fragment;  // percent-encoded, without '#'

  // "scheme://host[:port]" (no user information), or "scheme:" without an authority.
  std::string origin() const;
  // The whole URL as the standard serialises it (user information left out).
  std::string href() const;
};

// None when a browser would not read the text as an absolute URL either (no scheme, a special
// scheme without a host, a host or port that does not read).
std::optional<Url> parse_url(std::string_view text);

}  // namespace zelqo

#include <gtest/gtest.h>

#include <string>

#include "framework/url.h"

namespace {

struct Reading {
  const char* text;
  const char* origin;  // nullptr: the text is not a URL
  const char* path;
  const char* query;     // nullptr: none
  const char* fragment;  // nullptr: none
};

template <std::size_t N>
void expect_readings(const Reading (&cases)[N]) {
  for (const Reading& c : cases) {
    auto u = zelqo::parse_url(c.text);
    if (!c.origin) {
      EXPECT_FALSE(u) << c.text << " read as " << u->href();
      continue;
    }
    ASSERT_TRUE(u) << c.text;
    EXPECT_EQ(u->origin(), c.origin) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->query, c.query ? std::optional<std::string>(c.query) : std::nullopt) << c.text;
    EXPECT_EQ(u->fragment, c.fragment ? std::optional<std::string>(c.fragment) : std::nullopt) << c.text;
  }
}

// What browsers hand over as they are, and what they read differently from strict RFC 3986.
TEST(ParseUrl, ReadsAsABrowserDoes) {
  const Reading cases[] = {
      {"https://example.com/search?q=a|b", "https://example.com", "/search", "q=a|b", nullptr},
      {"https://example.com/list?ids[]=1&ids[]=2", "https://example.com", "/list", "ids[]=1&ids[]=2", nullptr},
      {"https://example.com/p#x{1}", "https://example.com", "/p", nullptr, "x{1}"},
      {"hollarn://integrations/callback?toolkit=slack&error=denied|by user", "hollarn://integrations",
       "/callback", "toolkit=slack&error=denied|by%20user", nullptr},
      {"hollarn://oauth/callback?state=s&error_description=cancelled%20[by%20user]", "hollarn://oauth",
       "/callback", "state=s&error_description=cancelled%20[by%20user]", nullptr},
      // The last '@' ends the user information.
      {"http://a@zelqo.localhost@evil.example/x", "http://evil.example", "/x", nullptr, nullptr},
      // Backslashes are slashes in special schemes, so the host ends at the first one.
      {"http://evil.example\\@zelqo.localhost/", "http://evil.example", "/@zelqo.localhost/", nullptr, nullptr},
      {"http:\\\\evil.example/a", "http://evil.example", "/a", nullptr, nullptr},
      {"http:evil.example", "http://evil.example", "/", nullptr, nullptr},
      {"HTTP://ZELQO.LocalHost:80/", "http://zelqo.localhost", "/", nullptr, nullptr},  // default port dropped
      {"http://zelqo.localhost:8765/", "http://zelqo.localhost:8765", "/", nullptr, nullptr},
      {"http://zelqo%2Elocalhost/", "http://zelqo.localhost", "/", nullptr, nullptr},
      {"http://0x7f.1/", "http://127.0.0.1", "/", nullptr, nullptr},
      // Decoded first, then read as an address, as a browser does; a '%' left after decoding is refused.
      {"http://0x7f%2e1/", "http://127.0.0.1", "/", nullptr, nullptr},
      {"http://zelqo%2541.localhost/", nullptr, nullptr, nullptr, nullptr},
      {"http://[::1]:9/", "http://[::1]:9", "/", nullptr, nullptr},
      {"  https://example.com/a\tb\n  ", "https://example.com", "/ab", nullptr, nullptr},
      {"https://example.com/a b\"<>", "https://example.com", "/a%20b%22%3C%3E", nullptr, nullptr},
      {"https://example.com/é", "https://example.com", "/%C3%A9", nullptr, nullptr},
      {"zelqo://localhost/index.html", "zelqo://localhost", "/index.html", nullptr, nullptr},
      {"zelqo:///index.html", "zelqo://", "/index.html", nullptr, nullptr},  // an empty host
      {"zelqo://localhost:99/dock.html", "zelqo://localhost:99", "/dock.html", nullptr, nullptr},
      {"mailto:someone@example.com?subject=Notes", "mailto:", "someone@example.com", "subject=Notes", nullptr},
      {"about:blank", "about:", "blank", nullptr, nullptr},
      {"file:///etc/passwd", "file://", "/etc/passwd", nullptr, nullptr},
      {"javascript:alert(1)", "javascript:", "alert(1)", nullptr, nullptr},
      {"https://", nullptr, nullptr, nullptr, nullptr},  // a special scheme needs a host
      {"https:///x", "https://x", "/", nullptr, nullptr},  // any run of slashes
      {"http://user@/", nullptr, nullptr, nullptr, nullptr},
      {"http://x:99999/", nullptr, nullptr, nullptr, nullptr},
      {"http://exa mple.com/", nullptr, nullptr, nullptr, nullptr},
      {"not a url at all", nullptr, nullptr, nullptr, nullptr},
      {"/relative/path", nullptr, nullptr, nullptr, nullptr},
      {"", nullptr, nullptr, nullptr, nullptr},
  };
  expect_readings(cases);
}

// The URL standard's own examples (and its tests') of the host parser, ports and dot segments.
TEST(ParseUrl, TheStandardsHostsPortsAndDotSegments) {
  const Reading cases[] = {
      // "." and ".." segments, percent-encoded ones too, in special and other schemes alike.
      {"hollarn://oauth/./callback?code=c&state=s", "hollarn://oauth", "/callback", "code=c&state=s", nullptr},
      {"hollarn://oauth/%2e/callback", "hollarn://oauth", "/callback", nullptr, nullptr},
      {"hollarn://oauth/x/%2E%2e/callback", "hollarn://oauth", "/callback", nullptr, nullptr},
      {"hollarn://oauth/callback/.", "hollarn://oauth", "/callback/", nullptr, nullptr},
      {"https://example.com/a/./b/../c", "https://example.com", "/a/c", nullptr, nullptr},
      {"https://example.com/a/.%2e/b", "https://example.com", "/b", nullptr, nullptr},
      {"https://example.com/a/%2e./b", "https://example.com", "/b", nullptr, nullptr},
      {"https://example.com/..", "https://example.com", "/", nullptr, nullptr},
      {"https://example.com/../../x", "https://example.com", "/x", nullptr, nullptr},
      {"http://example.com/foo/%2e%2", "http://example.com", "/foo/%2e%2", nullptr, nullptr},
      {"http://example.com/foo/..bar", "http://example.com", "/foo/..bar", nullptr, nullptr},
      {"https://example.com\\a\\..\\b", "https://example.com", "/b", nullptr, nullptr},
      {"foo:/a/../b", "foo:", "/b", nullptr, nullptr},
      {"sc://h/a\\..\\b", "sc://h", "/a\\..\\b", nullptr, nullptr},  // no backslash separators here
      {"mailto:a/../b", "mailto:", "a/../b", nullptr, nullptr},            // an opaque path stays
      // Ports: only special schemes have defaults.
      {"gopher://foo:70/", "gopher://foo:70", "/", nullptr, nullptr},
      {"sc://h:443/", "sc://h:443", "/", nullptr, nullptr},
      {"ftp://h:21/", "ftp://h", "/", nullptr, nullptr},
      {"http://h:0080/", "http://h", "/", nullptr, nullptr},
      {"http://h:/", "http://h", "/", nullptr, nullptr},
      {"wss://h:443/", "wss://h", "/", nullptr, nullptr},
      {"http://h:65536/", nullptr, nullptr, nullptr, nullptr},
      {"http://h:8a/", nullptr, nullptr, nullptr, nullptr},
      {"sc://:1/", nullptr, nullptr, nullptr, nullptr},
      // IPv4: a last part that is a number makes the host an address, or nothing.
      {"https://256.0.0.1/", nullptr, nullptr, nullptr, nullptr},
      {"http://1.2.3.08/", nullptr, nullptr, nullptr, nullptr},
      {"http://foo.0x4/", nullptr, nullptr, nullptr, nullptr},
      {"http://foo.09/", nullptr, nullptr, nullptr, nullptr},
      {"http://0..0x300/", nullptr, nullptr, nullptr, nullptr},
      {"http://1.2.3.4.5/", nullptr, nullptr, nullptr, nullptr},
      {"http://4294967296/", nullptr, nullptr, nullptr, nullptr},
      {"http://0x100.0/", nullptr, nullptr, nullptr, nullptr},
      {"http://4294967295/", "http://255.255.255.255", "/", nullptr, nullptr},
      {"http://1.2.3.4./", "http://1.2.3.4", "/", nullptr, nullptr},
      {"http://0x/", "http://0.0.0.0", "/", nullptr, nullptr},
      {"http://%30%78%63%30%2e%30%32%35%30.01/", "http://192.168.0.1", "/", nullptr, nullptr},
      {"http://192.168.0.257/", nullptr, nullptr, nullptr, nullptr},
      {"http://09.com/", "http://09.com", "/", nullptr, nullptr},
      {"http://foo.0x/x", nullptr, nullptr, nullptr, nullptr},
      {"http://1.2.3.4x/", "http://1.2.3.4x", "/", nullptr, nullptr},
      // IPv6 literals.
      {"http://[1:0::]/", "http://[1::]", "/", nullptr, nullptr},
      {"http://[0:0:0:0:0:0:13.1.68.3]/", "http://[::d01:4403]", "/", nullptr, nullptr},
      {"http://[::ffff:1.2.3.4]:8/", "http://[::ffff:102:304]:8", "/", nullptr, nullptr},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]", "/", nullptr, nullptr},
      {"sc://[::1]/", "sc://[::1]", "/", nullptr, nullptr},
      {"http://[1::2::3]/", nullptr, nullptr, nullptr, nullptr},
      {"http://[::1.2.3.]/", nullptr, nullptr, nullptr, nullptr},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, nullptr, nullptr, nullptr},
      {"http://[::1/", nullptr, nullptr, nullptr, nullptr},
      // Forbidden code points, and text that is not UTF-8 once decoded.
      {"http://a|b/", nullptr, nullptr, nullptr, nullptr},
      {"http://a^b/", nullptr, nullptr, nullptr, nullptr},
      {"http://a%7Cb/", nullptr, nullptr, nullptr, nullptr},
      {"http://a%00b/", nullptr, nullptr, nullptr, nullptr},
      {"http://%zz%66%a.com/", nullptr, nullptr, nullptr, nullptr},
      {"https://example.com%80/", nullptr, nullptr, nullptr, nullptr},
      {"sc://a|b/", nullptr, nullptr, nullptr, nullptr},
      {"sc://a^b/", nullptr, nullptr, nullptr, nullptr},
      // An opaque host keeps "%" and its case, and percent-encodes what is not ASCII.
      {"sc://%/", "sc://%", "/", nullptr, nullptr},
      {"sc://Ab\u00f1/", "sc://Ab%C3%B1", "/", nullptr, nullptr},
      // A file URL's "localhost" is its empty host.
      {"file://localhost/etc/hosts", "file://", "/etc/hosts", nullptr, nullptr},
      {"file:///a/../b", "file://", "/b", nullptr, nullptr},
  };
  expect_readings(cases);
}

// A NUL ends the text libcurl sees, and a browser refuses one in a host: the part after it must
// not be dropped with the rest read as the host.
TEST(ParseUrl, RefusesANulInTheHost) {
  using namespace std::string_literals;
  for (const std::string& text : {"http://zelqo.localhost\0.evil.example/x"s, "zelqo://localhost\0.evil.example/"s,
                                  "ab://l.oa.script:\0:"s}) {
    auto u = zelqo::parse_url(text);
    EXPECT_FALSE(u) << "read with the host " << u->host;
  }
  // Elsewhere it is percent-encoded, as a browser does.
  EXPECT_EQ(zelqo::parse_url("https://example.com/a\0b"s)->path, "/a%00b");
}

TEST(ParseUrl, SerialisesWithoutTheUserInformation) {
  EXPECT_EQ(zelqo::parse_url("HTTPS://me:pw@Example.COM:443/a?b#c")->href(), "https://example.com/a?b#c");
  EXPECT_EQ(zelqo::parse_url("mailto:a@b.example")->href(), "mailto:a@b.example");
}

}  // namespace

// The one address parser: what every part that takes an address (the skills download, remote
// engines, the protocol client's WebSocket) reads from it.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "sorvanti/url.h"

namespace {

TEST(Address, TableOfAddresses) {
  // The defaults let a bad-input row stop after its error text. In these rows host and host_name
  // differ only for IPv6 literals.
  struct Case {
    std::string in;
    std::string error = {};      // empty: parsed
    std::string scheme = {};
    std::string host = {};       // as kept
    std::string host_name = {};  // as looked up
    int port = 0;                // port_or_default()
    bool port_written = false;   // a port other than the default
    std::string target = {};     // path and query
    std::string href = {};
    std::string log_text = {};
  };
  // Whether a port is kept depends on the scheme: 80 is dropped after ws but stays after wss,
  // whose default is 443. An empty port, as in "h.example:/acp", means the default too, and
  // "00081" is read as 81. In "/a/./b/../c d.zip" the "." goes, ".." takes b with it and the space
  // becomes %20, which leaves "/a/c%20d.zip"; its query stays in target and href but not in
  // log_text. White space around an address is trimmed, and backslashes count as slashes.
  const std::vector<Case> cases = {
      // Schemes and default ports.
      {"ws://127.0.0.1:4000/acp", "", "ws", "127.0.0.1", "127.0.0.1", 4000, true, "/acp",
       "ws://127.0.0.1:4000/acp", "ws://127.0.0.1:4000/acp"},
      {"ws://agents.example.com/acp", "", "ws", "agents.example.com", "agents.example.com", 80, false, "/acp",
       "ws://agents.example.com/acp", "ws://agents.example.com/acp"},
      {"WSS://Agents.Example.COM/acp", "", "wss", "agents.example.com", "agents.example.com", 443, false, "/acp",
       "wss://agents.example.com/acp", "wss://agents.example.com/acp"},
      {"http://h.example", "", "http", "h.example", "h.example", 80, false, "/", "http://h.example/",
       "http://h.example/"},
      {"https://h.example:443/a", "", "https", "h.example", "h.example", 443, false, "/a",
       "https://h.example/a", "https://h.example/a"},
      {"https://h.example:8443/a", "", "https", "h.example", "h.example", 8443, true, "/a",
       "https://h.example:8443/a", "https://h.example:8443/a"},
      {"ws://h.example:80/", "", "ws", "h.example", "h.example", 80, false, "/", "ws://h.example/",
       "ws://h.example/"},
      {"wss://h.example:80/", "", "wss", "h.example", "h.example", 80, true, "/", "wss://h.example:80/",
       "wss://h.example:80/"},
      {"ws://h.example:/acp", "", "ws", "h.example", "h.example", 80, false, "/acp", "ws://h.example/acp",
       "ws://h.example/acp"},
      {"ws://h.example:00081/acp", "", "ws", "h.example", "h.example", 81, true, "/acp",
       "ws://h.example:81/acp", "ws://h.example:81/acp"},
      // IPv6 literals: kept in brackets (shortest form), looked up without them.
      {"ws://[::1]:9000/acp", "", "ws", "[::1]", "::1", 9000, true, "/acp", "ws://[::1]:9000/acp",
       "ws://[::1]:9000/acp"},
      {"wss://[2001:DB8:0:0:0:0:0:1]/x", "", "wss", "[2001:db8::1]", "2001:db8::1", 443, false, "/x",
       "wss://[2001:db8::1]/x", "wss://[2001:db8::1]/x"},
      {"ws://[::ffff:127.0.0.1]/", "", "ws", "[::ffff:127.0.0.1]", "::ffff:127.0.0.1", 80, false, "/",
       "ws://[::ffff:127.0.0.1]/", "ws://[::ffff:127.0.0.1]/"},
      // Credentials are kept apart: in what is fetched, never in what is logged.
      {"https://user:pw@h.example/a.zip", "", "https", "h.example", "h.example", 443, false, "/a.zip",
       "https://user:pw@h.example/a.zip", "https://h.example/a.zip"},
      // Paths and queries: dot segments resolved, spaces encoded, the fragment dropped.
      {"HTTPS://Media.Example.com:443/a/./b/../c d.zip?tok=s3cret#frag", "", "https", "media.example.com",
       "media.example.com", 443, false, "/a/c%20d.zip?tok=s3cret",
       "https://media.example.com/a/c%20d.zip?tok=s3cret", "https://media.example.com/a/c%20d.zip"},
      {"https://h.example/%2e%2e/%2E/x", "", "https", "h.example", "h.example", 443, false, "/x",
       "https://h.example/x", "https://h.example/x"},
      {"ws://h.example?token=1", "", "ws", "h.example", "h.example", 80, false, "/?token=1",
       "ws://h.example/?token=1", "ws://h.example/"},
      {"  https:\\\\h.example\\a.zip\t", "", "https", "h.example", "h.example", 443, false, "/a.zip",
       "https://h.example/a.zip", "https://h.example/a.zip"},
      {"ws://h%2Eexample/", "", "ws", "h.example", "h.example", 80, false, "/", "ws://h.example/",
       "ws://h.example/"},
      // Bad input.
      {"", "relative URL without a base"},
      {"not a url", "relative URL without a base"},
      {"/acp", "relative URL without a base"},
      {"1ws://h/", "relative URL without a base"},
      {"ws://", "empty host"},
      {"ws:///acp", "empty host"},
      {"https:////h.example/a", "empty host"},
      {"ws://user@/acp", "empty host"},
      {"ws:h.example/acp", "missing \"//\" before the host"},
      {"ws:/h.example/acp", "missing \"//\" before the host"},
      {"ws://h.example:99999/", "invalid port"},
      {"ws://h.example:8o/", "invalid port"},
      {"ws://h.example:-1/", "invalid port"},
      {"ws://exa mple.com/", "invalid host code point"},
      {"ws://h<x>.example/", "invalid host code point"},
      {"https://例子.com/", "international domain names are not supported"},
      {"ws://[::1/", "invalid IPv6 address"},
      {"ws://[::g]/", "invalid IPv6 address"},
      {"ws://[fe80::1%25eth0]/", "invalid IPv6 address"},
      {"ws://127.1/", "unsupported IPv4 address form"},
      {"ws://0x7f.0.0.1/", "unsupported IPv4 address form"},
      {"ws://127.000.0.1/", "unsupported IPv4 address form"},
      {"ws://256.0.0.1/", "unsupported IPv4 address form"},
  };
  for (const auto& c : cases) {
    // Puts the address in the failure message, as all rows share the checks below. A failed ASSERT
    // leaves the whole test, so the rows after it do not run; a failed EXPECT lets them go on.
    SCOPED_TRACE(c.in);
    auto r = sv::url::parse(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->scheme, c.scheme);
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->host_name(), c.host_name);
    EXPECT_EQ(r->port_or_default(), c.port);
    EXPECT_EQ(r->port.has_value(), c.port_written);
    EXPECT_EQ(r->target(), c.target);
    EXPECT_EQ(r->href, c.href);
    EXPECT_EQ(r->log_text, c.log_text);
  }
}

// Either half of the credentials is enough for has_credentials(): a user name with no password, or
// a password after an empty name.
TEST(Address, CredentialsAndHostHeader) {
  auto with = sv::url::parse("https://user@h.example/");
  ASSERT_TRUE(with.ok());
  EXPECT_TRUE(with->has_credentials());
  EXPECT_EQ(with->username, "user");
  auto pw_only = sv::url::parse("https://:secret@h.example/");
  ASSERT_TRUE(pw_only.ok());
  EXPECT_TRUE(pw_only->has_credentials());
  auto none = sv::url::parse("https://h.example/");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_credentials());

  // The brackets stay in host_and_port(), since without them the colon before 9000 would look like
  // part of the address.
  auto v6 = sv::url::parse("ws://[::1]:9000/acp");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->host_and_port(), "[::1]:9000");
  // A default port that was written out is dropped here as well.
  auto plain = sv::url::parse("wss://h.example:443/acp");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->host_and_port(), "h.example");
}

TEST(Address, OtherSchemesAreSplitOnlyToBeRefused) {
  struct Case {
    std::string in, scheme, host;
  };
  const std::vector<Case> cases = {
      {"file:///etc/passwd", "file", ""},
      {"gopher://files.example/a", "gopher", "files.example"},
      {"foo://User@Host.example:12/x", "foo", "host.example"},
      {"mailto:a@b.example", "mailto", ""},
      {"javascript:alert(1)", "javascript", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = sv::url::parse(c.in);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->scheme, c.scheme);
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->log_text, c.scheme + ":");
    // These schemes have no default port, and the result is 0 even for the foo row, which writes
    // 12.
    EXPECT_EQ(r->port_or_default(), 0);
  }
}

TEST(PercentEncode, TableOfTexts) {
  struct Case {
    std::string in, escaped, out;
  };
  const std::string path(sv::url::kPathReserved);
  // The explicit length 11 keeps the zero byte, where a plain C string would end. Some literals
  // are split in two because a hex escape takes in every hex digit after it: "\x7f" followed
  // directly by "e" would be read as one escape. In the path rows "%" is itself reserved, so a
  // "%20" already in the text becomes "%2520" and decodes back to "%20".
  const std::vector<Case> cases = {
      {"", "", ""},
      {"plain-text_1.0~", "", "plain-text_1.0~"},
      // Control bytes, space and DEL are always encoded, whatever the set.
      {std::string("a b\tc\nd\x7f" "e\0f", 11), "", "a%20b%09c%0Ad%7Fe%00f"},
      // UTF-8: every byte of a sequence, in upper-case hex; invalid bytes the same way.
      {"\xC3\xBC", "", "%C3%BC"},
      {"\xE2\x82\xAC" "1", "", "%E2%82%AC1"},
      {"\xF0\x9F\x98\x80", "", "%F0%9F%98%80"},
      {"\xFF\xC3", "", "%FF%C3"},
      // Only the reserved characters the caller names.
      {"a?b#c", "#", "a?b%23c"},
      {"%41", "", "%41"},
      {"%41", "%", "%2541"},
      // A path: everything but the unreserved characters and "/".
      {"/w/a b/ü%20.png", path, "/w/a%20b/%C3%BC%2520.png"},
      {"/w/q?x=1#y.svg", path, "/w/q%3Fx%3D1%23y.svg"},
      {"/!\"#$&'()*+,:;<=>?@[\\]^`{|}", path,
       "/%21%22%23%24%26%27%28%29%2A%2B%2C%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D"},
      {"/-._~AZaz09", path, "/-._~AZaz09"},
  };
  for (const auto& c : cases) {
    // The encoded text is printable in every row, unlike the input, which may hold control or
    // invalid bytes.
    SCOPED_TRACE(c.out);
    const std::string encoded = sv::url::percent_encode(c.in, c.escaped);
    EXPECT_EQ(encoded, c.out);
    // What was encoded comes back; a "%" left as it is may start an escape of its own.
    if (c.in.find('%') == std::string::npos || c.escaped.find('%') != std::string::npos) {
      // The row "%41" with no reserved characters is skipped, as it stays "%41" and would decode
      // to "A". With "%" reserved it becomes "%2541", which does decode to "%41".
      EXPECT_EQ(sv::url::percent_decode(encoded), c.in);
    }
  }
  // With the path set, exactly the unreserved characters and "/" stay as they are.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // std::isalnum depends on the locale, so the bound at 0x80 keeps bytes outside ASCII from
    // counting as letters.
    const bool plain = std::isalnum(b) != 0 && b < 0x80;
    const bool kept = plain || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    // The size tells the two outcomes apart: a kept byte stays 1 character, an encoded one becomes
    // "%" and two hex digits, 3 in all. The string is built by count, so the zero byte is tested
    // too, and b is printed on failure as a number.
    EXPECT_EQ(sv::url::percent_encode(std::string(1, c), sv::url::kPathReserved).size(), kept ? 1u : 3u) << b;
  }
}

}  // namespace

// Addresses: the one parser every part uses (the skills download, remote engines, the protocol
// client's WebSocket), and percent-decoding, over Boost.URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sorvanti/result.h"

namespace sv::url {

// Every "%XX" with two hex digits becomes its byte; a "%" not followed by two hex digits stays as
// written, and "+" stays "+" (the WHATWG percent-decode).
std::string percent_decode(std::string_view s);

// Percent-encoding with upper-case hex digits ("%C3%BC"). Control bytes, space, DEL and every
// byte of a multi-byte UTF-8 sequence are always encoded; of the other ASCII characters, those
// in `escaped`.
std::string percent_encode(std::string_view s, std::string_view escaped);

// The ASCII characters other than the unreserved ones (letters, digits, "-._~") and "/": with
// percent_encode, a path that comes out of any address parser as the same bytes.
inline constexpr std::string_view kPathReserved = "!\"#$%&'()*+,:;<=>?@[\\]^`{|}";

// The port a scheme uses when the address names none: 80 for http and ws, 443 for https and
// wss, 21 for ftp; none for any other scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// An address parsed by the WHATWG URL rules for the special schemes (http, https, ws, wss, ftp),
// with three stricter rules: the host follows exactly two "/" (or "\"), an IPv4 host is only the
// plain dotted form, and international domain names are refused. Other schemes (file, mailto,
// ...) are only split far enough to be refused by name: scheme, host, href.
struct Address {
  std::string scheme;    // lower case, without ":"
  std::string username;  // as written (percent-encoded)
  std::string password;
  std::string host;      // lower case; an IPv6 address in brackets, in its shortest form
  std::optional<std::uint16_t> port;  // none for the scheme's default
  std::string path;      // percent-encoded, dot segments resolved
  std::optional<std::string> query;   // without "?"
  // The address as serialised from this parse, without its fragment: what is fetched.
  std::string href;
  // The address without credentials, query or fragment: what is logged.
  std::string log_text;

  bool has_credentials() const { return !username.empty() || !password.empty(); }
  // The port to connect to: the written one, else the scheme's default (0 when it has none).
  std::uint16_t port_or_default() const;
  // The host to look up: an IPv6 address without its brackets.
  std::string host_name() const;
  // The host with the port when it is not the scheme's default: an HTTP Host header.
  std::string host_and_port() const;
  // The path with the query: an HTTP request target.
  std::string target() const;
};

// The error texts callers tell apart.
inline constexpr std::string_view kEmptyHost = "empty host";

// Errors are the parser's texts ("relative URL without a base", "empty host", "invalid port",
// ...).
sv::Result<Address> parse(std::string_view text);

}  // namespace sv::url

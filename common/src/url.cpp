/*
 * Parses an absolute URL into an Address and rebuilds it in a normal form. The text is cut from
 * left to right into scheme, authority and tail; host and path are then normalised by their own
 * helpers, and href and log_text are put together last, from the finished fields. A file URL or
 * one with an unlisted scheme leaves early, with little more than its scheme and host read.
 * Failures come back as an error text in the Result.
 */
#include "sorvanti/url.h"

#include <algorithm>
#include <string>
#include <vector>

#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

namespace sv::url {

// Encodes controls, space, 0x7f and all non-ASCII bytes, plus whatever the caller lists in
// `escaped`. A '%' is encoded only if listed, and no caller in the parser lists it, so "%20" in
// the input stays "%20" rather than becoming "%2520".
std::string percent_encode(std::string_view s, std::string_view escaped) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || escaped.find(static_cast<char>(c)) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string lowered(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) out += lower(c);
  return out;
}

// Lower-casing first lets "%2E" count as a dot as well as "%2e", so an escaped dot segment is
// resolved like a plain one.
bool is_single_dot(std::string_view seg) {
  std::string l = lowered(seg);
  return l == "." || l == "%2e";
}
bool is_double_dot(std::string_view seg) {
  std::string l = lowered(seg);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A special address's path: "\" counts as "/", dot segments are resolved, and what the path set
// marks is percent-encoded.
std::string parse_path(std::string_view raw) {
  std::vector<std::string> segments;
  std::string text(raw);
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.empty() || text.front() != '/') text.insert(text.begin(), '/');
  std::size_t start = 1;
  bool trailing_slash_needed = false;
  // The bound is <= so that the empty segment after a final slash is still seen: "/a/" gives "a"
  // and "", which join back to "/a/". The last segment sets start to size + 1, which ends the
  // loop.
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    std::string_view seg =
        std::string_view(text).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    bool last = slash == std::string::npos;
    start = last ? text.size() + 1 : slash + 1;
    if (is_double_dot(seg)) {
      // A ".." at the root has nothing to remove and is dropped, so "/../a" becomes "/a".
      if (!segments.empty()) segments.pop_back();
      // A dot segment adds no text of its own, so one at the end must leave a slash behind:
      // "/a/b/.." becomes "/a/", not "/a".
      trailing_slash_needed = last;
    } else if (is_single_dot(seg)) {
      trailing_slash_needed = last;
    } else {
      segments.push_back(percent_encode(seg, "\"#<>?`{}"));
      trailing_slash_needed = false;
    }
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  if (trailing_slash_needed || out.empty()) out += "/";
  return out;
}

// The host of a special address: percent-decoded, ASCII only, lower case, without forbidden
// code points; IPv4 only in its dotted form, IPv6 in brackets (written in its shortest form).
sv::Result<std::string> parse_host(std::string_view raw) {
  if (raw.empty()) return sv::err(std::string(kEmptyHost));
  if (raw.front() == '[') {
    if (raw.size() < 2 || raw.back() != ']') return sv::err("invalid IPv6 address");
    auto v6 = boost::urls::parse_ipv6_address(raw.substr(1, raw.size() - 2));
    if (!v6) return sv::err("invalid IPv6 address");
    return "[" + v6->to_string() + "]";
  }
  // Decoding comes before the checks, so an escaped delimiter is judged like a plain one: "a%2Fb"
  // turns into "a/b" and is refused.
  std::string host = percent_decode(raw);
  std::string out;
  out.reserve(host.size());
  for (unsigned char c : host) {
    if (c >= 0x80) return sv::err("international domain names are not supported");
    if (c <= 0x20 || c == 0x7f ||
        std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos) {
      return sv::err("invalid host code point");
    }
    out += lower(static_cast<char>(c));
  }
  if (out.empty()) return sv::err(std::string(kEmptyHost));
  // A last label made of digits (or 0x...) makes the host an IPv4 address: only the plain
  // dotted form of four decimal parts without leading zeros is accepted.
  std::string_view last = out;
  // One final dot is skipped when looking for the last label, but the whole host goes to the IPv4
  // parser, so "1.2.3.4." is refused.
  if (last.back() == '.') last.remove_suffix(1);
  if (auto dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(dot + 1);
  bool numeric = !last.empty() && all_digits(last);
  bool hexish = last.size() >= 2 && last[0] == '0' && last[1] == 'x';
  // "example.123" ends in a number without being four dotted parts, so it is an error and not a
  // name.
  if ((numeric || hexish) && !boost::urls::parse_ipv4_address(out)) {
    return sv::err("unsupported IPv4 address form");
  }
  return out;
}

}  // namespace

std::string percent_decode(std::string_view s) {
  namespace grammar = boost::urls::grammar;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two more bytes, and both must be hex digits; otherwise the '%' is copied as
    // it stands, as in "%4" or "%zz". The output is not decoded again: "%2541" gives "%41".
    if (s[i] == '%' && i + 2 < s.size()) {
      signed char hi = grammar::hexdig_value(s[i + 1]);
      signed char lo = grammar::hexdig_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Answers 0 when there is neither an explicit port nor a known default, as for "file".
std::uint16_t Address::port_or_default() const {
  if (port) return *port;
  return default_port(scheme).value_or(0);
}

// Drops the brackets of an IPv6 host, "[::1]" to "::1"; host_and_port keeps them, because there
// they separate the address from the port.
std::string Address::host_name() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string Address::host_and_port() const {
  return port ? host + ":" + std::to_string(*port) : host;
}

// An empty but present query still writes its '?', so "/a?" and "/a" remain different targets.
std::string Address::target() const { return query ? path + "?" + *query : path; }

sv::Result<Address> parse(std::string_view input) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere go.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  text.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  Address url;
  std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 ||
      !((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) {
    return sv::err("relative URL without a base");
  }
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.';
    if (!ok) return sv::err("relative URL without a base");
    url.scheme += lower(c);
  }
  std::string rest = text.substr(colon + 1);
  // The fragment goes before anything else is cut, so it reaches neither the query nor href.
  if (std::size_t hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);

  if (!is_special(url.scheme) || url.scheme == "file") {
    // Not an address this program connects to; enough is known to refuse it.
    url.href = url.scheme + ":" + rest;
    if (rest.rfind("//", 0) == 0) {
      std::string authority = rest.substr(2, rest.find_first_of("/?", 2) - 2);
      if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
      if (auto pc = authority.rfind(':'); pc != std::string::npos && authority.find(']') == std::string::npos) {
        authority.resize(pc);
      }
      url.host = lowered(authority);
    }
    // Only the scheme is logged, since the rest was not taken apart and may hold user information.
    url.log_text = url.scheme + ":";
    return url;
  }

  // Special addresses: the authority follows two of "/" and "\". Browsers skip any number, but
  // "ws:///acp" or "https:host" are mistakes here, not hosts.
  std::size_t p = 0;
  while (p < rest.size() && (rest[p] == '/' || rest[p] == '\\')) ++p;
  if (p < 2) return sv::err("missing \"//\" before the host");
  if (p > 2) return sv::err(std::string(kEmptyHost));
  std::size_t end = rest.find_first_of("/\\?", p);
  std::string authority = rest.substr(p, end == std::string::npos ? std::string::npos : end - p);
  std::string tail = end == std::string::npos ? std::string() : rest.substr(end);

  // The last '@' ends the user information, so an unescaped one may stand in a password:
  // "u:p@x@host" gives the password "p%40x" and the host "host".
  if (auto at = authority.rfind('@'); at != std::string::npos) {
    std::string userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto uc = userinfo.find(':');
    url.username = percent_encode(userinfo.substr(0, uc), "\"#<>?`{}/:;=@[\\]^|");
    if (uc != std::string::npos) url.password = percent_encode(userinfo.substr(uc + 1), "\"#<>?`{}/:;=@[\\]^|");
  }
  std::string host_text = authority;
  std::string port_text;
  std::size_t port_colon = authority.rfind(':');
  // A colon with a ']' after it belongs to an IPv6 address: "[::1]" has no port, while "[::1]:80"
  // splits into "[::1]" and "80".
  if (port_colon != std::string::npos && authority.find(']', port_colon) == std::string::npos) {
    host_text = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
  }
  auto host = parse_host(host_text);
  if (!host) return sv::err(std::move(host).error());
  url.host = std::move(*host);
  if (!port_text.empty()) {
    // Five digits at most keep stoul from overflowing or throwing; the range check below then
    // catches values such as 99999.
    if (port_text.size() > 5 || !all_digits(port_text)) return sv::err("invalid port");
    unsigned long port = std::stoul(port_text);
    if (port > 65535) return sv::err("invalid port");
    if (port != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(port);
  }
  std::string path_text = tail;
  if (auto q = tail.find('?'); q != std::string::npos) {
    path_text = tail.substr(0, q);
    url.query = percent_encode(tail.substr(q + 1), "\"#<>'");
  }
  url.path = parse_path(path_text);

  std::string origin = url.scheme + "://" + url.host_and_port();
  std::string credentials;
  if (url.has_credentials()) {
    credentials = url.username + (url.password.empty() ? "" : ":" + url.password) + "@";
  }
  url.href = url.scheme + "://" + credentials + url.host_and_port() + url.target();
  // Leaves out the credentials and the query, which href keeps.
  url.log_text = origin + url.path;
  return url;
}

}  // namespace sv::url

/*
 * Renders bytes as hex or as a quoted, escaped string, and strips white space from the ends of
 * text. Trimming rests on one recogniser that measures the white space character at the front of a
 * view; the search at the back runs it on short suffixes, so both ends share one list. The views
 * that come out of trimming point into the caller's buffer, while trim_text returns its own copy.
 */
#include "sorvanti/text.h"

#include <fmt/format.h>

#include "sorvanti/utf8.h"

namespace sv::text {

std::string hex(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Answers the byte length of the white space character at the front, 1 to 3, or 0 for none; that 0
// is what ends the trimming loops.
std::size_t unicode_space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto is = [&](std::string_view seq) { return s.substr(0, seq.size()) == seq; };
  static constexpr std::string_view two[] = {"\xC2\x85", "\xC2\xA0"};
  for (auto q : two) {
    if (is(q)) return 2;
  }
  static constexpr std::string_view three[] = {
      "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
      "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto q : three) {
    if (is(q)) return 3;
  }
  return 0;
}

namespace {

std::size_t unicode_space_at_back(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    // The match must fill the whole suffix: in "\tx" the two-byte suffix starts with a tab, but
    // the answer is 1, not 2, so the x is kept.
    if (unicode_space_at_front(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_end(std::string_view s) {
  while (std::size_t n = unicode_space_at_back(s)) s.remove_suffix(n);
  return s;
}

std::string_view trim_unicode(std::string_view s) {
  while (std::size_t n = unicode_space_at_front(s)) s.remove_prefix(n);
  return trim_unicode_end(s);
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string trim_text(std::string_view s) {
  return std::string(utf8::valid_utf8(s) ? trim_unicode(s) : trim(s));
}

}  // namespace sv::text

// Small text helpers every part shares.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sv::text {

// ASCII white space: space, tab, line feed, carriage return, form feed, vertical tab.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\f\v";

// The text without leading and trailing characters of `chars`.
inline std::string_view trim(std::string_view s, std::string_view chars = kAsciiSpace) {
  auto b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// Unicode white space (the White_Space property: ASCII 0x09-0x0D and space, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) over UTF-8 text: the byte
// length of the space character the text starts with, 0 when it starts with none.
std::size_t unicode_space_at_front(std::string_view s);
// The text without leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view s);
// The text without trailing Unicode white space.
std::string_view trim_unicode_end(std::string_view s);
// What the user typed, trimmed: of Unicode white space when it is UTF-8, else of ASCII white
// space only.
std::string trim_text(std::string_view s);

// Each byte as two hexadecimal digits, lower case ("\x0f\xa0" is "0fa0"), or upper case.
std::string hex(std::string_view bytes, bool upper = false);
inline std::string hex(const unsigned char* bytes, std::size_t n, bool upper = false) {
  return hex(std::string_view(reinterpret_cast<const char*>(bytes), n), upper);
}

// The text in double quotes, with quotes, backslashes and control characters escaped the way
// the program's debug lines write texts ("a\"b\n", "\u{1b}").
std::string debug_quoted(std::string_view s);

}  // namespace sv::text

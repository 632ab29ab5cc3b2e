// The escapes inside a JSON string, shared by the readers of JSON text (inline: they run for
// every escape of a large file).
#pragma once

#include <cstdint>

namespace sv::jsonkit {

// The character a one-letter escape stands for (`n`: a line feed), or 0 when the letter starts
// no such escape (`u` included).
inline char short_escape(char e) {
  switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

// The value of one hexadecimal digit, or -1.
inline int hex_digit(char h) {
  if (h >= '0' && h <= '9') return h - '0';
  if (h >= 'a' && h <= 'f') return h - 'a' + 10;
  if (h >= 'A' && h <= 'F') return h - 'A' + 10;
  return -1;
}

inline bool leading_surrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool trailing_surrogate(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The code point of a surrogate pair (`hi` leading, `lo` trailing).
inline std::uint32_t from_surrogates(std::uint32_t hi, std::uint32_t lo) {
  return 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
}

}  // namespace sv::jsonkit

// UTF-8 checks shared by every reader of outside text (files, processes, frames).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sv::utf8 {

// What `multibyte_length` answers besides a length.
inline constexpr int kMalformed = 0;  // the bytes are no well-formed sequence
inline constexpr int kCutShort = -1;  // the text ends before the sequence does

// Length (2 to 4) of the well-formed multi-byte sequence at `p`, whose lead byte is 0x80 or more,
// in text that runs to `end` (past `p`): no overlong forms, no surrogates, nothing past U+10FFFF.
// The lead byte is judged first, then whether the text is long enough, then the rest. Inline:
// the readers of large files call it for every such character.
inline int multibyte_length(const char* p, const char* end) {
  const auto b0 = static_cast<unsigned char>(*p);
  int extra;
  std::uint32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3;
    cp = b0 & 0x07;
  } else {
    return kMalformed;
  }
  if (end - p <= extra) return kCutShort;
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(p[k]);
    if ((b & 0xC0) != 0x80) return kMalformed;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
    return kMalformed;
  return extra + 1;
}

// Length of the well-formed UTF-8 sequence at the start of `s` (1 to 4), or 0 when the bytes
// there are not one (overlong forms, surrogates and values past U+10FFFF included).
std::size_t sequence_length(std::string_view s);

// Whether the whole text is well-formed UTF-8.
bool valid_utf8(std::string_view s);

// The text with every byte that starts no well-formed sequence replaced by U+FFFD.
std::string lossy(std::string_view s);

// Appends the UTF-8 form of code point `c` (one to four bytes; the caller gives a value up to
// U+10FFFF).
void append_utf8(std::string& out, char32_t c);

}  // namespace sv::utf8

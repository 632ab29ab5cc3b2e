/*
 * Checks, repairs and writes UTF-8. Checking and repairing both walk the text by sequence_length,
 * whose 0 means that no valid sequence starts here.
 */
#include "sorvanti/utf8.h"

#include <cstdint>
#include <cstring>

namespace sv::utf8 {

std::size_t sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  if (static_cast<unsigned char>(s[0]) < 0x80) return 1;
  const int n = multibyte_length(s.data(), s.data() + s.size());
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII, eight bytes at a time: most of any text the program checks.
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // A high bit marks a non-ASCII byte somewhere in the word; i stays put, and the code below
      // steps one character at a time.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    // Without this, ASCII text of exactly eight bytes would reach sequence_length empty, get 0 and
    // be called invalid.
    if (i == s.size()) break;
    std::size_t n = sequence_length(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = sequence_length(s.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte only, so the two bytes FF FE become two replacement characters.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The caller must pass a valid code point. U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

}  // namespace sv::utf8

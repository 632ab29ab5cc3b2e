#include "workspace/text.h"

#include <cstdint>
#include <vector>

#include "sorvanti/utf8.h"

namespace sorvanti::workspace {

namespace {

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Calls fn(offset, length, code point) for each character; a byte that starts no well-formed
// sequence counts as one character that is no white space.
template <class Fn>
void for_each_char(std::string_view s, Fn fn) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = sv::utf8::sequence_length(s.substr(i));
    std::uint32_t cp = 0xFFFD;
    if (len == 0) {
      len = 1;
    } else {
      auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
      switch (len) {
        case 1: cp = b(0); break;
        case 2: cp = ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu); break;
        case 3: cp = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu); break;
        default:
          cp = ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
      }
    }
    fn(i, len, cp);
    i += len;
  }
}

}  // namespace

std::string_view trim_unicode_end(std::string_view text) {
  std::size_t keep = 0;
  for_each_char(text, [&](std::size_t at, std::size_t len, std::uint32_t cp) {
    if (!is_unicode_space(cp)) keep = at + len;
  });
  return text.substr(0, keep);
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t start = text.size();
  bool found = false;
  for_each_char(text, [&](std::size_t at, std::size_t, std::uint32_t cp) {
    if (!found && !is_unicode_space(cp)) {
      start = at;
      found = true;
    }
  });
  return trim_unicode_end(text.substr(start));
}

std::string path_text(const std::filesystem::path& path) { return sv::utf8::lossy(path.native()); }

std::optional<std::string> last_component(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(i, next - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = next + 1;
  }
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  return std::string(parts.back());
}

}  // namespace sorvanti::workspace

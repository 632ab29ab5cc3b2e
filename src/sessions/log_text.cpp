/*
 * Turns values into text for log lines: the clipped and optional forms escape control characters,
 * and both cutting functions step over UTF-8 continuation bytes to stop between characters.
 */
#include "sessions/log_text.h"

#include <fmt/format.h>

#include "sorvanti/log.h"

namespace sorvanti::velka {

std::string clip_for_log(std::string_view text, std::size_t max_chars) {
  std::string s = sv::log::escape_control(text);
  if (s.size() <= max_chars) return s;
  // The limit counts bytes of the escaped text, the note those before escaping. If a two-byte
  // character fills bytes 119 and 120, a limit of 120 cuts at 119.
  std::size_t cut = max_chars;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}… ({} bytes)", s.substr(0, cut), text.size());
}

std::string or_none(const std::optional<std::string>& v) {
  if (!v) return "None";
  return fmt::format("Some(\"{}\")", sv::log::escape_control(*v));
}

std::string clipped_debug(const std::optional<std::string>& v) {
  if (!v) return "None";
  return fmt::format("Some(\"{}\")", clip_for_log(*v));
}

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(s.substr(0, i));
}

}  // namespace sorvanti::velka

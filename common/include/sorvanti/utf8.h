// UTF-8 checks shared by every reader of outside text (files, processes, frames).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sv::utf8 {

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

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

}  // namespace sv::utf8

// A reader of JSON5 text (https://spec.json5.org): JSON plus comments, trailing commas, unquoted
// (identifier) keys, single-quoted strings, more escapes and line continuations, hexadecimal
// numbers, Infinity and NaN, numbers with a leading or trailing dot or a plus sign. Used for the
// configuration files of outside tools, which people write by hand.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "sorvanti/result.h"

namespace sv::json5 {

// Nesting deeper than this is refused rather than followed.
inline constexpr std::size_t kMaxDepth = 256;

// Parses one JSON5 value (surrounded by white space and comments only). The text must be UTF-8.
// Integers that fit 64 bits stay integers; other numbers become doubles. A repeated key keeps
// its last value. Errors read "{what} at line L column C" (both counted from 1, columns in
// characters).
sv::Result<nlohmann::json> parse(std::string_view text);

}  // namespace sv::json5

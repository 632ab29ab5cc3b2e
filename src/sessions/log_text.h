// Texts for the sessions' log lines: clipped values and the "Some(...)"/"None" forms of
// optional values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sorvanti::velka {

// Text shortened for a log line at info level.
std::string clip_for_log(std::string_view text, std::size_t max_chars = 120);

// `Some("text")` (control characters escaped) or `None`.
std::string or_none(const std::optional<std::string>& v);
// `Some("text")` with the text clipped, or `None`.
std::string clipped_debug(const std::optional<std::string>& v);

// The first `n` characters of a UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n);

}  // namespace sorvanti::velka

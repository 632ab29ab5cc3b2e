// Text helpers of the workspace files: Unicode white-space trimming and path texts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sorvanti/text.h"

namespace sorvanti::workspace {

// Unicode white space removed at both ends / at the end only.
using sv::text::trim_unicode;
using sv::text::trim_unicode_end;
// Whether nothing but Unicode white space is left.
inline bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

// A path as text, with every byte that is not UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The last named component of a path text: trailing separators and "." components are passed
// over; none when the path ends in ".." or has no named component (the root, "").
std::optional<std::string> last_component(std::string_view path);

}  // namespace sorvanti::workspace

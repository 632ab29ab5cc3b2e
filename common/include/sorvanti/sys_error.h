// The system's text for an errno value.
#pragma once

#include <string>
#include <system_error>

namespace sv {

// "No such file or directory" for ENOENT: the text of std::generic_category (thread-safe, unlike
// strerror).
inline std::string sys_error(int code) { return std::error_code(code, std::generic_category()).message(); }

}  // namespace sv

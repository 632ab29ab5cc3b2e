// Address helpers over Boost.URL.
#pragma once

#include <string>
#include <string_view>

namespace sv::url {

// Every "%XX" with two hex digits becomes its byte; a "%" not followed by two hex digits stays as
// written, and "+" stays "+" (the WHATWG percent-decode).
std::string percent_decode(std::string_view s);

}  // namespace sv::url

// Answers and events as the page receives them.
#pragma once

#include <nlohmann/json.hpp>

namespace fw::detail {

// Byte strings (nlohmann binary values) become arrays of numbers, which the page turns into
// a Uint8Array; everything else is unchanged.
nlohmann::ordered_json to_page_json(const nlohmann::ordered_json& value);

// Serialised for the page; invalid UTF-8 in strings is replaced, never thrown on.
std::string dump_for_page(const nlohmann::ordered_json& value);

}  // namespace fw::detail

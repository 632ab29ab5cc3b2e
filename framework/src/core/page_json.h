// Answers and events as the page receives them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace fw::detail {

// Byte strings (nlohmann binary values) become base64 text; everything else is unchanged.
nlohmann::ordered_json to_page_json(const nlohmann::ordered_json& value);

// Serialised for the page; invalid UTF-8 in strings is replaced, never thrown on.
std::string dump_for_page(const nlohmann::ordered_json& value);

// A stream's newer update that takes the place of an older one still waiting for the page
// (AppHandle::emit_latest): the strings at `joined` of the older are put before the newer's, so
// the newer carries every piece added since the stream's last event that went out.
void join_update(nlohmann::ordered_json& newer, nlohmann::ordered_json& older,
                 const std::vector<nlohmann::json::json_pointer>& joined);

// The answer to one call as the page's bridge reads it: {"ok":true,"value":...} or
// {"ok":false,"error":"..."}; a value that is a byte string (a file read) travels as
// {"ok":true,"bytes":"<base64>"}, which the bridge hands on as a Uint8Array.
std::string page_answer(bool ok, nlohmann::ordered_json value);

// After a large answer has gone out and its text is freed: hands the memory that large work
// leaves free back to the system (the allocator keeps it otherwise).
void release_after_large_answer(std::size_t bytes);

}  // namespace fw::detail

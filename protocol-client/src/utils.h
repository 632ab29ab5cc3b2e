// Helpers shared by the client's modules.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace acp::utils {

inline constexpr std::size_t kLogValueLimit = 1024;

// A copy of a protocol message fit for a log line: MCP server "env" values, "api_key" and the
// authentication "methodInfo" are replaced by "[redacted]", and strings longer than
// `max_string` bytes are cut, with a note of their full length.
nlohmann::json redact_for_log(const nlohmann::json& message,
                              std::size_t max_string = kLogValueLimit);
// The redacted message as indented (or compact) JSON text.
std::string log_text(const nlohmann::json& message, bool indent = true,
                     std::size_t max_string = kLogValueLimit);
// A frame text that may not be JSON: parsed and redacted when it is JSON, else cut to
// `max_string` bytes.
std::string log_frame_text(std::string_view text, bool indent = true,
                           std::size_t max_string = kLogValueLimit);
// Cuts text at a UTF-8 character boundary, adding "... (N bytes)" when cut.
std::string truncate_for_log(std::string_view text, std::size_t max_bytes = kLogValueLimit);

}  // namespace acp::utils

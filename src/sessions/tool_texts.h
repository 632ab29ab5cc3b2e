// The texts of a tool call as the interface shows them: its title and output per tool, its
// status word, the path it works on, and the state and payload its part carries.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "acp/message.h"

namespace sorvanti::velka {

// The tool title and output of a tool call (the interface's texts per tool).
struct ToolText {
  std::string title;
  std::optional<std::string> output;
};
ToolText tool_title_and_output(const acp::ToolCall& call);

// "pending", "inprogress", "completed", "failed"; empty without a status.
std::string tool_status_word(const std::optional<acp::ToolCallStatus>& s);
// The status for a log line: "Some(Pending)" ... or "None".
std::string tool_status_debug(const std::optional<acp::ToolCallStatus>& s);

// The path a call works on: the first of "absolute_path", "file_path", "path" in its arguments
// (null when that one is no text, or when none is there).
nlohmann::json tool_path(const std::optional<nlohmann::json>& args);

// The state of a tool part: {output, path, status, title}.
nlohmann::json tool_state(const acp::ToolCall& call, const ToolText& text);
// The payload of a tool part: {args, callID, state, tool}.
nlohmann::json tool_payload(const acp::ToolCall& call, const nlohmann::json& state);

}  // namespace sorvanti::velka

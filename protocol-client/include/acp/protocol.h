// Wire records of the agent protocol: what the client writes to the agent and what it reads back.
//
// Writers build nlohmann::json values, whose objects keep their keys in byte order, so every
// frame the client sends has sorted keys ("id", "jsonrpc", "method", "params").
// Readers go through sv::jsonkit: exact refusal texts, unknown keys skipped, and every record
// also readable from an array of its values in declared order (trailing optional values may be
// left out).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sorvanti/jsonkit.h"
#include "sorvanti/result.h"

namespace acp {

using json = nlohmann::json;
using ReadError = sv::jsonkit::Error;
using ReadCtx = sv::jsonkit::Ctx;

// ---- envelopes ----------------------------------------------------------------------------

// {"id", "jsonrpc", "method", "params"}.
json serialize_jsonrpc_request(std::string_view jsonrpc, const json& id, std::string_view method,
                               json params);
// The client's answers to the agent's requests:
// {"id", "jsonrpc": "2.0", "result"} and {"error": {"code", "message"}, "id", "jsonrpc": "2.0"}.
json serialize_result_response(const json& id, json result);
json serialize_error_response(const json& id, std::int32_t code, std::string_view message);

// JSON-RPC codes the client answers with.
inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;
inline constexpr std::int32_t kServerError = -32000;

struct ACPError {
  std::int32_t code = 0;
  std::string message;
  std::optional<json> data;
};

struct ACPResultMessage {
  std::string jsonrpc;
  json id;
  json result;
};

struct ACPErrorMessage {
  std::string jsonrpc;
  json id;
  ACPError error;
};

// Untagged: the result form is tried first.
using ACPResponseMessage = std::variant<ACPResultMessage, ACPErrorMessage>;

// A request (with "id") or notification (without) of the agent. "jsonrpc" is not read; a null
// id reads as absent.
struct ACPRequestMessage {
  std::optional<json> id;
  std::string method;
  json params;
};

struct ACPInitializeResult {
  std::uint32_t protocol_version = 0;
  std::optional<bool> is_authenticated;
};

struct ACPCreateSessionResult {
  std::string session_id;
  std::optional<json> modes;
  std::optional<json> meta;  // "_meta"
};

struct ACPLoadSessionResult {
  std::string session_id;
  std::optional<json> modes;
  std::optional<json> meta;  // "_meta"
};

struct ACPSessionUpdateParams {
  std::optional<json> request_id;
  std::string session_id;
  json update;
};

// ---- permission and question requests ------------------------------------------------------

struct PermissionToolCall {
  std::optional<std::string> type;
  std::optional<std::string> title;
  std::optional<std::string> description;
};

struct PermissionOption {
  std::string option_id;
  std::optional<std::string> label;
  std::optional<std::string> description;
  // "allow_once", "allow_always", "reject_once", "reject_always" when the agent says.
  std::optional<std::string> kind;
};

struct QuestionOption {
  std::string label;
  std::optional<std::string> description;
};

struct Question {
  std::string question;
  std::string header;
  std::vector<QuestionOption> options;
  bool multi_select = false;
};

// ---- tool call records ---------------------------------------------------------------------

enum class ToolCallContentType { Diff, Markdown };

struct ToolCallContent {
  ToolCallContentType type = ToolCallContentType::Markdown;
  std::optional<std::string> markdown;
  std::optional<std::string> path;
  std::optional<std::string> old_text;
  std::optional<std::string> new_text;
};

struct ToolCallLocation {
  std::string path;
  std::optional<std::uint32_t> line_start;
  std::optional<std::uint32_t> line_end;
};

enum class ToolCallConfirmationType { Edit, Execute, Mcp, Fetch, Other };

struct ToolCallConfirmation {
  ToolCallConfirmationType type = ToolCallConfirmationType::Other;
  std::optional<std::string> description;
  std::optional<std::string> command;
  std::optional<std::string> root_command;
  std::optional<std::string> server_name;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_display_name;
  std::optional<std::vector<std::string>> urls;
};

// ---- prompt content blocks -----------------------------------------------------------------

struct TextContent {
  std::string text;
};
struct ImageContent {
  std::string data;  // base64
  std::string mime_type;
};
struct AudioContent {
  std::string data;  // base64
  std::string mime_type;
};
struct ResourceLinkContent {
  std::string uri;
  std::string name;
  std::string title;
  std::uint64_t size = 0;
};
using ContentBlock = std::variant<TextContent, ImageContent, AudioContent, ResourceLinkContent>;

json serialize_content_block(const ContentBlock& block);

// ---- session options -----------------------------------------------------------------------

struct SessionMcpEnvVar {
  std::string name;
  std::string value;
};

struct SessionMcpServer {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<SessionMcpEnvVar> env;
};

enum class SessionHookEvent { PreToolUse, PostToolUse, Stop, SubagentStop, SetUpEnvironment };

struct SessionHookCommand {
  std::string type;
  std::string command;
  std::optional<std::uint64_t> timeout;
};

struct SessionHookMatcher {
  std::optional<std::string> matcher;
  std::vector<SessionHookCommand> hooks;
};

using SessionHooks = std::map<SessionHookEvent, std::vector<SessionHookMatcher>>;

struct SessionCommand {
  std::string name;
  std::string content;
};

enum class SessionSubAgentLocation { Global, Project };

struct SessionSubAgent {
  std::string agent_type;
  std::string when_to_use;
  std::vector<std::string> allowed_tools;
  std::string system_prompt;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> allowed_mcps;
  bool proactive = false;
  std::optional<SessionSubAgentLocation> location;
  std::optional<std::string> model;
  bool is_inherit_tools = false;
  bool is_inherit_mcps = false;
};

enum class PermissionMode { Default, AutoEdit, Yolo, Plan };

struct SessionSettings {
  std::optional<std::string> system_prompt;
  std::optional<std::string> append_system_prompt;
  std::optional<std::vector<std::string>> allowed_tools;
  std::optional<std::vector<std::string>> disallowed_tools;
  std::optional<PermissionMode> permission_mode;
  std::optional<std::uint32_t> max_turns;
  std::optional<std::vector<std::string>> add_dirs;
};

// Wire names of the enumerations ("PreToolUse", "global", "autoEdit", "diff", "edit", ...).
std::string_view to_wire(SessionHookEvent v);
std::string_view to_wire(SessionSubAgentLocation v);
std::string_view to_wire(PermissionMode v);
std::string_view to_wire(ToolCallContentType v);
std::string_view to_wire(ToolCallConfirmationType v);

json serialize_mcp_servers(const std::vector<SessionMcpServer>& servers);
json serialize_hooks(const SessionHooks& hooks);
json serialize_commands(const std::vector<SessionCommand>& commands);
json serialize_subagents(const std::vector<SessionSubAgent>& agents);
json serialize_session_settings(const SessionSettings& settings);

// ---- readers -------------------------------------------------------------------------------
// Found by argument-dependent lookup from sv::jsonkit::from_value / read_value of containers.

ReadError read_value(ReadCtx& ctx, const json& v, ACPError& out);
ReadError read_value(ReadCtx& ctx, const json& v, ACPResultMessage& out);
ReadError read_value(ReadCtx& ctx, const json& v, ACPErrorMessage& out);
ReadError read_value(ReadCtx& ctx, const json& v, ACPRequestMessage& out);
ReadError read_value(ReadCtx& ctx, const json& v, ACPInitializeResult& out);
ReadError read_value(ReadCtx& ctx, const json& v, ACPCreateSessionResult& out);
ReadError read_value(ReadCtx& ctx, const json& v, ACPLoadSessionResult& out);
ReadError read_value(ReadCtx& ctx, const json& v, ACPSessionUpdateParams& out);
ReadError read_value(ReadCtx& ctx, const json& v, PermissionToolCall& out);
ReadError read_value(ReadCtx& ctx, const json& v, PermissionOption& out);
ReadError read_value(ReadCtx& ctx, const json& v, QuestionOption& out);
ReadError read_value(ReadCtx& ctx, const json& v, Question& out);
ReadError read_value(ReadCtx& ctx, const json& v, ToolCallContentType& out);
ReadError read_value(ReadCtx& ctx, const json& v, ToolCallContent& out);
ReadError read_value(ReadCtx& ctx, const json& v, ToolCallLocation& out);
ReadError read_value(ReadCtx& ctx, const json& v, ToolCallConfirmationType& out);
ReadError read_value(ReadCtx& ctx, const json& v, ToolCallConfirmation& out);
ReadError read_value(ReadCtx& ctx, const json& v, SessionHookEvent& out);
ReadError read_value(ReadCtx& ctx, const json& v, SessionSubAgentLocation& out);
ReadError read_value(ReadCtx& ctx, const json& v, PermissionMode& out);

// Named entry points; the error is the refusal text.
sv::Result<ACPResponseMessage> parse_response_message(const json& v);
sv::Result<ACPRequestMessage> read_request_message(const json& v);
sv::Result<ACPError> read_error_object(const json& v);
sv::Result<ACPInitializeResult> read_initialize_result(const json& v);
sv::Result<ACPCreateSessionResult> read_create_session_result(const json& v);
sv::Result<ACPLoadSessionResult> read_load_session_result(const json& v);
sv::Result<ACPSessionUpdateParams> read_session_update_params(const json& v);
sv::Result<PermissionToolCall> read_permission_tool_call(const json& v);
// Every element that reads, in order; elements that do not read are left out. Not an array:
// the empty list.
std::vector<PermissionOption> read_permission_options(const json& v);
sv::Result<Question> read_question(const json& v);
sv::Result<std::vector<QuestionOption>> read_question_options(const json& v);
sv::Result<std::vector<Question>> read_questions(const json& v);
sv::Result<ToolCallContent> read_tool_call_content(const json& v);
sv::Result<std::vector<ToolCallLocation>> read_tool_call_locations(const json& v);
sv::Result<ToolCallConfirmation> read_tool_call_confirmation(const json& v);

// Kinds of incoming frame, told apart by their shape.
enum class FrameKind {
  Control,   // "//ready" and other lines beginning with "//" (after trimming)
  Request,   // "method" and neither "result" nor "error"
  Response,  // "result"
  ErrorResponse,  // "error" without "result"
  Other,     // JSON that is none of these (arrays, numbers, objects without those keys)
};
// Classifies an already parsed value (not a control line).
FrameKind classify_value(const json& v);

// Compact JSON text of an id: 7 gives 7, the text a7 gives "a7" (with the quotes).
std::string id_key(const json& id);

}  // namespace acp

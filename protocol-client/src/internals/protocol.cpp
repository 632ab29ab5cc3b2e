/*
 * Translates between the protocol's JSON and its C++ types. The serialize functions build JSON
 * values for sending, with to_wire giving the text of each enumerator. In the other direction the
 * read_value overloads state which fields a record needs and may lack, and the named entry points
 * run them through jk::from_value and return a Result. A received frame can be sorted with
 * classify_value first and then parsed by the matching entry point, while id_key turns a request
 * id into a lookup key. The functions keep no state between calls.
 */
#include "acp/protocol.h"

#include <fmt/format.h>

namespace acp {

namespace jk = sv::jsonkit;

namespace {

// Shared body of the named entry points. T may be a record or a vector of records; the value or
// the error is moved out, not copied.
template <class T>
sv::Result<T> read_named(const json& v) {
  auto r = jk::from_value<T>(v);
  if (!r) return sv::err(std::move(r).error());
  return std::move(r).value();
}

// Matches a JSON string against the wire text of `values`, so reading and writing share the
// spellings in to_wire. The comparison is exact, case included. `out` is written on a match alone;
// on an unknown name the caller's value stays as it was.
template <class E, std::size_t N>
ReadError read_enum(ReadCtx& ctx, const json& v, E& out, const std::array<E, N>& values) {
  // Views are enough here, since to_wire returns string literals that outlive the call. names[i]
  // belongs to values[i], and the loop below relies on that.
  std::vector<std::string_view> names;
  names.reserve(N);
  for (E e : values) names.push_back(to_wire(e));
  // A value that is no string cannot name an enumerator, so read_variant gets it together with the
  // known names, and `out` is not assigned on this path.
  if (!v.is_string()) {
    std::string ignored;
    return jk::read_variant(ctx, v, names, ignored);
  }
  const auto& found = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == found) {
      out = values[i];
      return std::nullopt;
    }
  }
  // Always "one of" with the full list, also for two values.
  std::string expected = "one of ";
  // For content type "html" the full text becomes: unknown variant `html`, expected one of `diff`,
  // `markdown`.
  for (std::size_t i = 0; i < N; ++i) {
    if (i) expected += ", ";
    expected += fmt::format("`{}`", names[i]);
  }
  return ctx.at_here(jk::ErrorInfo{fmt::format("unknown variant `{}`, expected {}", found, expected),
                                   std::nullopt});
}

// A missing value becomes null, so the key stays in the object. Both branches are wrapped in json
// because the conditional needs one common type.
json opt_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Starts from an explicit array, so an empty list is written as [] and not as null.
json string_list(const std::vector<std::string>& v) {
  json a = json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Keeps "not given" (null) apart from "given but empty" ([]); callers that mean the one must not
// pass the other.
json opt_string_list(const std::optional<std::vector<std::string>>& v) {
  return v ? string_list(*v) : json(nullptr);
}

}  // namespace

// ---- writers -------------------------------------------------------------------------------

json serialize_jsonrpc_request(std::string_view jsonrpc, const json& id, std::string_view method,
                               json params) {
  json j = json::object();
  j["jsonrpc"] = std::string(jsonrpc);
  // The id is copied with its JSON type unchanged, so id_key gives the same text for the request
  // and for a reply that echoes the id.
  j["id"] = id;
  j["method"] = std::string(method);
  // The key is written whatever `params` holds; a null value appears as "params": null.
  j["params"] = std::move(params);
  return j;
}

json serialize_result_response(const json& id, json result) {
  json j = json::object();
  j["id"] = id;
  j["jsonrpc"] = "2.0";
  // Present even when the result is null, which is what makes classify_value take the frame as a
  // response.
  j["result"] = std::move(result);
  return j;
}

json serialize_error_response(const json& id, std::int32_t code, std::string_view message) {
  json j = json::object();
  // A braced list of pairs that start with a string becomes a JSON object in nlohmann::json. Code
  // and message sit inside "error", not beside the id.
  j["error"] = json{{"code", code}, {"message", std::string(message)}};
  j["id"] = id;
  j["jsonrpc"] = "2.0";
  return j;
}

// Writes the fields of whichever alternative the block holds, with "type" as the tag that tells
// the receiver which fields to expect. Image and audio have the same layout and differ in that tag
// alone.
json serialize_content_block(const ContentBlock& block) {
  return std::visit(
      [](const auto& b) -> json {
        using B = std::decay_t<decltype(b)>;
        json j = json::object();
        if constexpr (std::is_same_v<B, TextContent>) {
          j["type"] = "text";
          j["text"] = b.text;
        } else if constexpr (std::is_same_v<B, ImageContent>) {
          j["type"] = "image";
          j["data"] = b.data;
          j["mimeType"] = b.mime_type;
        } else if constexpr (std::is_same_v<B, AudioContent>) {
          j["type"] = "audio";
          j["data"] = b.data;
          j["mimeType"] = b.mime_type;
        } else {
          // This branch takes any alternative not named above. One added to ContentBlock needs its
          // own branch: without these members it does not compile, and with them it would be sent
          // as a resource link.
          j["type"] = "resource_link";
          j["uri"] = b.uri;
          j["name"] = b.name;
          j["title"] = b.title;
          j["size"] = b.size;
        }
        return j;
      },
      block);
}

// These names are also the keys in serialize_hooks and the accepted values when reading, so
// changing one alters both directions. The empty text after the switch is reached just for a value
// outside the enumerators.
std::string_view to_wire(SessionHookEvent v) {
  switch (v) {
    case SessionHookEvent::PreToolUse: return "PreToolUse";
    case SessionHookEvent::PostToolUse: return "PostToolUse";
    case SessionHookEvent::Stop: return "Stop";
    case SessionHookEvent::SubagentStop: return "SubagentStop";
    case SessionHookEvent::SetUpEnvironment: return "SetUpEnvironment";
  }
  return "";
}
// Tests for one value, so anything other than Global is written as "project". A third location
// would need a switch here.
std::string_view to_wire(SessionSubAgentLocation v) {
  return v == SessionSubAgentLocation::Global ? "global" : "project";
}
std::string_view to_wire(PermissionMode v) {
  switch (v) {
    case PermissionMode::Default: return "default";
    case PermissionMode::AutoEdit: return "autoEdit";
    case PermissionMode::Yolo: return "yolo";
    case PermissionMode::Plan: return "plan";
  }
  return "";
}
// As with the location, whatever is not Diff comes out as "markdown"; a new content type must be
// given its own text here and be listed in its read_value.
std::string_view to_wire(ToolCallContentType v) {
  return v == ToolCallContentType::Diff ? "diff" : "markdown";
}
std::string_view to_wire(ToolCallConfirmationType v) {
  switch (v) {
    case ToolCallConfirmationType::Edit: return "edit";
    case ToolCallConfirmationType::Execute: return "execute";
    case ToolCallConfirmationType::Mcp: return "mcp";
    case ToolCallConfirmationType::Fetch: return "fetch";
    case ToolCallConfirmationType::Other: return "other";
  }
  return "";
}

// The environment goes out as an array of name and value objects, not as one object keyed by name.
// A server without variables gets "env": [], and no servers at all give [].
json serialize_mcp_servers(const std::vector<SessionMcpServer>& servers) {
  json a = json::array();
  for (const auto& s : servers) {
    json env = json::array();
    for (const auto& e : s.env) env.push_back(json{{"name", e.name}, {"value", e.value}});
    a.push_back(json{{"name", s.name}, {"command", s.command}, {"args", string_list(s.args)},
                     {"env", std::move(env)}});
  }
  return a;
}

// Nests three levels: event name, list of matchers, list of commands. One PreToolUse matcher
// "Edit" with a single command gives {"PreToolUse": [{"matcher": "Edit", "hooks": [{"type": ...,
// "command": ..., "timeout": null}]}]} when no time-out is set. An event whose matcher list is
// empty still appears, with [].
json serialize_hooks(const SessionHooks& hooks) {
  json o = json::object();
  for (const auto& [event, matchers] : hooks) {
    json list = json::array();
    for (const auto& m : matchers) {
      json cmds = json::array();
      for (const auto& c : m.hooks) {
        cmds.push_back(json{{"type", c.type},
                            {"command", c.command},
                            {"timeout", c.timeout ? json(*c.timeout) : json(nullptr)}});
      }
      list.push_back(json{{"matcher", opt_json(m.matcher)}, {"hooks", std::move(cmds)}});
    }
    o[std::string(to_wire(event))] = std::move(list);
  }
  return o;
}

// Keeps the order of the input and does not look for duplicate names.
json serialize_commands(const std::vector<SessionCommand>& commands) {
  json a = json::array();
  for (const auto& c : commands) a.push_back(json{{"name", c.name}, {"content", c.content}});
  return a;
}

// Optional fields are written as null when unset, so the agent sees the same twelve keys for each
// entry. allowedTools is a plain list and becomes [] when empty, whereas allowedMcps can be null
// or [].
json serialize_subagents(const std::vector<SessionSubAgent>& agents) {
  json a = json::array();
  for (const auto& s : agents) {
    json o = json::object();
    o["agentType"] = s.agent_type;
    o["whenToUse"] = s.when_to_use;
    o["allowedTools"] = string_list(s.allowed_tools);
    o["systemPrompt"] = s.system_prompt;
    o["name"] = opt_json(s.name);
    o["description"] = opt_json(s.description);
    o["allowedMcps"] = opt_string_list(s.allowed_mcps);
    o["proactive"] = s.proactive;
    o["location"] = s.location ? json(std::string(to_wire(*s.location))) : json(nullptr);
    o["model"] = opt_json(s.model);
    o["isInheritTools"] = s.is_inherit_tools;
    o["isInheritMcps"] = s.is_inherit_mcps;
    a.push_back(std::move(o));
  }
  return a;
}

// The keys here are snake_case, unlike the camelCase of the other writers, and must stay so to
// keep the wire format. Settings with nothing set give an object of seven nulls, not an empty
// object.
json serialize_session_settings(const SessionSettings& s) {
  json o = json::object();
  o["system_prompt"] = opt_json(s.system_prompt);
  o["append_system_prompt"] = opt_json(s.append_system_prompt);
  o["allowed_tools"] = opt_string_list(s.allowed_tools);
  o["disallowed_tools"] = opt_string_list(s.disallowed_tools);
  // The inner std::string turns the view from to_wire into owned text before it becomes a JSON
  // value.
  o["permission_mode"] =
      s.permission_mode ? json(std::string(to_wire(*s.permission_mode))) : json(nullptr);
  o["max_turns"] = s.max_turns ? json(*s.max_turns) : json(nullptr);
  o["add_dirs"] = opt_string_list(s.add_dirs);
  return o;
}

// ---- readers -------------------------------------------------------------------------------

ReadError read_value(ReadCtx& ctx, const json& v, ACPError& out) {
  jk::RecordReader r("ACPError");
  r.optional_may_trail().required("code", out.code).required("message", out.message).optional(
      "data", out.data);
  return r.read(ctx, v);
}

// Requiring "result" is what separates this form from ACPErrorMessage, which requires "error" in
// its place; parse_response_message relies on the difference.
ReadError read_value(ReadCtx& ctx, const json& v, ACPResultMessage& out) {
  jk::RecordReader r("ACPResultMessage");
  r.optional_may_trail().required("jsonrpc", out.jsonrpc).required("id", out.id).required(
      "result", out.result);
  return r.read(ctx, v);
}

ReadError read_value(ReadCtx& ctx, const json& v, ACPErrorMessage& out) {
  jk::RecordReader r("ACPErrorMessage");
  r.optional_may_trail().required("jsonrpc", out.jsonrpc).required("id", out.id).required(
      "error", out.error);
  return r.read(ctx, v);
}

// The id is optional, so the same type holds requests and notifications: without an id there is
// nothing to reply to. "params" is required, although JSON-RPC itself lets a sender leave it out.
ReadError read_value(ReadCtx& ctx, const json& v, ACPRequestMessage& out) {
  jk::RecordReader r("ACPRequestMessage");
  r.optional_may_trail().optional("id", out.id).required("method", out.method).required(
      "params", out.params);
  return r.read(ctx, v);
}

ReadError read_value(ReadCtx& ctx, const json& v, ACPInitializeResult& out) {
  jk::RecordReader r("ACPInitializeResult");
  r.optional_may_trail()
      .required("protocolVersion", out.protocol_version)
      .optional("isAuthenticated", out.is_authenticated);
  return r.read(ctx, v);
}

ReadError read_value(ReadCtx& ctx, const json& v, ACPCreateSessionResult& out) {
  jk::RecordReader r("ACPCreateSessionResult");
  r.optional_may_trail().required("sessionId", out.session_id).optional("modes", out.modes).optional(
      "_meta", out.meta);
  return r.read(ctx, v);
}

ReadError read_value(ReadCtx& ctx, const json& v, ACPLoadSessionResult& out) {
  jk::RecordReader r("ACPLoadSessionResult");
  r.optional_may_trail().required("sessionId", out.session_id).optional("modes", out.modes).optional(
      "_meta", out.meta);
  return r.read(ctx, v);
}

// Without a requestId the update still reads; the session id is what must be present to place it.
ReadError read_value(ReadCtx& ctx, const json& v, ACPSessionUpdateParams& out) {
  jk::RecordReader r("ACPSessionUpdateParams");
  r.optional_may_trail()
      .optional("requestId", out.request_id)
      .required("sessionId", out.session_id)
      .required("update", out.update);
  return r.read(ctx, v);
}

// No field is required, so an empty object is a valid tool call and code that shows it must cope
// with a missing title or type.
ReadError read_value(ReadCtx& ctx, const json& v, PermissionToolCall& out) {
  jk::RecordReader r("PermissionToolCall");
  r.optional_may_trail().optional("type", out.type).optional("title", out.title).optional(
      "description", out.description);
  return r.read(ctx, v);
}

// The option id is the one required field, since it is what respond_to_permission sends back as
// the user's choice. Label, description and kind may be missing.
ReadError read_value(ReadCtx& ctx, const json& v, PermissionOption& out) {
  jk::RecordReader r("PermissionOption");
  r.optional_may_trail().required("optionId", out.option_id).optional("label", out.label).optional(
      "description", out.description).optional("kind", out.kind);
  return r.read(ctx, v);
}

ReadError read_value(ReadCtx& ctx, const json& v, QuestionOption& out) {
  jk::RecordReader r("QuestionOption");
  r.optional_may_trail().required("label", out.label).optional("description", out.description);
  return r.read(ctx, v);
}

// The header is required because answers are matched to questions by it, as
// respond_to_ask_user_questions describes.
ReadError read_value(ReadCtx& ctx, const json& v, Question& out) {
  // Set before the read, whatever `out` held, so a reused target does not carry over an earlier
  // true for a field that may be left out.
  out.multi_select = false;
  jk::RecordReader r("Question");
  r.optional_may_trail()
      .required("question", out.question)
      .required("header", out.header)
      .required("options", out.options)
      .defaulted("multiSelect", out.multi_select);
  return r.read(ctx, v);
}

// The array has to list each enumerator: one left out would still be written by to_wire but
// refused here as unknown.
ReadError read_value(ReadCtx& ctx, const json& v, ToolCallContentType& out) {
  return read_enum(ctx, v, out,
                   std::array{ToolCallContentType::Diff, ToolCallContentType::Markdown});
}

// The type does not decide which other fields are needed. A "diff" without a path or texts is
// accepted, so users of the value must check the optionals themselves.
ReadError read_value(ReadCtx& ctx, const json& v, ToolCallContent& out) {
  jk::RecordReader r("ToolCallContent");
  r.optional_may_trail()
      .required("type", out.type)
      .optional("markdown", out.markdown)
      .optional("path", out.path)
      .optional("oldText", out.old_text)
      .optional("newText", out.new_text);
  return r.read(ctx, v);
}

// Start and end are read independently: either may be missing, and their order is not checked
// here.
ReadError read_value(ReadCtx& ctx, const json& v, ToolCallLocation& out) {
  jk::RecordReader r("ToolCallLocation");
  r.optional_may_trail()
      .required("path", out.path)
      .optional("lineStart", out.line_start)
      .optional("lineEnd", out.line_end);
  return r.read(ctx, v);
}

ReadError read_value(ReadCtx& ctx, const json& v, ToolCallConfirmationType& out) {
  return read_enum(ctx, v, out,
                   std::array{ToolCallConfirmationType::Edit, ToolCallConfirmationType::Execute,
                              ToolCallConfirmationType::Mcp, ToolCallConfirmationType::Fetch,
                              ToolCallConfirmationType::Other});
}

// One flat record serves all confirmation types, and only "type" is required. An "execute" entry
// without a command still reads, so check the field before using it.
ReadError read_value(ReadCtx& ctx, const json& v, ToolCallConfirmation& out) {
  jk::RecordReader r("ToolCallConfirmation");
  r.optional_may_trail()
      .required("type", out.type)
      .optional("description", out.description)
      .optional("command", out.command)
      .optional("rootCommand", out.root_command)
      .optional("serverName", out.server_name)
      .optional("toolName", out.tool_name)
      .optional("toolDisplayName", out.tool_display_name)
      .optional("urls", out.urls);
  return r.read(ctx, v);
}

// Hook events use capitalised names on the wire, so "PreToolUse" matches and "preToolUse" is
// refused.
ReadError read_value(ReadCtx& ctx, const json& v, SessionHookEvent& out) {
  return read_enum(ctx, v, out,
                   std::array{SessionHookEvent::PreToolUse, SessionHookEvent::PostToolUse,
                              SessionHookEvent::Stop, SessionHookEvent::SubagentStop,
                              SessionHookEvent::SetUpEnvironment});
}

ReadError read_value(ReadCtx& ctx, const json& v, SessionSubAgentLocation& out) {
  return read_enum(ctx, v, out,
                   std::array{SessionSubAgentLocation::Global, SessionSubAgentLocation::Project});
}

// The order of the array affects nothing but the list of names in the error text.
ReadError read_value(ReadCtx& ctx, const json& v, PermissionMode& out) {
  return read_enum(ctx, v, out,
                   std::array{PermissionMode::Default, PermissionMode::AutoEdit,
                              PermissionMode::Yolo, PermissionMode::Plan});
}

// ---- named entry points --------------------------------------------------------------------

sv::Result<ACPResponseMessage> parse_response_message(const json& v) {
  // The result form is tried first, so a message that fits both forms is returned as a result, in
  // line with classify_value.
  if (auto r = jk::from_value<ACPResultMessage>(v)) return ACPResponseMessage(std::move(*r));
  if (auto r = jk::from_value<ACPErrorMessage>(v)) return ACPResponseMessage(std::move(*r));
  // The two readers' own errors are dropped for this fixed text, so it does not tell which field
  // was wrong; a missing "jsonrpc" or "id" ends here too.
  return sv::err("data did not match any variant of untagged enum ACPResponseMessage");
}

sv::Result<ACPRequestMessage> read_request_message(const json& v) {
  return read_named<ACPRequestMessage>(v);
}
sv::Result<ACPError> read_error_object(const json& v) { return read_named<ACPError>(v); }
sv::Result<ACPInitializeResult> read_initialize_result(const json& v) {
  return read_named<ACPInitializeResult>(v);
}
sv::Result<ACPCreateSessionResult> read_create_session_result(const json& v) {
  return read_named<ACPCreateSessionResult>(v);
}
sv::Result<ACPLoadSessionResult> read_load_session_result(const json& v) {
  return read_named<ACPLoadSessionResult>(v);
}
sv::Result<ACPSessionUpdateParams> read_session_update_params(const json& v) {
  return read_named<ACPSessionUpdateParams>(v);
}
sv::Result<PermissionToolCall> read_permission_tool_call(const json& v) {
  return read_named<PermissionToolCall>(v);
}
// Lenient where the other entry points report an error: anything but an array gives an empty list,
// and an entry that does not read is skipped. From [{"optionId": "a"}, {"label": "b"}] one option
// remains. A caller cannot tell an empty list from one whose entries were all refused.
std::vector<PermissionOption> read_permission_options(const json& v) {
  std::vector<PermissionOption> out;
  if (!v.is_array()) return out;
  for (const auto& item : v) {
    if (auto r = jk::from_value<PermissionOption>(item)) out.push_back(std::move(*r));
  }
  return out;
}
sv::Result<Question> read_question(const json& v) { return read_named<Question>(v); }
sv::Result<std::vector<QuestionOption>> read_question_options(const json& v) {
  return read_named<std::vector<QuestionOption>>(v);
}
// Unlike read_permission_options, a failure comes back as an error, so the caller can tell it from
// an empty list of questions.
sv::Result<std::vector<Question>> read_questions(const json& v) {
  return read_named<std::vector<Question>>(v);
}
sv::Result<ToolCallContent> read_tool_call_content(const json& v) {
  return read_named<ToolCallContent>(v);
}
sv::Result<std::vector<ToolCallLocation>> read_tool_call_locations(const json& v) {
  return read_named<std::vector<ToolCallLocation>>(v);
}
sv::Result<ToolCallConfirmation> read_tool_call_confirmation(const json& v) {
  return read_named<ToolCallConfirmation>(v);
}

// Sorts a frame by which keys are present and does not look at their values, so "result": null
// still makes a response. A method alongside "result" or "error" does not make a request, and
// "result" wins when both are there. The id is not examined: a notification comes out as Request,
// and the full check of fields is left to the parsers.
FrameKind classify_value(const json& v) {
  if (!v.is_object()) return FrameKind::Other;
  bool has_result = v.contains("result");
  bool has_error = v.contains("error");
  if (v.contains("method") && !has_result && !has_error) return FrameKind::Request;
  if (has_result) return FrameKind::Response;
  if (has_error) return FrameKind::ErrorResponse;
  return FrameKind::Other;
}

// Compact JSON text keeps the type of the id: number 7 gives 7 and string "7" gives "7" with its
// quotes, so the two never share a table entry. Look up pending requests with this text, not with
// the bare string. dump throws if a string id is not valid UTF-8.
std::string id_key(const json& id) { return id.dump(); }

}  // namespace acp

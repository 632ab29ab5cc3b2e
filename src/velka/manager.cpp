/*
 * Keeps one client connection per agent session and moves traffic both ways. Commands go out
 * through the session's ClientSlot; what comes back is read by one coroutine per connection,
 * written to the VelkaStore and then emitted to the page. Creating or connecting a session starts
 * that coroutine; send_prompt marks the session running, and a finish or error message marks it
 * idle again. mutex_ guards the session map and is released before anything is awaited, while a
 * slot's own mutex is held across a command to its client. Store flushes and calendar writes run
 * on the blocking pool.
 */
#include "velka/manager.h"

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "agent_config/files.h"
#include "sorvanti/framework/app.h"
#include "sorvanti/utf8.h"
#include "sorvanti/clock.h"
#include "velka/event_logger.h"
#include "velka/runs_file.h"
#include "velka/store.h"

namespace sorvanti::velka {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;
using acp::Message;
using acp::VelkaError;

namespace {
constexpr std::string_view kLogTarget = "sorvanti::velka::manager";

// ---- small helpers -----------------------------------------------------------------------------

std::string or_none(const std::optional<std::string>& v) {
  if (!v) return "None";
  return fmt::format("Some(\"{}\")", sv::log::escape_control(*v));
}

// Like or_none, but cut to the default length of clip_for_log, for texts such as titles that can
// be long.
std::string clipped_debug(const std::optional<std::string>& v) {
  if (!v) return "None";
  return fmt::format("Some(\"{}\")", clip_for_log(*v));
}

// The coroutine's own copy of the pointer keeps the function alive while it runs. An exception
// thrown by the job leaves through the coroutine and comes out at the caller's co_await.
asio::awaitable<void> run_job(std::shared_ptr<std::function<void()>> job) {
  (*job)();
  co_return;
}

// Runs `fn` on the application's blocking pool; the caller awaits it. Not a coroutine: the job
// travels into the pool's coroutine behind a shared_ptr (g++ 12 destroys a std::function passed
// by value into a coroutine twice).
asio::awaitable<void> on_blocking(fw::AppHandle& app, std::function<void()> fn) {
  // The jobs in this file capture their caller's locals by reference. That holds only because the
  // caller awaits the result at once, which keeps its frame alive until the job is done; a job
  // that is not awaited must own its data, as in finish_run_task.
  return asio::co_spawn(app.blocking_pool(), run_job(std::make_shared<std::function<void()>>(std::move(fn))),
                        asio::use_awaitable);
}

// Can give null. The session commands check for that and then skip the store or answer that the
// record was not found.
std::shared_ptr<VelkaStore> store_of(fw::AppHandle& app) { return app.try_state<VelkaStore>(); }

// A failed lookup becomes an empty path here and not an error, so callers pass the result straight
// on.
fs::path data_dir_of(fw::AppHandle& app) {
  auto dir = app.app_data_dir();
  return dir ? *dir : fs::path();
}

MessageTokens zero_tokens() {
  MessageTokens t;
  t.cache = MessageTokenCache{};
  return t;
}

// ---- events ------------------------------------------------------------------------------------

json status_payload(const std::string& session_id, const std::string& directory, std::string_view status) {
  json p = json::object();
  p["type"] = "session:status";
  p["directory"] = directory;
  p["sessionId"] = session_id;
  json s = json::object();
  s["type"] = status;
  p["status"] = std::move(s);
  return p;
}

void emit_status(fw::AppHandle& app, const std::string& session_id, const std::string& directory,
                 std::string_view status) {
  app.emit("session:status", status_payload(session_id, directory, status));
}

// Everything one part event can carry. In the JSON, text and delta are present even when unset, as
// null, while the two agent ids are left out when unset. The keys of extra are merged into the
// part itself.
struct PartEvent {
  std::string session_id, directory, message_id, part_id, part_type;
  std::optional<std::string> text, delta;
  std::optional<json> extra;
  std::optional<std::string> agent_id, sub_agent_id;
};

void emit_part_updated(fw::AppHandle& app, const PartEvent& e) {
  json part = json::object();
  part["id"] = e.part_id;
  part["messageId"] = e.message_id;
  part["sessionId"] = e.session_id;
  part["type"] = e.part_type;
  part["text"] = e.text ? json(*e.text) : json(nullptr);
  if (e.agent_id) part["agentId"] = *e.agent_id;
  if (e.sub_agent_id) part["subAgentId"] = *e.sub_agent_id;
  // Merged last, so keys such as "state" or "tool" stand beside the fixed ones, and a key with the
  // same name as a fixed one would replace it. An extra value that is not an object is ignored.
  if (e.extra && e.extra->is_object()) {
    for (auto it = e.extra->begin(); it != e.extra->end(); ++it) part[it.key()] = it.value();
  }
  json props = json::object();
  props["part"] = std::move(part);
  props["delta"] = e.delta ? json(*e.delta) : json(nullptr);
  json payload = json::object();
  payload["type"] = "message:part:updated";
  payload["directory"] = e.directory;
  payload["sessionId"] = e.session_id;
  payload["properties"] = std::move(props);
  // The replace handler keeps dump from throwing on text that is not valid UTF-8. The line stands
  // outside the try block below, so such a throw would stop the event from being sent for the sake
  // of a log line.
  SV_DEBUG("Emitting part update event event_type=message:part:updated session_id={} message_id={} "
           "part_id={} part_type={} has_text={} has_delta={} event_json={}",
           e.session_id, e.message_id, e.part_id, e.part_type, e.text.has_value(), e.delta.has_value(),
           clip_for_log(payload.dump(-1, ' ', false, json::error_handler_t::replace), 2000));
  // A failed emit is logged and goes no further. The event only announces the part, and a throw
  // from here would cut short the handler that called it.
  try {
    app.emit("message:part:updated", payload);
  } catch (const std::exception& ex) {
    SV_ERROR("Failed to emit message:part:updated event error={}", ex.what());
  }
}

// ---- tool calls ----------------------------------------------------------------------------------

std::string status_word(const std::optional<acp::ToolCallStatus>& s) {
  using S = acp::ToolCallStatus;
  // No status gives an empty word, which handle_tool_call turns into null in the JSON and into
  // "unknown" in the log.
  if (!s) return "";
  switch (*s) {
    case S::Pending: return "pending";
    case S::InProgress: return "inprogress";
    case S::Completed: return "completed";
    case S::Failed: return "failed";
  }
  return "";
}

std::string status_debug(const std::optional<acp::ToolCallStatus>& s) {
  using S = acp::ToolCallStatus;
  if (!s) return "None";
  switch (*s) {
    case S::Pending: return "Some(Pending)";
    case S::InProgress: return "Some(InProgress)";
    case S::Completed: return "Some(Completed)";
    case S::Failed: return "Some(Failed)";
  }
  return "None";
}

// Missing arguments, arguments that are not an object, a missing key and a value that is not a
// string all give nullopt, so callers can fall back to the label with value_or.
std::optional<std::string> string_arg(const std::optional<json>& args, const char* key) {
  if (!args || !args->is_object()) return std::nullopt;
  auto it = args->find(key);
  if (it == args->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Tries the keys in order of preference, and the first one present decides even if its value is
// unusable: {"file_path": 5, "path": "a"} gives null, not "a".
json path_of(const std::optional<json>& args) {
  if (!args || !args->is_object()) return nullptr;
  for (const char* key : {"absolute_path", "file_path", "path"}) {
    auto it = args->find(key);
    if (it == args->end()) continue;
    if (it->is_string()) return *it;
    return nullptr;
  }
  return nullptr;
}

// ---- permission and question records -------------------------------------------------------------

json permission_object(const acp::PermissionRequest& p, const std::string& session_id) {
  json options = json::array();
  for (const auto& o : p.options) {
    json opt = json::object();
    opt["optionId"] = o.option_id;
    opt["label"] = o.label ? json(*o.label) : json(nullptr);
    opt["description"] = o.description ? json(*o.description) : json(nullptr);
    options.push_back(std::move(opt));
  }
  json perm = json::object();
  // The page gets the request id as it came from the client, whereas handle_permission stores the
  // record under the text that acp::id_key makes of it.
  perm["id"] = p.request_id;
  perm["options"] = std::move(options);
  perm["sessionId"] = session_id;
  perm["title"] = p.tool_call.title ? json(*p.tool_call.title) : json(nullptr);
  perm["tool"] = p.tool_call.type ? json(*p.tool_call.type) : json(nullptr);
  return perm;
}

// Builds the state of a freshly asked question set: active, at step 0, with no answers.
// question_respond reads "questions", "header" and "multiSelect" back from this object and later
// sets "status" and "answers", so these keys must stay the same in both places.
json question_state(const std::vector<acp::Question>& questions) {
  json qs = json::array();
  for (const auto& q : questions) {
    json options = json::array();
    for (const auto& o : q.options) {
      json opt = json::object();
      opt["description"] = o.description ? json(*o.description) : json(nullptr);
      opt["label"] = o.label;
      options.push_back(std::move(opt));
    }
    json entry = json::object();
    entry["header"] = q.header;
    entry["multiSelect"] = q.multi_select;
    entry["options"] = std::move(options);
    entry["question"] = q.question;
    qs.push_back(std::move(entry));
  }
  json state = json::object();
  state["answers"] = json::array();
  state["currentStep"] = 0;
  state["questions"] = std::move(qs);
  state["status"] = "active";
  return state;
}

std::vector<json> todo_items(const std::vector<acp::PlanEntry>& entries, std::uint64_t plan_time) {
  using St = acp::PlanEntryStatus;
  using Pr = acp::PlanEntryPriority;
  std::vector<json> items;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    json item = json::object();
    item["content"] = e.content;
    item["id"] = fmt::format("todo-{}-{}", plan_time, i);
    item["priority"] = e.priority == Pr::High ? "high" : e.priority == Pr::Low ? "low" : "medium";
    item["status"] = e.status == St::InProgress ? "inprogress" : e.status == St::Completed ? "completed" : "pending";
    items.push_back(std::move(item));
  }
  return items;
}

// MCP server entries with their environment values hidden, for log lines.
json redact_params(json params) {
  if (auto it = params.find("mcpServers"); it != params.end() && it->is_array()) {
    for (auto& server : *it) {
      if (auto env = server.find("env"); env != server.end() && env->is_array()) {
        for (auto& var : *env) {
          // Changes the function's own copy, so the parameters that are sent keep their real
          // values. The variable names stay readable, which is enough to see from a log which ones
          // were set.
          if (var.is_object() && var.contains("value")) var["value"] = "[redacted]";
        }
      }
    }
  }
  return params;
}

// ---- options -------------------------------------------------------------------------------------

std::vector<acp::SessionMcpServer> filter_mcp_servers(const std::vector<agent_config::McpServerConfig>& in) {
  std::vector<acp::SessionMcpServer> out;
  for (const auto& s : in) {
    // Servers whose command is the remote marker are left out, and so are those switched off. An
    // entry that says nothing about being enabled counts as enabled.
    if (s.command == agent_config::kRemoteMcpCommand) continue;
    if (s.enabled && !*s.enabled) continue;
    acp::SessionMcpServer m;
    m.name = s.name;
    m.command = s.command;
    m.args = s.args;
    for (const auto& e : s.env) m.env.push_back({e.name, e.value});
    out.push_back(std::move(m));
  }
  return out;
}

// Translates configured sub-agents into the client's form. The optional flags have no third state
// there, so a missing one becomes false.
std::vector<acp::SessionSubAgent> convert_sub_agents(const std::vector<agent_config::SubAgentConfig>& in) {
  std::vector<acp::SessionSubAgent> out;
  for (const auto& a : in) {
    acp::SessionSubAgent s;
    s.agent_type = a.agent_type;
    s.when_to_use = a.when_to_use;
    s.allowed_tools = a.allowed_tools;
    s.system_prompt = a.system_prompt;
    s.name = a.name;
    s.description = a.description;
    s.allowed_mcps = a.allowed_mcps;
    s.proactive = a.proactive.value_or(false);
    s.model = a.model;
    s.is_inherit_tools = a.is_inherit_tools.value_or(false);
    s.is_inherit_mcps = a.is_inherit_mcps.value_or(false);
    // Only these two words set a location; with any other text, or none, the field keeps its
    // default.
    if (a.location && *a.location == "global") s.location = acp::SessionSubAgentLocation::Global;
    if (a.location && *a.location == "project") s.location = acp::SessionSubAgentLocation::Project;
    out.push_back(std::move(s));
  }
  return out;
}

// Builds the parameters for creating a session. A list given by the caller replaces the configured
// one completely, even when it is empty; the two are not merged. mcp_count is meant for the log
// and is taken before filtering, so with three servers of which one is disabled it says 3 while
// two are sent.
json session_new_params(const CreateSessionParams& p, const agent_config::SessionAgentSettings& cfg,
                        std::size_t& mcp_count) {
  const auto& mcp = p.mcp_servers ? *p.mcp_servers : cfg.mcp_servers;
  const auto& hooks = p.hooks ? *p.hooks : cfg.hooks;
  const auto& commands = p.commands ? *p.commands : cfg.commands;
  const auto& agents = p.agents ? *p.agents : cfg.agents;
  mcp_count = mcp.size();
  json params = json::object();
  params["agents"] = acp::serialize_subagents(convert_sub_agents(agents));
  std::vector<acp::SessionCommand> cmds;
  for (const auto& c : commands) cmds.push_back({c.name, c.content});
  params["commands"] = acp::serialize_commands(cmds);
  params["cwd"] = p.directory;
  params["hooks"] = acp::serialize_hooks(agent_config::convert_hooks(hooks));
  params["mcpServers"] = acp::serialize_mcp_servers(filter_mcp_servers(mcp));
  // A settings value of null is treated like none at all, and both are sent as an empty object.
  params["settings"] = p.settings && !p.settings->is_null() ? *p.settings : json::object();
  return params;
}

// The Unicode white space characters at `s[i]`: their length in bytes, 0 for none.
std::size_t space_at(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The range 0x09 to 0x0d covers tab, line feed, vertical tab, form feed and carriage return.
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  static constexpr std::string_view kSpaces[] = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
      "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029",
      "\u202f", "\u205f", "\u3000"};
  for (auto sp : kSpaces) {
    // substr stops at the end of the text, so a character cut off there compares unequal and
    // nothing is read past the end.
    if (s.substr(i, sp.size()) == sp) return sp.size();
  }
  return 0;
}

// `s` without leading and trailing Unicode white space.
std::string trim_unicode(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    auto n = space_at(s, b);
    if (n == 0) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character.
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // The white space must fill exactly the bytes up to the end. For "a" followed by the
    // three-byte U+3000, e is 4, start steps back to 1, the length 3 equals 4 - 1, and e becomes
    // 1. A malformed tail does not match and stays.
    if (space_at(s, start) != e - start) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

bool blank(const std::string& s) { return trim_unicode(s).empty(); }

// The first `n` characters of a text.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // Each round takes one leading byte and then the continuation bytes that follow it, so a
  // character is not split: the first two characters of "éab" are three bytes.
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

// ---- public helpers ------------------------------------------------------------------------------

std::string clip_for_log(std::string_view text, std::size_t max_chars) {
  // The limit is compared with the escaped text, which can be longer than the input, while the
  // size named at the end of a clipped text is that of the input.
  std::string s = sv::log::escape_control(text);
  if (s.size() <= max_chars) return s;
  // Despite the parameter's name the limit counts bytes. If byte 10 lies inside a character that
  // began at byte 9, the loop moves the cut back to 9, and the character is left out whole.
  std::size_t cut = max_chars;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}… ({} bytes)", s.substr(0, cut), text.size());
}

// The key is the text between the first and the second hyphen: "agent-7-x" and "agent-7" both give
// "7". An id without a hyphen, or no id, stands for the main agent. compute_ids keeps its running
// parts under this key, so messages with the same key share them.
std::string agent_key(const std::optional<std::string>& agent_id) {
  if (!agent_id) return "main_agent";
  auto first = agent_id->find('-');
  if (first == std::string::npos) return "main_agent";
  auto second = agent_id->find('-', first + 1);
  return agent_id->substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

ToolText tool_title_and_output(const acp::ToolCall& call) {
  const std::string name = call.tool_name.value_or("");
  const auto& args = call.args;
  auto arg = [&](const char* k) { return string_arg(args, k); };
  if (call.status && *call.status == acp::ToolCallStatus::Pending) return {name, call.output};
  const bool completed = call.status && *call.status == acp::ToolCallStatus::Completed;
  if (!call.tool_name) return {call.label, call.output};
  if (name == "task") return {arg("description").value_or(call.label), call.output};
  if (name == "glob") {
    auto p = arg("pattern");
    return {p ? "搜索 " + *p : call.label, call.output};
  }
  if (name == "replace") {
    // For an edit the call's own output is not shown. The line names the edited file, or there is
    // no output when file_path is missing.
    std::optional<std::string> out;
    if (args) {
      if (auto f = arg("file_path")) out = "编辑 " + *f;
    }
    return {arg("instruction").value_or(call.label), out};
  }
  if (name == "web_fetch") return {arg("prompt").value_or(call.label), call.output};
  if (name == "read_file") return {"查看 " + call.label, call.output};
  if (name == "todo_read") {
    return {call.label, completed ? std::optional<std::string>("已读取当前待办事项列表") : call.output};
  }
  if (name == "web_search") return {arg("intent").value_or(call.label), call.output};
  if (name == "write_file") {
    auto f = arg("file_path");
    return {f ? "写入" + *f : call.label, call.output};
  }
  if (name == "todo_write") {
    return {call.label, completed ? std::optional<std::string>("已更新待办事项列表") : call.output};
  }
  if (name == "list_directory") return {"查看目录", call.output};
  // The output field carries the command that was run, not what it printed.
  if (name == "run_shell_command") return {arg("description").value_or(call.label), arg("command")};
  if (name == "search_file_content") return {"搜索 " + call.label, call.output};
  return {call.label, call.output};
}

// An ordered object keeps the keys in the order written here. An absent session or directory is
// written as null, so the three keys are present in each answer.
nlohmann::ordered_json serialize_velka_connect_result(const VelkaConnectResult& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["connected"] = r.connected;
  o["sessionId"] = r.session_id ? nlohmann::ordered_json(*r.session_id) : nlohmann::ordered_json(nullptr);
  o["directory"] = r.directory ? nlohmann::ordered_json(*r.directory) : nlohmann::ordered_json(nullptr);
  return o;
}

// ---- readers of the command records --------------------------------------------------------------

namespace {

// The nested "line" object of a selection. It is read into this record first, and the reader below
// copies its two numbers into the flat fields of PromptFileInput.
struct SelectionLine {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, SelectionLine& out) {
  sv::jsonkit::RecordReader r("PromptSelectionLine");
  r.required("start", out.start).required("end", out.end);
  return r.read(ctx, v);
}

}  // namespace

// Accepts an attachment in two forms: an object tagged by "type", or an array whose first element
// is the kind. {"type": "path", "path": "a.txt"} and ["path", "a.txt"] mean the same. The kind is
// settled first, since it decides which fields are required; the remaining fields then go through
// one record reader for both forms.
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, PromptFileInput& out) {
  using K = PromptFileInput::Kind;
  static const std::vector<std::string_view> kKinds = {"path", "image", "audio", "selection"};
  std::string kind;
  json rest;  // the kind's own fields, as an object or an array
  if (v.is_array()) {
    if (v.empty()) return ctx.at_here(sv::jsonkit::invalid_type(v, "enum PromptFileInput"));
    sv::jsonkit::PathGuard g(ctx, std::size_t{0});
    if (auto e = sv::jsonkit::read_variant(ctx, v[0], kKinds, kind)) return e;
    rest = json::array();
    for (std::size_t i = 1; i < v.size(); ++i) rest.push_back(v[i]);
  } else if (v.is_object()) {
    auto it = v.find("type");
    if (it == v.end()) return ctx.at_here(sv::jsonkit::missing_field("type"));
    // A parsed object holds one value per key, so a repeated "type" can be seen only in the
    // reader's list of duplicates. It is refused because the kind would be ambiguous.
    for (const auto& d : ctx.duplicates_here()) {
      if (d == "type") return ctx.at_here(sv::jsonkit::ErrorInfo{"duplicate field `type`", {}});
    }
    {
      sv::jsonkit::PathGuard g(ctx, std::string_view("type"));
      if (auto e = sv::jsonkit::read_variant(ctx, *it, kKinds, kind)) return e;
    }
    // The tag can stay in the object, whose fields are found by name. The array form above drops
    // its first element so that the fields start at index 0.
    rest = v;
  } else {
    return ctx.at_here(sv::jsonkit::invalid_type(v, "internally tagged enum PromptFileInput"));
  }
  if (kind == "path") {
    out.kind = K::Path;
    sv::jsonkit::RecordReader r("variant PromptFileInput::Path");
    r.required("path", out.path);
    return r.read(ctx, rest);
  }
  if (kind == "image" || kind == "audio") {
    out.kind = kind == "image" ? K::Image : K::Audio;
    sv::jsonkit::RecordReader r(kind == "image" ? "variant PromptFileInput::Image" : "variant PromptFileInput::Audio");
    r.required("data", out.data).required("mimeType", out.mime_type);
    return r.read(ctx, rest);
  }
  out.kind = K::Selection;
  SelectionLine line;
  sv::jsonkit::RecordReader r("variant PromptFileInput::Selection");
  r.required("data", out.data).required("uri", out.uri).required("line", line);
  if (auto e = r.read(ctx, rest)) return e;
  out.line_start = line.start;
  out.line_end = line.end;
  return std::nullopt;
}

sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, QuestionAnswerInput& out) {
  sv::jsonkit::RecordReader r("QuestionAnswerInput");
  r.required("questionIndex", out.question_index)
      .required("selectedOptions", out.selected_options)
      .optional("customInput", out.custom_input);
  return r.read(ctx, v);
}

// ---- the event-stream task -----------------------------------------------------------------------

struct VelkaManager::StreamContext {
  std::shared_ptr<fw::AppHandle> app;
  std::shared_ptr<VelkaStore> store;
  // Not owned. The manager has to outlive its stream tasks, because run_event_stream calls it once
  // more after its loop has ended.
  VelkaManager* manager = nullptr;
  std::string session_id;
  std::string directory;
  // The connection this stream reads from. It also serves as the stream's identity: stream_ended
  // compares it with the slot in the session map.
  std::shared_ptr<ClientSlot> client;
  std::mutex mutex;  // over `state`; never held across a suspension point
  StreamState state;
  // Permission records this connection made that may still wait for an answer.
  std::vector<std::string> own_permissions;

  // Makes ids for both messages and parts. The counter keeps ids from the same millisecond apart,
  // as in "msg-5000-1" and "msg-5000-2". compute_ids calls this with the context's mutex held,
  // which protects the counter.
  std::string next_stream_id() {
    ++state.id_counter;
    return fmt::format("msg-{}-{}", sv::now_millis(), state.id_counter);
  }
};

namespace {

using Ctx = VelkaManager::StreamContext;

// Where one incoming message is filed: the assistant message, the part within it and the agent it
// belongs to. sub_agent is set only for a "task" call and is then that call's own id.
struct Ids {
  std::string message_id;
  std::string part_id;
  std::string agent;
  std::optional<std::string> sub_agent;
};

// Decides whether a message continues an existing part or opens a new one; the caller must hold
// c.mutex. Text and reasoning continue the agent's current part as long as the type stays the
// same, so text, text, reasoning, text from one agent go to parts 1, 1, 2 and 3. A tool call is
// found by its call id, so later reports of one call land in the same part even when other
// messages came in between.
Ids compute_ids(Ctx& c, const Message& msg, const std::string& part_type) {
  auto& st = c.state;
  Ids ids;
  // One assistant message spans the whole turn. Its id is made by the first message that needs a
  // part, and handle_turn_end clears it.
  if (!st.current_message_id) {
    st.current_message_id = c.next_stream_id();
    SV_DEBUG("Created new message_id part_type={} message_id={}", part_type, *st.current_message_id);
  }
  ids.message_id = *st.current_message_id;
  std::optional<std::string> agent_id;
  const acp::ToolCall* tool = std::get_if<acp::ToolCall>(&msg);
  if (auto* a = std::get_if<acp::Assistant>(&msg)) agent_id = a->agent_id;
  if (tool) agent_id = tool->agent_id;
  ids.agent = agent_key(agent_id);
  if (part_type == "tool" && tool && tool->tool_name && *tool->tool_name == "task") {
    st.task_parent_agents[tool->id] = ids.agent;
    SV_DEBUG("Task tool call: creating new sub-agent agent_id={} sub_agent_id={}", ids.agent, tool->id);
    ids.sub_agent = tool->id;
  }
  bool reuse = false;
  if (part_type == "text" || part_type == "reasoning") {
    // Both maps are keyed by agent, so two agents that stream text at the same time do not break
    // up each other's parts.
    auto lt = st.last_part_types.find(ids.agent);
    auto cp = st.current_part_ids.find(ids.agent);
    if (lt != st.last_part_types.end() && lt->second == part_type && cp != st.current_part_ids.end()) {
      ids.part_id = cp->second;
      reuse = true;
    }
  } else if (part_type == "tool" && tool) {
    if (auto it = st.tool_parts.find(tool->id); it != st.tool_parts.end()) {
      ids.part_id = it->second.second;
      reuse = true;
    }
  }
  // A question part matches neither branch above, so each question set gets an id of its own.
  if (!reuse) {
    ids.part_id = c.next_stream_id();
    SV_DEBUG("Created new part_id agent_id={} part_type={} part_id={} need_new_part=true", ids.agent,
             part_type, ids.part_id);
    if (part_type == "text" || part_type == "reasoning") {
      st.last_part_types[ids.agent] = part_type;
      st.current_part_ids[ids.agent] = ids.part_id;
    } else if (part_type == "tool" && tool) {
      st.tool_parts[tool->id] = {ids.message_id, ids.part_id};
      // Recording "tool" as the last type makes the agent's next text open a new part, which then
      // follows the call. A later report of a known call takes the reuse path and leaves a text
      // that is being streamed unbroken.
      st.last_part_types[ids.agent] = "tool";
    }
  }
  return ids;
}

// Adds the turn's assistant message the first time one of its parts is stored and does nothing
// afterwards. The handlers call it in the same store change as the part and before it, so a part
// is not stored without its message. The time given on the first call becomes created_at, from
// which handle_turn_end counts the duration.
void ensure_assistant_message(StoreChange& s, const std::string& message_id, const std::string& session_id,
                              std::uint64_t time) {
  if (s.message(session_id, message_id)) return;
  MessageRecord m;
  m.id = message_id;
  m.session_id = session_id;
  m.role = "assistant";
  m.created_at = time;
  m.tokens = zero_tokens();
  s.add_message(std::move(m));
}

// Grows the part's stored text by one chunk, or creates the part with the chunk as its beginning.
// The agent, the type and the owning message are set on creation only; later chunks change just
// the text and the time.
void append_part_chunk(StoreChange& s, const Ids& ids, const std::string& session_id,
                       const std::string& part_type, const std::string& chunk, std::uint64_t time) {
  if (auto* p = s.part(session_id, ids.part_id)) {
    if (p->text) p->text->append(chunk);
    else p->text = chunk;
    p->updated_at = time;
    return;
  }
  PartRecord p;
  p.id = ids.part_id;
  p.message_id = ids.message_id;
  p.session_id = session_id;
  p.type = part_type;
  p.text = chunk;
  p.updated_at = time;
  p.agent_id = ids.agent;
  p.sub_agent_id = ids.sub_agent;
  s.add_part(std::move(p));
}

// Stores a chunk and then announces it. The event's text and delta both hold just the new piece,
// while the store holds the sum: after "Hel" and "lo" the stored text is "Hello" and the second
// event carries "lo".
void handle_chunk(Ctx& c, const Ids& ids, const std::string& part_type, const std::string& chunk) {
  const auto time = sv::now_millis();
  c.store->update([&](StoreChange& s) {
    ensure_assistant_message(s, ids.message_id, c.session_id, time);
    append_part_chunk(s, ids, c.session_id, part_type, chunk, time);
  });
  PartEvent e;
  e.session_id = c.session_id;
  e.directory = c.directory;
  e.message_id = ids.message_id;
  e.part_id = ids.part_id;
  e.part_type = part_type;
  e.text = chunk;
  e.delta = chunk;
  e.agent_id = ids.agent;
  e.sub_agent_id = ids.sub_agent;
  emit_part_updated(*c.app, e);
}

// Handles the first report of a tool call and its later updates alike, since compute_ids gives the
// same part id for the same call id. An update replaces the stored state and payload whole and
// does not merge them, so each report has to be complete. Store and event are built from the same
// payload.
void handle_tool_call(Ctx& c, const Ids& ids, const acp::ToolCall& call) {
  SV_INFO("🔍 ToolCall fields - id: '{}', label: '{}', status: {}", call.id, clip_for_log(call.label),
          status_debug(call.status));
  SV_INFO("   tool_name: {}, args: {}", or_none(call.tool_name),
          call.args ? clip_for_log(call.args->dump(-1, ' ', false, json::error_handler_t::replace))
                    : std::string("None"));
  auto text = tool_title_and_output(call);
  SV_INFO("🎯 Extracted - label: '{}', output: {}", clip_for_log(text.title),
          text.output ? fmt::format("Some(\"{}...\")", clip_for_log(first_chars(*text.output, 50)))
                      : std::string("None"));
  json state = json::object();
  state["output"] = text.output ? json(*text.output) : json(nullptr);
  state["path"] = path_of(call.args);
  std::string word = status_word(call.status);
  state["status"] = word.empty() ? json(nullptr) : json(word);
  state["title"] = text.title;
  json payload = json::object();
  payload["args"] = call.args ? *call.args : json(nullptr);
  payload["callID"] = call.id;
  payload["state"] = state;
  payload["tool"] = call.tool_name ? json(*call.tool_name) : json(nullptr);
  SV_INFO("🔧 Tool call event - tool: {}, status: {}, directory: '{}', sessionId: '{}', partId: '{}'",
          call.tool_name.value_or("unknown"), word.empty() ? "unknown" : word, c.directory, c.session_id,
          ids.part_id);
  const auto time = sv::now_millis();
  c.store->update([&](StoreChange& s) {
    ensure_assistant_message(s, ids.message_id, c.session_id, time);
    if (auto* p = s.part(c.session_id, ids.part_id)) {
      p->payload = payload;
      p->state = state;
      p->updated_at = time;
      return;
    }
    PartRecord p;
    p.id = ids.part_id;
    p.message_id = ids.message_id;
    p.session_id = c.session_id;
    p.type = "tool";
    p.state = state;
    p.payload = payload;
    p.updated_at = time;
    p.agent_id = ids.agent;
    p.sub_agent_id = ids.sub_agent;
    s.add_part(std::move(p));
  });
  PartEvent e;
  e.session_id = c.session_id;
  e.directory = c.directory;
  e.message_id = ids.message_id;
  e.part_id = ids.part_id;
  e.part_type = "tool";
  // Moved only now, because the store change above still reads the payload. emit_part_updated
  // merges its keys into the part, so the page finds args, callID, state and tool beside the
  // part's id.
  e.extra = std::move(payload);
  e.agent_id = ids.agent;
  e.sub_agent_id = ids.sub_agent;
  emit_part_updated(*c.app, e);
}

// A plan is a complete list, so it replaces the session's earlier items. To-dos belong to the
// session and not to a message, which is why no message or part ids are needed here.
void handle_plan(Ctx& c, const acp::Plan& plan) {
  const auto plan_time = sv::now_millis();
  auto items = todo_items(plan.entries, plan_time);
  const auto time = sv::now_millis();
  c.store->update([&](StoreChange& s) {
    if (auto* t = s.todo(c.session_id)) {
      t->items = items;
      t->updated_at = time;
      return;
    }
    TodoRecord t;
    t.session_id = c.session_id;
    t.items = items;
    t.updated_at = time;
    s.add_todo(std::move(t));
  });
  json payload = json::object();
  payload["type"] = "todo:updated";
  payload["directory"] = c.directory;
  payload["sessionId"] = c.session_id;
  json props = json::object();
  props["todos"] = json(items);
  payload["properties"] = std::move(props);
  c.app->emit("todo:updated", payload);
}

// Stores the questions as a part and tells the page. The part's id doubles as the question's id:
// question_respond looks up the part with the question_id it is given and reads the questions from
// the state stored here, so the part is stored before the event goes out.
void handle_questions(Ctx& c, const Ids& ids, const acp::AskUserQuestions& q) {
  SV_INFO("📋 Received AskUserQuestions message session_id={} questions_count={}", c.session_id,
          q.questions.size());
  SV_DEBUG("Generated IDs for AskUserQuestions session_id={} message_id={} part_id={} part_type=question",
           c.session_id, ids.message_id, ids.part_id);
  json state = question_state(q.questions);
  const auto time = sv::now_millis();
  c.store->update([&](StoreChange& s) {
    ensure_assistant_message(s, ids.message_id, c.session_id, time);
    if (auto* p = s.part(c.session_id, ids.part_id)) {
      p->state = state;
      p->updated_at = time;
      return;
    }
    PartRecord p;
    p.id = ids.part_id;
    p.message_id = ids.message_id;
    p.session_id = c.session_id;
    p.type = "question";
    p.state = state;
    p.updated_at = time;
    // compute_ids takes an agent id from assistant and tool messages only, so ids.agent has this
    // same value for a question.
    p.agent_id = "main_agent";
    s.add_part(std::move(p));
  });
  SV_INFO("💾 Stored question part to database session_id={} message_id={} part_id={}", c.session_id,
          ids.message_id, ids.part_id);
  PartEvent e;
  e.session_id = c.session_id;
  e.directory = c.directory;
  e.message_id = ids.message_id;
  e.part_id = ids.part_id;
  e.part_type = "question";
  json extra = json::object();
  extra["state"] = std::move(state);
  e.extra = std::move(extra);
  e.agent_id = "main_agent";
  emit_part_updated(*c.app, e);
  SV_INFO("📤 Emitted question part update event session_id={} message_id={} part_id={} agent_id=main_agent",
          c.session_id, ids.message_id, ids.part_id);
}

// Marks the permission records of this connection whose request the client no longer holds
// (`all`: every one still pending, because the connection is gone).
asio::awaitable<void> expire_permissions(Ctx& c, bool all) {
  std::vector<std::string> gone;
  std::vector<std::string> kept;
  // The loop can suspend while it walks own_permissions. That works because only the connection's
  // own stream coroutine changes this list, and it is the one waiting here.
  for (const auto& id : c.own_permissions) {
    bool held = false;
    if (!all && c.client && c.client->client) {
      held = (co_await c.client->client->pending_permission(id)).has_value();
    }
    (held ? kept : gone).push_back(id);
  }
  // Only ids the client still holds stay on the list, so settled requests are not asked about
  // again next time.
  c.own_permissions = std::move(kept);
  if (gone.empty()) co_return;
  const std::string session_id = c.session_id;
  c.store->update([&](StoreChange& s) {
    for (const auto& id : gone) {
      for (std::size_t i : s.permissions_of(session_id, id)) {
        const auto& r = s.state().permissions[i];
        // The client also stops holding a request once it is answered. Without this test an
        // answered record would turn from replied into expired.
        if (r.status != kPermissionPending) continue;
        s.permission_at(i)->status = std::string(kPermissionExpired);
        SV_INFO("Permission request {} of session {} expired", id, session_id);
      }
    }
  });
}

// Stores a permission request as pending and then tells the page. The order matters:
// permission_respond starts from the stored record, so the record must be there before the page
// can answer. This function does not wait for the answer, so the stream goes on reading messages.
asio::awaitable<void> handle_permission(Ctx& c, const acp::PermissionRequest& p) {
  // Requests the client dropped (time-out) can no longer be answered.
  co_await expire_permissions(c, false);
  const auto created = sv::now_millis();
  json perm = permission_object(p, c.session_id);
  PermissionRecord r;
  // The text form of the request id. own_permissions, the stored record and permission_respond's
  // lookup all use it.
  r.id = acp::id_key(p.request_id);
  r.session_id = c.session_id;
  r.tool = p.tool_call.type;
  r.title = p.tool_call.title;
  for (const auto& o : p.options) r.options.push_back({o.option_id, o.label, o.description, std::nullopt});
  r.status = std::string(kPermissionPending);
  r.created_at = created;
  // Copies the id before the record is moved into the store below.
  c.own_permissions.push_back(r.id);
  c.store->update([&](StoreChange& s) { s.add_permission(std::move(r)); });
  json payload = json::object();
  payload["type"] = "permission:asked";
  payload["directory"] = c.directory;
  json props = json::object();
  props["permission"] = std::move(perm);
  payload["properties"] = std::move(props);
  c.app->emit("permission:asked", payload);
}

// Posts the update of the run record and returns without waiting for it. The job owns a pointer to
// the app and a copy of the session id, so it does not depend on the stream that started it. A
// failure can therefore only be logged.
void finish_run_task(std::shared_ptr<fw::AppHandle> app, std::string session_id, bool failed) {
  asio::post(app->blocking_pool(), [app, session_id, failed] {
    auto r = finish_scheduler_instance(data_dir_of(*app), session_id, failed ? "failed" : "success",
                                       sv::now_millis());
    if (!r) {
      if (failed) SV_ERROR("[Manager] Failed to update scheduler instance on error: {}", r.error());
      else SV_ERROR("[Manager] Failed to update scheduler instance: {}", r.error());
    }
  });
}

// Ends a turn, after a finish or an error message. The order is the point: the session is set idle
// and flushed, the stream state is reset, the page is told, the calendar row is completed, the run
// record is updated, and the subscribers are notified last. Prompts that fail to be sent do not
// come through here; send_prompt does its own clean-up.
asio::awaitable<void> handle_turn_end(Ctx& c, bool error) {
  if (error) SV_WARN("Error message received, setting session to idle session_id={}", c.session_id);
  const auto end = sv::now_millis();
  std::optional<std::string> message_id;
  {
    // The id is copied out because the mutex must not be held across the awaits below. It is empty
    // when the turn produced no message that needed a part.
    std::lock_guard lock(c.mutex);
    message_id = c.state.current_message_id;
  }
  c.store->update([&](StoreChange& s) {
    if (auto* session = s.session(c.session_id)) {
      session->status = std::string(kStatusIdle);
      session->updated_at = end;
    }
    if (message_id) {
      // Only a message without an end time is stamped, so a second end for the same message leaves
      // the first time in place.
      if (auto* m = s.message(c.session_id, *message_id); m && !m->completed_at) {
        m->completed_at = end;
        // If the clock was set back during the turn, end can lie before created_at; the duration
        // is then given as 0.
        const auto duration = end >= m->created_at ? end - m->created_at : 0;
        if (error) SV_INFO("⚠️ Error: Set message {} completedAt to {} (duration: {}ms)", *message_id, end, duration);
        else SV_INFO("✅ TaskFinish: Set message {} completedAt to {} (duration: {}ms)", *message_id, end, duration);
      }
    }
  });
  // An ended turn is on disk before the page hears of it.
  VelkaStore* store = c.store.get();
  // The flush result is dropped on purpose: a failed write does not keep the turn from ending.
  co_await on_blocking(*c.app, [&] { (void)store->flush(); });
  {
    std::lock_guard lock(c.mutex);
    // Without this reset the next turn's answer would be added to the message and parts of this
    // one. An error clears the state in any case, a normal finish only if the turn had begun a
    // message. Clearing tool_parts also means that a call id seen again later gets a new part.
    if (error || c.state.current_message_id) {
      c.state.current_message_id.reset();
      c.state.last_part_types.clear();
      c.state.current_part_ids.clear();
      c.state.tool_parts.clear();
      c.state.task_parent_agents.clear();
      if (error) SV_DEBUG("Error: Reset StreamState for next conversation turn session_id={}", c.session_id);
      else SV_DEBUG("TaskFinish: Reset StreamState for next conversation turn (cleared all agent mappings) session_id={}", c.session_id);
    }
  }
  SV_INFO("💡 Emitting session:status event ({}) - sessionId: {}, directory: '{}', status: {{ type: idle }}",
          error ? "Error" : "TaskFinish", c.session_id, c.directory);
  emit_status(*c.app, c.session_id, c.directory, kStatusIdle);
  std::string calendar_error;
  auto app = c.app;
  const std::string session_id = c.session_id;
  const std::string directory = c.directory;
  co_await on_blocking(*app, [&] {
    auto st = log_session_event(data_dir_of(*app), session_id, directory, std::string(kStatusIdle), std::nullopt);
    if (!st) calendar_error = st.error();
  });
  // A failed calendar write is only logged, so the run record and the subscribers still hear of
  // the end.
  if (!calendar_error.empty()) {
    if (error) SV_ERROR("[Manager] Failed to log session error: {}", calendar_error);
    else SV_ERROR("[Manager] Failed to log session complete: {}", calendar_error);
  }
  finish_run_task(app, session_id, error);
  // Comes after the flush and the status event, so whoever is woken by it finds the session idle
  // in the store. The update of the run record was only posted and may still be under way.
  c.manager->notify_turn_end(TurnEnd{session_id, error});
}

// Indexed by the position of the alternative in Message, so the names must follow the order of the
// variant. A new alternative needs its name at the same place, or the index would point to a wrong
// name or past the end.
std::string_view kind_name(const Message& m) {
  static constexpr std::string_view kNames[] = {"Plan",  "User",       "Assistant",
                                                "ToolCall", "Error", "TaskFinish",
                                                "AskUserQuestions", "ExitPlanMode", "PermissionRequest"};
  return kNames[m.index()];
}

// Sends one message to its handler. The part type is worked out first, because only messages that
// end up in a part get ids; a plan, a permission request or a turn end therefore does not start an
// assistant message. Taking the message by value keeps it in the coroutine's frame while the
// handlers suspend. User and ExitPlanMode messages are logged and change nothing.
asio::awaitable<void> emit_message_event(Ctx& c, Message msg) {
  SV_DEBUG("emit_message_event called session_id={} message_type={}", c.session_id, kind_name(msg));
  std::string part_type;
  if (std::holds_alternative<acp::ToolCall>(msg)) part_type = "tool";
  // Reasoning takes precedence when a chunk has both. A chunk with neither leaves the type empty,
  // and then no ids are made and nothing is stored.
  if (auto* a = std::get_if<acp::Assistant>(&msg)) part_type = a->chunk.thought ? "reasoning" : a->chunk.text ? "text" : "";
  if (std::holds_alternative<acp::AskUserQuestions>(msg)) part_type = "question";
  Ids ids;
  if (!part_type.empty()) {
    std::lock_guard lock(c.mutex);
    ids = compute_ids(c, msg, part_type);
  }
  if (auto* a = std::get_if<acp::Assistant>(&msg)) {
    // A chunk carries its text or its reasoning; a message with both stores each in its part.
    if (a->chunk.text) {
      // For a chunk with both, ids was made for the reasoning, so the text needs ids of its own.
      // compute_ids sees the change of type and opens another part, while ids stays as it is for
      // the reasoning below.
      Ids text_ids = ids;
      if (part_type != "text") {
        std::lock_guard lock(c.mutex);
        text_ids = compute_ids(c, msg, "text");
      }
      handle_chunk(c, text_ids, "text", *a->chunk.text);
    }
    if (a->chunk.thought) handle_chunk(c, ids, "reasoning", *a->chunk.thought);
  } else if (auto* t = std::get_if<acp::ToolCall>(&msg)) {
    handle_tool_call(c, ids, *t);
  } else if (auto* p = std::get_if<acp::Plan>(&msg)) {
    handle_plan(c, *p);
  } else if (auto* q = std::get_if<acp::AskUserQuestions>(&msg)) {
    handle_questions(c, ids, *q);
  } else if (auto* pr = std::get_if<acp::PermissionRequest>(&msg)) {
    co_await handle_permission(c, *pr);
  } else if (std::holds_alternative<acp::Error>(msg)) {
    co_await handle_turn_end(c, true);
    // The client reports a lost connection as an error: what it left pending can no longer be
    // answered, and the session needs a new connection before it takes prompts again.
    if (c.client && c.client->client && !c.client->client->is_connected()) {
      co_await expire_permissions(c, true);
      c.manager->stream_ended(c.session_id, c.client);
    }
  } else if (std::holds_alternative<acp::TaskFinish>(msg)) {
    co_await handle_turn_end(c, false);
  } else {
    SV_DEBUG("🆕 Updating state for other message type session_id={} message_type={}", c.session_id,
             kind_name(msg));
  }
}

// Reads one connection's messages, one after the other, until the receiver ends or the task is
// stopped. Each message is handled to its end before the next is taken, so chunks are stored in
// the order they arrived. The coroutine's own pointer to the context keeps it alive, even after
// the session has left the manager's map.
asio::awaitable<void> run_event_stream(std::shared_ptr<Ctx> c, acp::MessageReceiver receiver,
                                       bool new_session, std::shared_ptr<std::atomic<bool>> stopped) {
  // A stop (cancellation) ends the receive loop; the clean-up after it still runs.
  co_await asio::this_coro::throw_if_cancelled(false);
  if (new_session) SV_INFO("Event stream started for new session session_id={}", c->session_id);
  else SV_INFO("Event stream listener task started for session session_id={}", c->session_id);
  std::uint64_t count = 0;
  for (;;) {
    auto msg = co_await receiver.recv();
    if (!msg || stopped->load()) break;  // a stopped task drops what it has not handled
    ++count;
    if (new_session) SV_DEBUG("Event stream received message for new session session_id={} message_count={}", c->session_id, count);
    else SV_DEBUG("Event stream received message for session session_id={} message_count={}", c->session_id, count);
    // An exception thrown while one message is handled is logged and the loop goes on, so it does
    // not end the whole stream.
    try {
      co_await emit_message_event(*c, std::move(*msg));
    } catch (const std::exception& e) {
      SV_ERROR("Failed to handle a message of session {}: {}", c->session_id, e.what());
    }
  }
  if (new_session) SV_WARN("Event stream ended for new session session_id={} message_count={}", c->session_id, count);
  else SV_WARN("Event stream listener task ended for session session_id={} message_count={}", c->session_id, count);
  // The connection is gone: what it left pending can no longer be answered, and the session
  // needs a new connection before it takes prompts again.
  co_await expire_permissions(*c, true);
  c->manager->stream_ended(c->session_id, c->client);
}

}  // namespace

// Asks the task to end and does not wait for it. The flag is set before the cancellation is
// posted: if the receive has already delivered a message by then, the loop sees the flag and drops
// it. The flag is atomic because stop can run on another thread than the stream. The posted
// handler shares ownership of the signal, so the signal still exists when the handler runs.
void EventTask::stop() {
  stopped->store(true);
  if (!cancel) return;
  // Emitted on the task's strand, where its receive waits.
  asio::post(strand, [signal = cancel] { signal->emit(asio::cancellation_type::terminal); });
}

// ---- the manager ---------------------------------------------------------------------------------

VelkaManager::VelkaManager(sv::log::Level client_log_level) : client_log_level_(client_log_level) {}

// Takes effect for clients made from now on, since base_options reads the function when a
// connection is set up. Existing connections keep their options.
void VelkaManager::set_client_tuning(SessionClientTuning tuning) {
  std::lock_guard lock(mutex_);
  tuning_ = std::move(tuning);
}

std::size_t VelkaManager::session_count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

// Returns a copy. The client slot and the event task in it are shared with the manager's entry,
// but the connected flag is a snapshot and can be out of date as soon as the lock is released.
std::optional<SessionEntry> VelkaManager::entry(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

// Puts the new entry in place and hands back the one it replaced, in one step under the lock, so
// no other thread finds the session missing in between. The caller must give the old entry to
// end_entry; otherwise its stream task and connection go on beside the new ones.
std::optional<SessionEntry> VelkaManager::insert(const std::string& session_id, SessionEntry entry) {
  std::lock_guard lock(mutex_);
  std::optional<SessionEntry> old;
  if (auto it = sessions_.find(session_id); it != sessions_.end()) old = std::move(it->second);
  sessions_[session_id] = std::move(entry);
  return old;
}

// Takes the entry out and gives it to the caller, who then has to stop its task and disconnect its
// client. Once it is out of the map, new commands for the session are refused as not found.
std::optional<SessionEntry> VelkaManager::remove(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  SessionEntry e = std::move(it->second);
  sessions_.erase(it);
  return e;
}

std::vector<std::string> VelkaManager::session_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, _] : sessions_) ids.push_back(id);
  return ids;
}

// Marks a session as not connected, but only if its entry still uses this very slot. After a
// reconnect the old stream may end late, and the comparison keeps it from switching off the new
// connection. The entry stays in the map, so send_prompt answers "not connected" and connect_velka
// can replace it.
void VelkaManager::stream_ended(const std::string& session_id, const std::shared_ptr<ClientSlot>& client) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it != sessions_.end() && it->second.client == client) it->second.connected = false;
}

// The options common to new and resumed sessions. The callers fill in the address, the session and
// the folder afterwards, so these win over whatever the tuning function sets for them.
acp::VelkaOptions VelkaManager::base_options() const {
  auto o = acp::default_options();
  o.log_level = client_log_level_;
  o.stream = true;
  SessionClientTuning tuning;
  {
    std::lock_guard lock(mutex_);
    tuning = tuning_;
  }
  // Called on a copy and outside the lock, so the function may itself use the manager without
  // blocking on mutex_. It runs after the settings above and can override them.
  if (tuning) tuning(o);
  return o;
}

namespace {
// Owns its slot, so the client lives until the disconnect is done even though the map no longer
// refers to it. Waiting for the slot's mutex lets a command that is still using the client finish
// first.
asio::awaitable<void> disconnect_slot(std::shared_ptr<ClientSlot> slot) {
  auto guard = co_await slot->mutex.lock();
  if (slot->client) co_await slot->client->disconnect();
}
}  // namespace

// Winds down an entry that insert has replaced; nullopt, which insert returns for a new session,
// is accepted and does nothing. The disconnect runs in the background on the old task's strand, so
// the caller does not wait for it. An exception from it is swallowed, as nobody is left to act on
// it.
void VelkaManager::end_entry(std::optional<SessionEntry> replaced) {
  if (!replaced) return;
  if (replaced->event_task) replaced->event_task->stop();
  if (replaced->client && replaced->event_task) {
    asio::co_spawn(replaced->event_task->strand, disconnect_slot(replaced->client), [](std::exception_ptr) {});
  }
}

// Gives all callers for one session the same mutex. The map holds it weakly, so it lives only as
// long as some caller keeps the returned pointer: two overlapping connects of "s1" share one, and
// a connect after both have ended gets a new one. The sweep at the start removes the ids whose
// mutex is gone, which keeps the map from growing with each session ever connected.
std::shared_ptr<AsyncMutex> VelkaManager::connect_lock(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  for (auto it = connect_locks_.begin(); it != connect_locks_.end();) {
    if (it->second.expired()) it = connect_locks_.erase(it);
    else ++it;
  }
  auto& weak = connect_locks_[session_id];
  auto m = weak.lock();
  if (!m) {
    m = std::make_shared<AsyncMutex>();
    weak = m;
  }
  return m;
}

// Builds the stream's context and starts the reading coroutine. The task is handed back through
// the reference so that the caller can store it in the session's entry, where end_entry and
// disconnect_all find it to stop it. The function returns at once; the coroutine runs on its own.
void VelkaManager::start_event_stream(std::shared_ptr<fw::AppHandle> app, const std::string& session_id,
                                      const std::string& directory, acp::MessageReceiver receiver,
                                      std::shared_ptr<ClientSlot> client, std::shared_ptr<EventTask>& task,
                                      bool new_session) {
  auto c = std::make_shared<StreamContext>();
  c->app = app;
  c->store = store_of(*app);
  c->manager = this;
  c->session_id = session_id;
  c->directory = directory;
  c->client = std::move(client);
  task = std::make_shared<EventTask>();
  // The strand runs one handler at a time. The receive loop, the cancellation posted by stop and
  // the disconnect from end_entry all use it, so they do not run at the same moment.
  auto strand = asio::make_strand(app->executor());
  task->strand = strand;
  task->stopped = std::make_shared<std::atomic<bool>>(false);
  task->cancel = std::make_shared<asio::cancellation_signal>();
  // The completion handler keeps the signal alive while the task may still be cancelled.
  asio::co_spawn(strand, run_event_stream(c, std::move(receiver), new_session, task->stopped),
                 asio::bind_cancellation_slot(task->cancel->slot(), [signal = task->cancel](std::exception_ptr) {}));
}

// Opens a connection, has the agent create a session on it and registers the result. The session's
// id comes from the agent, so the event stream, the map entry and the stored record can only
// follow after create_session. Failures up to the taking of the message stream return an error
// before anything is registered or stored.
asio::awaitable<sv::Result<SessionRecord>> VelkaManager::create_agent_session(std::shared_ptr<fw::AppHandle> app,
                                                                              CreateSessionParams p) {
  if (blank(p.directory)) {
    SV_ERROR("Session create failed: directory cannot be empty");
    co_return sv::err(std::string("Workspace directory cannot be empty. Please select a valid workspace directory."));
  }
  SV_INFO("Creating new session directory={}", p.directory);
  SV_INFO("Received base_url parameter base_url={}", or_none(p.base_url));
  auto options = base_options();
  options.url = p.base_url;
  SV_INFO("Set options.url options_url={}", or_none(options.url));
  options.session_id.reset();
  options.cwd = fs::path(p.directory);
  // There is no session id yet, and create_session is called explicitly below with its own
  // parameters. connect_velka, which resumes a session, passes the id and turns this option on.
  options.auto_start_process = false;
  auto slot = std::make_shared<ClientSlot>(acp::new_client(options));
  if (auto r = co_await slot->client->connect(); !r) {
    SV_ERROR("Failed to establish WebSocket connection error={}", r.error().display());
    co_return sv::err(r.error().display());
  }
  auto cfg = agent_config::build_session_agent_settings(p.directory);
  std::size_t mcp_count = 0;
  json params = session_new_params(p, cfg, mcp_count);
  SV_INFO("Calling Velka CLI create_session with params directory={} title={} mcp_count={}", p.directory,
          clipped_debug(p.title), mcp_count);
  SV_DEBUG("Full create_session params params={}", redact_params(params).dump());
  auto created = co_await slot->client->create_session(params);
  if (!created) {
    SV_ERROR("Failed to create session in Velka CLI error={} params={}", created.error().display(),
             redact_params(params).dump());
    // Nothing else refers to the client yet, so an open connection has to be closed here before
    // the error is returned. The failure branch after the message stream does the same.
    co_await slot->client->disconnect();
    co_return sv::err(created.error().display());
  }
  const std::string session_id = slot->client->session_id().value_or("");
  SV_INFO("Session created and loaded in Velka CLI session_id={} directory={}", session_id, p.directory);
  auto receiver = slot->client->take_message_receiver();
  if (!receiver) {
    SV_ERROR("Failed to get message stream session_id={} error={}", session_id, receiver.error().display());
    co_await slot->client->disconnect();
    co_return sv::err(receiver.error().display());
  }
  SessionEntry entry;
  entry.client = slot;
  entry.directory = p.directory;
  start_event_stream(app, session_id, p.directory, std::move(*receiver), slot, entry.event_task, true);
  const auto now = sv::now_millis();
  entry.connected_at = now;
  entry.connected = true;
  // Should an entry with this id already exist, its stream is stopped and its client disconnected.
  end_entry(insert(session_id, entry));
  SV_INFO("Session state stored in manager session_id={} total_sessions={}", session_id, session_count());
  SessionRecord record;
  record.id = session_id;
  record.title = p.title;
  record.directory = p.directory;
  record.created_at = now;
  record.updated_at = now;
  record.status = std::string(kStatusIdle);
  auto store = store_of(*app);
  // Without a store the record is still returned to the caller; it is just not kept.
  if (store) {
    store->update([&](StoreChange& s) { s.add_session(record); });
    co_await on_blocking(*app, [&] { (void)store->flush(); });  // on disk before it is answered
  }
  SV_INFO("Session created and saved to store session_id={} directory={} title={}", session_id, p.directory,
          clipped_debug(p.title));
  co_return record;
}

// Connects to a session that already has an id, or returns the existing connection if there is
// one. Both the id and the directory are required, although the parameters are optional. For a
// session already connected the answer names the directory of its entry, not the one passed in.
asio::awaitable<sv::Result<VelkaConnectResult>> VelkaManager::connect_velka(std::shared_ptr<fw::AppHandle> app,
                                                                            std::optional<std::string> url,
                                                                            std::optional<std::string> session_id,
                                                                            std::optional<std::string> directory) {
  auto cfg = agent_config::build_session_agent_settings(directory.value_or(""));
  if (!session_id) co_return sv::err(std::string("session_id is required for connect_velka"));
  if (!directory) co_return sv::err(std::string("directory is required for connect_velka"));
  // One connection attempt per session at a time: a second caller waits and then finds the
  // session connected.
  auto lock = connect_lock(*session_id);
  // Held until the function returns, so that the whole attempt is covered, including the insert
  // into the map. It is declared after lock and so released first, while the pointer still keeps
  // the mutex alive.
  auto held = co_await lock->lock();
  {
    std::lock_guard map_lock(mutex_);
    SV_DEBUG("connect_velka - checking if session already exists session_id={} total_sessions={}", *session_id,
             sessions_.size());
    auto it = sessions_.find(*session_id);
    // An entry that exists but lost its connection stays in the map for now. The new entry
    // replaces it at the end, and end_entry then winds the old one down.
    if (it != sessions_.end() && it->second.connected) {
      SV_INFO("Session already connected, returning existing snapshot session_id={}", *session_id);
      co_return VelkaConnectResult{true, *session_id, it->second.directory};
    }
    if (it != sessions_.end()) SV_WARN("Session exists but not connected, will reconnect session_id={}", *session_id);
    else SV_DEBUG("Session not found in manager, will create new connection session_id={}", *session_id);
  }
  SV_INFO("Connecting new session session_id={} directory={}", *session_id, *directory);
  auto options = base_options();
  options.url = url;
  options.session_id = session_id;
  options.cwd = fs::path(*directory);
  options.auto_start_process = true;
  // No create_session call follows here, so the servers, hooks, commands and sub-agents from the
  // project's settings travel in the client's options.
  options.mcp_servers = filter_mcp_servers(cfg.mcp_servers);
  options.hooks = agent_config::convert_hooks(cfg.hooks);
  std::vector<acp::SessionCommand> cmds;
  for (const auto& c : cfg.commands) cmds.push_back({c.name, c.content});
  options.commands = std::move(cmds);
  options.agents = convert_sub_agents(cfg.agents);
  auto slot = std::make_shared<ClientSlot>(acp::new_client(options));
  if (auto r = co_await slot->client->connect(); !r) {
    SV_ERROR("Failed to establish WebSocket connection session_id={} error={}", *session_id, r.error().display());
    co_return sv::err(r.error().display());
  }
  auto receiver = slot->client->take_message_receiver();
  if (!receiver) {
    SV_ERROR("Failed to get message stream session_id={} error={}", *session_id, receiver.error().display());
    co_await slot->client->disconnect();
    co_return sv::err(receiver.error().display());
  }
  const auto now = sv::now_millis();
  auto store = store_of(*app);
  if (store) {
    // A known session keeps its title, its status and its creation time; just the directory and
    // the time of the last change are refreshed. An unknown one gets a new record without a title.
    store->update([&](StoreChange& s) {
      if (auto* r = s.session(*session_id)) {
        r->updated_at = now;
        r->directory = *directory;
        return;
      }
      SessionRecord r;
      r.id = *session_id;
      r.directory = *directory;
      r.created_at = now;
      r.updated_at = now;
      r.status = std::string(kStatusIdle);
      s.add_session(std::move(r));
    });
    // Awaited before the stream is started, so a turn end read from the stream finds the session's
    // record to update.
    co_await on_blocking(*app, [&] { (void)store->flush(); });
  }
  SessionEntry entry;
  entry.client = slot;
  entry.directory = *directory;
  entry.connected_at = now;
  entry.connected = true;
  start_event_stream(app, *session_id, *directory, std::move(*receiver), slot, entry.event_task, false);
  end_entry(insert(*session_id, entry));
  SV_INFO("Session connected and stored session_id={} total_sessions={}", *session_id, session_count());
  co_return VelkaConnectResult{true, *session_id, *directory};
}

namespace {

// A path attachment read and checked before anything is stored: an image or audio file becomes
// its data; any other file is passed on as a resource link to its resolved path.
struct CheckedAttachment {
  acp::MessageAttachment attachment;
  // Empty on success. Otherwise it is the text to return to the user, and the attachment is left
  // at its default.
  std::string error;
};

// Standard base64 with padding: three bytes become four characters, and one or two bytes left over
// are filled up with "=". "Man" gives "TWFu", "Ma" gives "TWE=" and "M" gives "TQ==". The reserved
// size is exact, for example (4 + 2) / 3 * 4 = 8 characters for 4 bytes.
std::string base64(const std::string& in) {
  static constexpr char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += kTable[v & 63];
  }
  if (i + 1 == in.size()) {
    std::uint32_t v = p[i] << 16;
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Resolves a relative path against the workspace and takes an absolute one as it is, then checks
// and if need be reads the file. It blocks on the disk, so send_prompt calls it on the blocking
// pool. Failures come back in the result's error field with the resolved path in front.
CheckedAttachment check_path_attachment(const std::string& directory, const std::string& path) {
  CheckedAttachment out;
  fs::path p(path);
  fs::path resolved = p.is_absolute() ? p : fs::path(directory) / p;
  const std::string text = resolved.string();
  auto io = [&](const std::string& detail) {
    return VelkaError::io(fmt::format("{}: {}", text, detail)).display();
  };
  struct ::stat st {};
  if (::stat(text.c_str(), &st) != 0) {  // follows links
    out.error = io(std::strerror(errno));
    return out;
  }
  // Tested before opening, because opening a FIFO could block until something writes to it.
  // Folders and devices are refused here too.
  if (!S_ISREG(st.st_mode)) {
    out.error = io("not a regular file");
    return out;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxAttachmentBytes) {
    out.error = io(fmt::format("{} bytes, more than the limit of {} bytes", st.st_size, kMaxAttachmentBytes));
    return out;
  }
  auto media = acp::media_for_path(text);
  // A resource link carries the path and not the content, so the file is not read at all. The size
  // limit above has still been applied to it.
  if (media.kind == acp::AttachmentMedia::Kind::ResourceLink) {
    out.attachment = acp::MessageAttachment::file(text);
    return out;
  }
  std::ifstream in(resolved, std::ios::binary);
  if (!in) {
    out.error = io(std::strerror(errno));
    return out;
  }
  std::string bytes;
  char buf[65536];
  // The last read usually comes up short and so fails, but gcount then still tells how many bytes
  // arrived. A file of 70000 bytes gives one full block of 65536 and a rest of 4464; the round
  // after that reads 0 and ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, static_cast<std::size_t>(in.gcount()));
    // Checked again while reading, since the file can grow after its size was taken.
    if (bytes.size() > kMaxAttachmentBytes) {
      out.error = io(fmt::format("more than the limit of {} bytes", kMaxAttachmentBytes));
      return out;
    }
  }
  // Reaching the end of the file also fails the last read; bad is set only for a real read error,
  // in which case the bytes so far must not be used.
  if (in.bad()) {
    out.error = io("read failed");
    return out;
  }
  out.attachment = media.kind == acp::AttachmentMedia::Kind::Image
                       ? acp::MessageAttachment::image(base64(bytes), media.mime_type)
                       : acp::MessageAttachment::audio(base64(bytes), media.mime_type);
  return out;
}

}  // namespace

// Records a prompt, tells the page and hands the prompt to the agent. The session is looked up
// twice, at the start and again right before sending, because the connection can be lost during
// the awaits in between. Success means that the client accepted the message; the answer and the
// end of the turn arrive later through the event stream. If sending fails, the session is set back
// to idle here.
asio::awaitable<sv::Status> VelkaManager::send_prompt(std::shared_ptr<fw::AppHandle> app,
                                                      std::optional<std::string> session_id_opt,
                                                      std::string text,
                                                      std::optional<std::vector<PromptFileInput>> files) {
  if (!session_id_opt) co_return sv::err(std::string("session_id is required for send_prompt"));
  const std::string session_id = *session_id_opt;
  SV_INFO("send_prompt called session_id={}", session_id);
  std::string directory;
  {
    std::lock_guard lock(mutex_);
    SV_DEBUG("send_prompt - checking session availability session_id={} total_sessions={}", session_id,
             sessions_.size());
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) {
      std::string ids;
      for (const auto& [id, _] : sessions_) ids += (ids.empty() ? "" : ", ") + id;
      SV_ERROR("Session not found in manager.sessions HashMap session_id={} available_sessions=[{}]", session_id, ids);
      co_return sv::err(fmt::format("Session {} not found", session_id));
    }
    if (!it->second.connected) {
      SV_WARN("Session found but not connected session_id={}", session_id);
      co_return sv::err(fmt::format("Session {} not connected", session_id));
    }
    directory = it->second.directory;
  }
  // Attachments are read and checked before anything is stored.
  std::vector<acp::MessageAttachment> attachments;
  if (files) {
    std::string failure;
    co_await on_blocking(*app, [&] {
      // The first file that is refused ends the loop and fails the whole prompt. At this point
      // nothing has been stored or emitted, so there is nothing to undo.
      for (const auto& f : *files) {
        using K = PromptFileInput::Kind;
        switch (f.kind) {
          case K::Image: attachments.push_back(acp::MessageAttachment::image(f.data, f.mime_type)); break;
          case K::Audio: attachments.push_back(acp::MessageAttachment::audio(f.data, f.mime_type)); break;
          case K::Selection:
            attachments.push_back(acp::MessageAttachment::selection(f.data, f.uri, f.line_start));
            break;
          case K::Path: {
            auto checked = check_path_attachment(directory, f.path);
            if (!checked.error.empty()) {
              failure = checked.error;
              return;
            }
            attachments.push_back(std::move(checked.attachment));
            break;
          }
        }
      }
    });
    if (!failure.empty()) {
      SV_ERROR("Failed to send message session_id={} error={}", session_id, failure);
      co_return sv::err(failure);
    }
  }
  const auto now = sv::now_millis();
  // The "-user" ending keeps the id apart from those of the stream, which end in a counter:
  // "msg-5000-user" beside "msg-5000-1".
  const std::string message_id = fmt::format("msg-{}-user", now);
  const std::string part_id = fmt::format("part-{}-user", now);
  auto store = store_of(*app);
  if (store) {
    store->update([&](StoreChange& s) {
      if (auto* r = s.session(session_id)) {
        r->updated_at = now;
        r->status = std::string(kStatusRunning);
      }
      MessageRecord m;
      m.id = message_id;
      m.session_id = session_id;
      m.role = "user";
      m.created_at = now;
      m.tokens = zero_tokens();
      s.add_message(std::move(m));
      PartRecord p;
      p.id = part_id;
      p.message_id = message_id;
      p.session_id = session_id;
      p.type = "text";
      p.text = text;
      p.updated_at = now;
      s.add_part(std::move(p));
    });
  }
  SV_INFO("💡 Emitting session:status event - sessionId: {}, directory: '{}', status: {{ type: running }}", session_id,
          directory);
  emit_status(*app, session_id, directory, kStatusRunning);
  {
    std::string calendar_error;
    const auto data_dir = data_dir_of(*app);
    co_await on_blocking(*app, [&] {
      // The prompt's text becomes the title of the calendar entry. The calls for the idle status
      // pass no title, since completing a row does not change it.
      auto st = log_session_event(data_dir, session_id, directory, std::string(kStatusRunning), text);
      if (!st) calendar_error = st.error();
    });
    if (!calendar_error.empty()) SV_ERROR("[Manager] Failed to log session start: {}", calendar_error);
  }
  {
    PartEvent e;
    e.session_id = session_id;
    e.directory = directory;
    e.message_id = message_id;
    e.part_id = part_id;
    e.part_type = "text";
    e.text = text;
    emit_part_updated(*app, e);
  }
  SV_DEBUG("Sending message to Velka CLI session_id={}", session_id);
  // The slot is copied out under mutex_ and used after the lock is released. The shared pointer
  // keeps the client alive even if the session is removed from the map meanwhile.
  std::shared_ptr<ClientSlot> slot;
  std::optional<std::string> refusal;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) refusal = fmt::format("Session {} not found", session_id);
    else if (!it->second.connected) refusal = fmt::format("Session {} not connected", session_id);
    else slot = it->second.client;
  }
  sv::Status result;
  if (refusal) {
    result = sv::err(*refusal);
  } else {
    // Waiting for a busy client happens without mutex_, so other sessions can still be looked up.
    // The guard stays until send_message has returned, which keeps another prompt or answer from
    // using the same client in between.
    auto guard = co_await slot->mutex.lock();
    auto sent = co_await slot->client->send_message(text, std::move(attachments));
    if (!sent) {
      SV_ERROR("Failed to send message session_id={} error={}", session_id, sent.error().display());
      result = sv::err(sent.error().display());
    }
    SV_DEBUG("Message send result: {} session_id={}", sent ? std::string("Ok(())") : "Err(" + sent.error().display() + ")",
             session_id);
  }
  if (!result) {
    // Nothing reached the agent: the turn is over before it began.
    const auto end = sv::now_millis();
    // Only the session's status goes back; the user's message and its part stay in the store.
    // Subscribers to turn ends are not notified on this path, so the returned error is the
    // caller's only sign that no turn will follow.
    if (store) {
      store->update([&](StoreChange& s) {
        if (auto* r = s.session(session_id)) {
          r->status = std::string(kStatusIdle);
          r->updated_at = end;
        }
      });
      co_await on_blocking(*app, [&] { (void)store->flush(); });
    }
    emit_status(*app, session_id, directory, kStatusIdle);
    std::string calendar_error;
    const auto data_dir = data_dir_of(*app);
    co_await on_blocking(*app, [&] {
      auto st = log_session_event(data_dir, session_id, directory, std::string(kStatusIdle), std::nullopt);
      if (!st) calendar_error = st.error();
    });
    if (!calendar_error.empty()) SV_ERROR("[Manager] Failed to log session complete: {}", calendar_error);
  }
  co_return result;
}

// Asks the agent to stop the current turn. The session's status is not changed here; that happens
// when the stream reads the message that ends the turn. Both calls to the client run under one
// hold of the slot's mutex. Once the interrupt has been sent, a failure to cancel the waiting
// permissions is only logged, and the call still succeeds.
asio::awaitable<sv::Status> VelkaManager::interrupt(std::string session_id) {
  SV_INFO("Interrupt requested session_id={}", session_id);
  std::shared_ptr<ClientSlot> slot;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) co_return sv::err(fmt::format("Session {} not found", session_id));
    if (!it->second.connected) co_return sv::err(fmt::format("Session {} not connected", session_id));
    slot = it->second.client;
  }
  auto guard = co_await slot->mutex.lock();
  auto r = co_await slot->client->interrupt();
  if (!r) {
    SV_ERROR("Failed to interrupt session session_id={} error={}", session_id, r.error().display());
    co_return sv::err(fmt::format("Failed to interrupt: {}", r.error().display()));
  }
  SV_INFO("Interrupt signal sent successfully session_id={}", session_id);
  // Permission requests still waiting would hold the agent's turn open: answer them cancelled.
  auto answered = co_await slot->client->cancel_pending_permissions();
  if (!answered) {
    SV_WARN("Failed to cancel pending permissions session_id={} error={}", session_id,
            answered.error().display());
  } else if (*answered > 0) {
    SV_INFO("Pending permissions cancelled session_id={} count={}", session_id, *answered);
  }
  co_return sv::Status{};
}

// Works through a snapshot of the ids, so an id that is removed by someone else meanwhile is
// skipped. Each session is taken out of the map first, which stops new commands from finding it.
// Then its stream is stopped, and the disconnect waits for a command that is still running on the
// client.
asio::awaitable<VelkaConnectResult> VelkaManager::disconnect_all() {
  auto ids = session_ids();
  SV_INFO("Disconnecting all sessions session_count={}", ids.size());
  for (const auto& id : ids) {
    auto e = remove(id);
    if (!e) continue;
    if (e->event_task) e->event_task->stop();
    if (e->client) {
      auto guard = co_await e->client->mutex.lock();
      if (e->client->client) co_await e->client->client->disconnect();
    }
    SV_INFO("Session disconnected session_id={}", id);
  }
  VelkaConnectResult r;
  std::lock_guard lock(mutex_);
  // The loop suspends, so a session can be connected while it runs. The answer then describes the
  // first one in the map; with an empty map it goes out with its default values.
  if (!sessions_.empty()) {
    const auto& [id, entry] = *sessions_.begin();
    r.connected = entry.connected;
    r.session_id = id;
    r.directory = entry.directory;
  }
  co_return r;
}

// Finds out which stored request an answer belongs to, sends the answer through that session's
// client and then marks the record as replied. The id alone is not enough, since request ids
// repeat, so the live clients are asked which one still holds the request. The record changes only
// after the client has accepted the answer; if that fails, it stays as it was.
asio::awaitable<sv::Status> VelkaManager::permission_respond(std::shared_ptr<fw::AppHandle> app,
                                                             std::string request_id, std::string option_id,
                                                             std::optional<std::string> session_hint) {
  auto store = store_of(*app);
  if (!store) co_return sv::err(fmt::format("Permission request {} not found", request_id));
  // The candidates: records with this id (of the named session), pending ones first, newest
  // first within each kind, since request ids repeat across connections.
  struct Candidate {
    // The record's position in the store's permission list. It is used again after several awaits,
    // so it relies on records not being removed or reordered in the meantime; adding new ones at
    // the end does no harm.
    std::size_t index;
    std::string session_id;
    bool pending;
  };
  std::vector<Candidate> candidates = store->update([&](StoreChange& s) {
    std::vector<Candidate> out;
    auto idx = session_hint ? s.permissions_of(*session_hint, request_id) : s.permissions_with_id(request_id);
    for (auto i : idx) {
      const auto& r = s.state().permissions[i];
      out.push_back({i, r.session_id, r.status == kPermissionPending});
    }
    return out;
  });
  if (candidates.empty()) co_return sv::err(fmt::format("Permission request {} not found", request_id));
  // A higher index means a newer record. With record 0 pending, 3 replied and 5 pending, the order
  // becomes 5, 0, 3.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.pending != b.pending) return a.pending;
    return a.index > b.index;
  });
  // Pick the record whose session is connected and whose client still holds the request.
  std::optional<Candidate> chosen;
  std::shared_ptr<ClientSlot> slot;
  std::optional<std::vector<acp::PermissionOption>> offered;
  // Keeps the reason of the first candidate that failed. As the candidates are sorted, it concerns
  // the record most likely to be meant.
  std::string first_refusal;
  for (const auto& c : candidates) {
    std::shared_ptr<ClientSlot> s;
    {
      std::lock_guard lock(mutex_);
      auto it = sessions_.find(c.session_id);
      if (it == sessions_.end()) {
        if (first_refusal.empty()) first_refusal = fmt::format("Session {} not found", c.session_id);
        continue;
      }
      if (!it->second.connected) {
        if (first_refusal.empty()) first_refusal = fmt::format("Session {} not connected", c.session_id);
        continue;
      }
      s = it->second.client;
    }
    auto options = co_await s->client->pending_permission(request_id);
    if (!options) {
      if (first_refusal.empty()) first_refusal = VelkaError::validation("No pending permission request").display();
      continue;
    }
    chosen = c;
    slot = s;
    offered = std::move(options);
    break;
  }
  if (!chosen) {
    // No connection holds any of these requests any more: their prompts go away.
    store->update([&](StoreChange& s) {
      for (const auto& c : candidates) {
        // Records that were already answered or expired keep their status.
        if (!c.pending) continue;
        if (auto* r = s.permission_at(c.index)) r->status = std::string(kPermissionExpired);
      }
    });
    co_return sv::err(first_refusal);
  }
  SV_INFO("Responding to permission request session_id={} request_id={} option_id={}", chosen->session_id,
          request_id, option_id);
  // An option the request does not offer (the interface sends "reject" for a denial) is
  // answered with the request's own rejecting option, else as cancelled.
  std::optional<std::string> send_option = option_id;
  bool offered_id = std::any_of(offered->begin(), offered->end(),
                                [&](const acp::PermissionOption& o) { return o.option_id == option_id; });
  if (!offered_id) {
    send_option.reset();
    for (const auto& o : *offered) {
      // Tests for a prefix, so a kind such as "reject_once" matches. The first matching option in
      // the request's own order is taken.
      if (o.kind && o.kind->rfind("reject", 0) == 0) {
        send_option = o.option_id;
        break;
      }
    }
    SV_INFO("Option {} is not offered by request {}; answering {}", option_id, request_id,
            send_option ? *send_option : std::string("cancelled"));
  }
  acp::VResult<void> r;
  {
    auto guard = co_await slot->mutex.lock();
    if (send_option) r = co_await slot->client->respond_to_permission(request_id, *send_option);
    else r = co_await slot->client->respond_to_permission_cancelled(request_id);
  }
  if (!r) {
    SV_ERROR("Failed to respond to permission session_id={} error={}", chosen->session_id, r.error().display());
    co_return sv::err(r.error().display());
  }
  store->update([&](StoreChange& s) {
    if (auto* rec = s.permission_at(chosen->index)) rec->status = std::string(kPermissionReplied);
  });
  co_return sv::Status{};
}

namespace {

std::string trim_ws(const std::string& s) { return trim_unicode(s); }

}  // namespace

// Checks the answers against the question part in the store, sends them to the agent and then
// writes them into the part. The agent receives them keyed by each question's header. The part is
// marked completed only after the client has accepted the answers, so after a failure the same
// question can be answered again.
asio::awaitable<sv::Status> VelkaManager::question_respond(std::shared_ptr<fw::AppHandle> app,
                                                           std::string session_id, std::string question_id,
                                                           std::vector<QuestionAnswerInput> answers) {
  auto store = store_of(*app);
  std::optional<PartRecord> part;
  if (store) {
    // The part is copied out, because the pointer from the store must not be used after the change
    // has ended. A part of another type is treated as not found.
    part = store->update([&](StoreChange& s) -> std::optional<PartRecord> {
      const auto* p = s.part(session_id, question_id);
      if (!p || p->type != "question") return std::nullopt;
      return *p;
    });
  }
  if (!part) co_return sv::err(fmt::format("Question part {} not found", question_id));
  if (!part->state) co_return sv::err(std::string("Part state is missing"));
  if (!part->state->is_object() || !part->state->contains("questions")) {
    co_return sv::err(std::string("Questions field is missing in state"));
  }
  const json& qs = (*part->state)["questions"];
  struct StoredQuestion {
    std::string header;
    bool multi = false;
  };
  std::vector<StoredQuestion> questions;
  if (!qs.is_array()) {
    co_return sv::err(fmt::format("Failed to parse questions: {}",
                                  sv::jsonkit::invalid_type(qs, "a sequence").text()));
  }
  for (const auto& q : qs) {
    StoredQuestion sq;
    sv::jsonkit::Ctx ctx;
    sv::jsonkit::RecordReader r("StoredQuestion");
    // Reads back the two fields of question_state's entries that are needed here: the header as
    // the key of the answer, and whether several options may be chosen.
    r.required("header", sq.header).required("multiSelect", sq.multi);
    if (auto e = r.read(ctx, q)) co_return sv::err(fmt::format("Failed to parse questions: {}", e->text()));
    questions.push_back(std::move(sq));
  }
  std::map<std::string, json> answer_map;
  for (const auto& a : answers) {
    // The index comes from the page and is checked before it is used. With two questions, 0 and 1
    // pass and 2 is refused. A question for which no answer was given is simply missing from the
    // map.
    if (a.question_index >= questions.size()) {
      co_return sv::err(fmt::format("Invalid question index: {}", a.question_index));
    }
    const auto& q = questions[a.question_index];
    // Custom input made only of white space counts as none, so it cannot serve as an answer by
    // itself.
    std::optional<std::string> custom;
    if (a.custom_input) {
      auto t = trim_ws(*a.custom_input);
      if (!t.empty()) custom = t;
    }
    // With several choices allowed, the custom text joins the selected options; otherwise it
    // replaces them. Options "A" and "B" with the custom text "C" give ["A", "B", "C"] in the
    // first case and "C" in the second. Without custom text a single choice takes the first
    // option. A question left with nothing fails the whole call before anything is sent.
    if (q.multi) {
      json arr = json::array();
      for (const auto& o : a.selected_options) arr.push_back(o);
      if (custom) arr.push_back(*custom);
      if (arr.empty()) co_return sv::err(fmt::format("Empty answer for question: {}", q.header));
      answer_map[q.header] = std::move(arr);
    } else {
      if (custom) answer_map[q.header] = *custom;
      else if (!a.selected_options.empty()) answer_map[q.header] = a.selected_options.front();
      else co_return sv::err(fmt::format("Empty answer for question: {}", q.header));
    }
  }
  {
    json m(answer_map);
    SV_INFO("📤 Preparing to send answers to SDK session_id={} question_id={} answers_count={} sdk_answers={}", session_id,
            question_id, answers.size(), clip_for_log(m.dump(-1, ' ', false, json::error_handler_t::replace)));
  }
  std::shared_ptr<ClientSlot> slot;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) co_return sv::err(fmt::format("Session {} not found", session_id));
    if (!it->second.connected) {
      SV_ERROR("Session not connected session_id={}", session_id);
      co_return sv::err(fmt::format("Session {} not connected", session_id));
    }
    SV_DEBUG("Got client from manager session_id={}", session_id);
    slot = it->second.client;
  }
  acp::VResult<void> r;
  {
    auto guard = co_await slot->mutex.lock();
    SV_INFO("🔐 Acquired client lock, calling respond_to_ask_user_questions session_id={}", session_id);
    r = co_await slot->client->respond_to_ask_user_questions(answer_map);
  }
  if (!r) {
    SV_ERROR("❌ Failed to respond to questions session_id={} question_id={} error={} error_debug={}", session_id,
             question_id, r.error().display(), r.error().debug());
    co_return sv::err(r.error().display());
  }
  SV_INFO("✅ Successfully sent answers to SDK session_id={} question_id={}", session_id, question_id);
  const auto time = sv::now_millis();
  // The stored form keeps what the page sent, including options that a custom text overrode and
  // the custom text untrimmed. Only the map sent to the agent holds the evaluated answers.
  json stored = json::array();
  for (const auto& a : answers) {
    json o = json::object();
    o["customInput"] = a.custom_input ? json(*a.custom_input) : json(nullptr);
    o["questionIndex"] = a.question_index;
    o["selectedOptions"] = a.selected_options;
    stored.push_back(std::move(o));
  }
  // The store cannot be null here, since the part was read from it above. The part is looked up
  // again because the call to the client was awaited in between; if it is gone or has lost its
  // state, no event is sent, but the call still succeeds.
  auto updated = store->update([&](StoreChange& s) -> std::optional<PartRecord> {
    auto* p = s.part(session_id, question_id);
    if (!p || !p->state) return std::nullopt;
    if (p->state->is_object()) {
      (*p->state)["status"] = "completed";
      (*p->state)["answers"] = stored;
    }
    p->updated_at = time;
    return *p;
  });
  if (updated) {
    // Built here and not by emit_part_updated, because this event carries the whole part with its
    // state, payload and time of change, and has neither text nor delta.
    json part_json = json::object();
    part_json["id"] = updated->id;
    part_json["messageId"] = updated->message_id;
    part_json["sessionId"] = updated->session_id;
    part_json["type"] = updated->type;
    part_json["state"] = updated->state ? *updated->state : json(nullptr);
    part_json["payload"] = updated->payload ? *updated->payload : json(nullptr);
    part_json["updatedAt"] = updated->updated_at;
    json props = json::object();
    props["part"] = std::move(part_json);
    json payload = json::object();
    payload["type"] = "message:part:updated";
    payload["directory"] = "";
    payload["sessionId"] = session_id;
    payload["properties"] = std::move(props);
    app->emit("message:part:updated", payload);
  }
  co_return sv::Status{};
}

// get_config is not awaited, yet the slot's mutex is taken all the same, so the value is not read
// in the middle of a command that is changing the client. A session that is not connected is
// refused.
asio::awaitable<sv::Result<json>> VelkaManager::config_get(std::string session_id, std::string key) {
  std::shared_ptr<ClientSlot> slot;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) co_return sv::err(fmt::format("Session {} not found", session_id));
    if (!it->second.connected) co_return sv::err(fmt::format("Session {} not connected", session_id));
    slot = it->second.client;
  }
  auto guard = co_await slot->mutex.lock();
  auto v = slot->client->get_config(key);
  if (!v) co_return sv::err(v.error().display());
  co_return *v;
}

// Requires only that the session is known. Unlike config_get it does not look at the connected
// flag, so the result depends on what set_config answers.
asio::awaitable<sv::Status> VelkaManager::config_set(std::string session_id, std::string key, json value) {
  SV_INFO("Setting config session_id={} key={} value={}", session_id, key,
          clip_for_log(value.dump(-1, ' ', false, json::error_handler_t::replace)));
  std::shared_ptr<ClientSlot> slot;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) co_return sv::err(fmt::format("No session found for id: {}", session_id));
    slot = it->second.client;
  }
  acp::VResult<void> r;
  {
    auto guard = co_await slot->mutex.lock();
    r = co_await slot->client->set_config(key, value);
  }
  if (!r) {
    SV_ERROR("Failed to set config error={}", r.error().display());
    co_return sv::err(r.error().display());
  }
  SV_INFO("Config set successfully");
  co_return sv::Status{};
}

// Turns every pending permission record into an expired one, in all sessions, and returns how many
// there were. It does not ask whether a client still holds the request, so it belongs before the
// first connection is made; later it would also expire live requests. The read comes first so that
// the store is not changed when nothing is pending.
std::size_t expire_stale_permissions(VelkaStore& store) {
  bool any = store.read([](const StoreState& s) {
    return std::any_of(s.permissions.begin(), s.permissions.end(),
                       [](const PermissionRecord& r) { return r.status == kPermissionPending; });
  });
  if (!any) return 0;
  return store.update([](StoreChange& s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.state().permissions.size(); ++i) {
      if (s.state().permissions[i].status != kPermissionPending) continue;
      s.permission_at(i)->status = std::string(kPermissionExpired);
      ++n;
    }
    return n;
  });
}

// ---- turn ends -------------------------------------------------------------------------------------

std::uint64_t VelkaManager::subscribe_turn_ends(TurnEndFn fn) {
  std::lock_guard lock(observers_mutex_);
  // Ids count up and are not handed out again, so an old id cannot remove a newer observer.
  auto id = next_observer_++;
  observers_[id] = std::move(fn);
  return id;
}

// A notification already under way works on its own copy of the functions, so an observer can
// still be called once after this returns. What it captures must therefore stay valid, for example
// through shared pointers. An unknown id is ignored.
void VelkaManager::unsubscribe_turn_ends(std::uint64_t id) {
  std::lock_guard lock(observers_mutex_);
  observers_.erase(id);
}

// Copies the functions and calls them outside the lock, so an observer may subscribe or
// unsubscribe without blocking itself. They run one after the other within the stream task that
// ended the turn, so a slow observer holds up that session's further messages.
void VelkaManager::notify_turn_end(const TurnEnd& end) {
  std::vector<TurnEndFn> fns;
  {
    std::lock_guard lock(observers_mutex_);
    for (const auto& [_, fn] : observers_) fns.push_back(fn);
  }
  for (const auto& fn : fns) fn(end);
}

// Waits until the session's current turn ends, or returns nullopt when the time runs out. The
// subscription is made only when the coroutine starts to run, and a turn that ended before that is
// not seen, so the wait has to be started before the end can arrive.
asio::awaitable<std::optional<TurnEnd>> VelkaManager::wait_for_turn_end(std::string session_id,
                                                                       std::chrono::milliseconds timeout) {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, TurnEnd)>;
  auto ex = co_await asio::this_coro::executor;
  // The channel is the concurrent kind because the observer sends from another session's strand or
  // thread. Room for one item lets try_send succeed even before the receive below has started; a
  // further end finds the channel full and is dropped without blocking the notifier.
  auto channel = std::make_shared<Channel>(ex, 1);
  auto id = subscribe_turn_ends([channel, session_id](const TurnEnd& end) {
    if (end.session_id == session_id) channel->try_send(boost::system::error_code{}, end);
  });
  asio::steady_timer timer(ex, timeout);
  // Closing the channel makes the waiting receive finish with an error, which becomes nullopt
  // below. When the timer is cancelled, the handler gets an error code and leaves the channel
  // alone.
  timer.async_wait([channel](boost::system::error_code ec) {
    if (!ec) channel->close();
  });
  std::tuple<boost::system::error_code, TurnEnd> got =
      co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  // The timer's handler or the observer may still run once after this point. Both share ownership
  // of the channel, so it still exists for them.
  unsubscribe_turn_ends(id);
  if (std::get<0>(got)) co_return std::nullopt;
  co_return std::get<1>(std::move(got));
}

}  // namespace sorvanti::velka

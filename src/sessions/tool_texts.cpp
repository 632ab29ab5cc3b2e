/*
 * Turns an agent's tool call into the words and JSON an interface shows. The title and output are
 * picked per tool name, usually from a string argument with the call's label as fallback. That
 * text then goes into a state object, and the state is nested whole in the payload, so the caller
 * runs the three steps in that order. Nothing is kept between calls.
 */
#include "sessions/tool_texts.h"

namespace sorvanti::velka {

using json = nlohmann::json;

namespace {

// Missing arguments, arguments that are no object, an absent key and a value that is no string all
// give nullopt, so callers need just one fallback.
std::optional<std::string> string_arg(const std::optional<json>& args, const char* key) {
  if (!args || !args->is_object()) return std::nullopt;
  auto it = args->find(key);
  if (it == args->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string tool_status_word(const std::optional<acp::ToolCallStatus>& s) {
  using S = acp::ToolCallStatus;
  if (!s) return "";
  switch (*s) {
    case S::Pending: return "pending";
    case S::InProgress: return "inprogress";
    case S::Completed: return "completed";
    case S::Failed: return "failed";
  }
  // Reached for a value outside the four cases; tool_state turns the empty word into null.
  return "";
}

std::string tool_status_debug(const std::optional<acp::ToolCallStatus>& s) {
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

json tool_path(const std::optional<json>& args) {
  if (!args || !args->is_object()) return nullptr;
  for (const char* key : {"absolute_path", "file_path", "path"}) {
    auto it = args->find(key);
    if (it == args->end()) continue;
    // The first key present decides, whatever its type: {"absolute_path": 5, "path": "/a"} gives
    // null, not "/a".
    if (it->is_string()) return *it;
    return nullptr;
  }
  return nullptr;
}

ToolText tool_title_and_output(const acp::ToolCall& call) {
  const std::string name = call.tool_name.value_or("");
  const auto& args = call.args;
  auto arg = [&](const char* k) { return string_arg(args, k); };
  // This test comes before the one for a missing name, so a pending call without a name gets an
  // empty title, not its label.
  if (call.status && *call.status == acp::ToolCallStatus::Pending) return {name, call.output};
  const bool completed = call.status && *call.status == acp::ToolCallStatus::Completed;
  if (!call.tool_name) return {call.label, call.output};
  if (name == "task") return {arg("description").value_or(call.label), call.output};
  if (name == "glob") {
    auto p = arg("pattern");
    return {p ? "搜索 " + *p : call.label, call.output};
  }
  if (name == "replace") {
    // The call's own output is left out here: the file edited stands in its place, or nothing
    // without a "file_path".
    std::optional<std::string> out;
    if (args) {
      if (auto f = arg("file_path")) out = "编辑 " + *f;
    }
    return {arg("instruction").value_or(call.label), out};
  }
  if (name == "web_fetch") return {arg("prompt").value_or(call.label), call.output};
  if (name == "read_file") return {"查看 " + call.label, call.output};
  if (name == "todo_read") {
    // The fixed sentence replaces the output only once the call has completed; until then, or
    // after a failure, the call's own output is passed on.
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
  // The output shown is the command itself, not what it printed.
  if (name == "run_shell_command") return {arg("description").value_or(call.label), arg("command")};
  if (name == "search_file_content") return {"搜索 " + call.label, call.output};
  return {call.label, call.output};
}

json tool_state(const acp::ToolCall& call, const ToolText& text) {
  json state = json::object();
  // Absent values are written as null, so all four keys are there for every call.
  state["output"] = text.output ? json(*text.output) : json(nullptr);
  state["path"] = tool_path(call.args);
  std::string word = tool_status_word(call.status);
  state["status"] = word.empty() ? json(nullptr) : json(word);
  state["title"] = text.title;
  return state;
}

json tool_payload(const acp::ToolCall& call, const json& state) {
  json payload = json::object();
  payload["args"] = call.args ? *call.args : json(nullptr);
  payload["callID"] = call.id;
  payload["state"] = state;
  payload["tool"] = call.tool_name ? json(*call.tool_name) : json(nullptr);
  return payload;
}

}  // namespace sorvanti::velka

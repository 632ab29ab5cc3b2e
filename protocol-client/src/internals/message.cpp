/*
 * Turns JSON session updates and tool-call requests into Message values, merges later tool-call
 * updates into stored ones, prints messages as debug text, and carries them from senders to a
 * receiver through a queue. Conversion is tolerant: an optional field that cannot be read is
 * dropped, and nullopt means the JSON gave no message. Both ends of the queue share one
 * mutex-guarded state. Until the first read the backlog can be capped by dropping the oldest
 * message; after that a producer is slowed by awaiting wait_room between sends. The receiver
 * drains what is left before it reports that the senders are gone.
 */
#include "acp/message.h"

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <charconv>
#include <deque>
#include <mutex>

#include "internals/wakeup.h"
#include "sorvanti/log.h"

namespace acp {

namespace {
constexpr std::string_view kLogTarget = "velka::message";

using json = nlohmann::json;

// The pointer borrows from obj, so it is valid while that JSON lives unchanged. A non-object, a
// missing key and a non-string value all give nullptr, which spares the callers their own type
// checks.
const std::string* string_at(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::optional<std::string> opt_string_at(const json& obj, std::string_view key) {
  if (const auto* s = string_at(obj, key)) return *s;
  return std::nullopt;
}

// Accepts one optional leading plus and then decimal digits up to the end. "+12" gives 12, while
// "-1", "1a", "++1" and an empty string give nullopt.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars reports overflow through ec, so "4294967296" read as a 32-bit value gives nullopt
  // instead of wrapping to 0.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return value;
}

// Leaves both outputs untouched when agentId is missing, so the pair is either set together or not
// at all.
void read_agent_fields(const json& obj, std::optional<std::string>& agent_id,
                       std::optional<AgentInfo>& agent_info) {
  if (const auto* id = string_at(obj, "agentId")) {
    agent_id = *id;
    agent_info = parse_agent_info(*id);
  }
}

// Expects kind to be one of the three chunk names that convert_session_update lets through;
// whatever is neither a user nor an agent message is stored as a thought. A chunk whose text is
// missing or empty produces no message.
std::optional<Message> convert_chunk(const json& update, std::string_view kind) {
  auto it = update.find("content");
  if (it == update.end()) return std::nullopt;
  std::string text;
  if (const auto* t = string_at(*it, "text")) text = *t;
  if (text.empty()) return std::nullopt;
  if (kind == "user_message_chunk") return Message(User{{UserMessageChunk{std::move(text)}}});
  Assistant a;
  if (kind == "agent_message_chunk") {
    a.chunk.text = std::move(text);
  } else {
    a.chunk.thought = std::move(text);
  }
  read_agent_fields(update, a.agent_id, a.agent_info);
  return Message(std::move(a));
}

// An empty or missing entries array gives no message. Inside a non-empty one nothing is skipped:
// an element with unknown or absent fields still adds an entry, which keeps the defaults of
// PlanEntry for them.
std::optional<Message> convert_plan(const json& update) {
  auto it = update.find("entries");
  if (it == update.end() || !it->is_array() || it->empty()) return std::nullopt;
  Plan plan;
  for (const auto& e : *it) {
    PlanEntry entry;
    if (const auto* c = string_at(e, "content")) entry.content = *c;
    if (const auto* s = string_at(e, "status")) {
      if (*s == "completed") entry.status = PlanEntryStatus::Completed;
      if (*s == "in_progress") entry.status = PlanEntryStatus::InProgress;
    }
    if (const auto* p = string_at(e, "priority")) {
      if (*p == "high") entry.priority = PlanEntryPriority::High;
      if (*p == "low") entry.priority = PlanEntryPriority::Low;
    }
    plan.entries.push_back(std::move(entry));
  }
  return Message(std::move(plan));
}

std::optional<ToolCallIcon> icon_of(const json& obj) {
  auto it = obj.find("icon");
  return parse_tool_call_icon(it == obj.end() ? nullptr : &*it);
}

// Runs reader on the value under key and drops the field when it reports failure, so one malformed
// optional part does not cost the whole tool call.
template <class T, class F>
std::optional<T> lenient(const json& obj, std::string_view key, F reader) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  auto r = reader(*it);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Serves both tool_call and tool_call_update. A missing toolCallId does not reject the update, a
// missing title becomes "Tool" (the placeholder merge_tool_call looks for), and an absent or
// unrecognised status reads as InProgress.
std::optional<Message> convert_update_tool_call(const json& update, bool is_update) {
  ToolCall tc;
  if (const auto* id = string_at(update, "toolCallId")) tc.id = *id;
  tc.label = opt_string_at(update, "title").value_or("Tool");
  tc.status = ToolCallStatus::InProgress;
  if (const auto* s = string_at(update, "status")) {
    if (*s == "pending") tc.status = ToolCallStatus::Pending;
    if (*s == "completed") tc.status = ToolCallStatus::Completed;
    if (*s == "failed") tc.status = ToolCallStatus::Failed;
  }
  if (auto it = update.find("args"); it != update.end()) tc.args = *it;
  tc.output = opt_string_at(update, "output");
  tc.content = lenient<ToolCallContent>(update, "content", read_tool_call_content);
  tc.icon = icon_of(update);
  tc.tool_name = opt_string_at(update, "toolName");
  read_agent_fields(update, tc.agent_id, tc.agent_info);
  // Updates may carry args and output nested in the first content element. For example, content
  // [{"content":{"text":"ok"}}] without a top-level output sets output to "ok".
  if (is_update) {
    auto it = update.find("content");
    if (it != update.end() && it->is_array() && !it->empty()) {
      const json& first = (*it)[0];
      // Tests for the key rather than the value, so a top-level args wins over the nested one even
      // when it is null.
      if (!update.contains("args") && first.is_object()) {
        if (auto a = first.find("args"); a != first.end()) tc.args = *a;
      }
      if (!tc.output && first.is_object()) {
        if (auto c = first.find("content"); c != first.end() && c->is_object()) {
          if (const auto* t = string_at(*c, "text")) tc.output = *t;
        }
      }
    }
  }
  return Message(std::move(tc));
}

}  // namespace

// Splits the id at its dashes and reads it from both ends, because the task part may itself
// contain dashes. "subagent-fix-ui-2-1700" gives task_id "fix-ui", agent_index 2 and timestamp
// 1700.
AgentInfo parse_agent_info(const std::string& agent_id) {
  AgentInfo info;
  info.agent_id = agent_id;
  std::vector<std::string_view> parts;
  std::string_view rest = agent_id;
  while (true) {
    auto pos = rest.find('-');
    // The parts are views into agent_id, which therefore has to stay alive and unchanged for the
    // rest of the function.
    parts.push_back(rest.substr(0, pos));
    if (pos == std::string_view::npos) break;
    rest.remove_prefix(pos + 1);
  }
  // Four parts are the minimum: prefix, task, index and timestamp. "subagent-a-2" has three, so
  // its result carries the agent_id alone. The check also keeps parts.size() - 2 below from
  // landing on the prefix.
  if (parts.size() < 4 || parts[0] != "subagent") return info;
  std::string task;
  // Stops before the last two parts. With five parts i takes 1 and 2, and the dash lost in
  // splitting is put back between them.
  for (std::size_t i = 1; i + 2 < parts.size(); ++i) {
    if (i > 1) task += '-';
    task += parts[i];
  }
  // The literal words "undefined" and "null" count as no task, just like an empty part.
  if (!task.empty() && task != "undefined" && task != "null") info.task_id = std::move(task);
  info.agent_index = parse_unsigned<std::uint32_t>(parts[parts.size() - 2]);
  info.timestamp = parse_unsigned<std::uint64_t>(parts.back());
  return info;
}

// Takes either an object with string type and value, or a bare string. An object of another type,
// or one lacking either field, gives no icon.
std::optional<ToolCallIcon> parse_tool_call_icon(const json* icon) {
  if (icon == nullptr) return std::nullopt;
  if (icon->is_object()) {
    const auto* value = string_at(*icon, "value");
    const auto* type = string_at(*icon, "type");
    if (value == nullptr || type == nullptr) return std::nullopt;
    if (*type == "url") return ToolCallIcon{ToolCallIconKind::Url, *value};
    if (*type == "emoji") return ToolCallIcon{ToolCallIconKind::Emoji, *value};
    return std::nullopt;
  }
  if (icon->is_string()) {
    const auto& s = icon->get_ref<const std::string&>();
    // rfind with position 0 can match at the start alone, which makes it a prefix test. A bare
    // string without either prefix is taken as an emoji.
    if (s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0) {
      return ToolCallIcon{ToolCallIconKind::Url, s};
    }
    return ToolCallIcon{ToolCallIconKind::Emoji, s};
  }
  return std::nullopt;
}

// Picks the converter by the sessionUpdate string. Getting that string proves update is an object,
// which the converters rely on; an unknown kind gives nullopt.
std::optional<Message> convert_session_update(const json& update) {
  const auto* kind = string_at(update, "sessionUpdate");
  if (kind == nullptr) return std::nullopt;
  if (*kind == "plan") return convert_plan(update);
  if (*kind == "tool_call") return convert_update_tool_call(update, false);
  if (*kind == "tool_call_update") return convert_update_tool_call(update, true);
  if (*kind == "user_message_chunk" || *kind == "agent_message_chunk" ||
      *kind == "agent_thought_chunk") {
    return convert_chunk(update, *kind);
  }
  return std::nullopt;
}

// Unlike the session update path, this one refuses a call without an id, and leaves status as
// ToolCall initialises it when the field is absent or unknown.
std::optional<Message> convert_tool_call(const std::optional<std::string>& supplied_id,
                                         const json& params) {
  if (!params.is_object()) return std::nullopt;
  ToolCall tc;
  // The supplied id wins, then "id", then "toolCallId". A numeric "id" is not a string, so the
  // search moves on to "toolCallId".
  if (supplied_id) {
    tc.id = *supplied_id;
  } else if (const auto* id = string_at(params, "id")) {
    tc.id = *id;
  } else if (const auto* id2 = string_at(params, "toolCallId")) {
    tc.id = *id2;
  } else {
    return std::nullopt;
  }
  tc.label = opt_string_at(params, "title").value_or("Tool");
  if (const auto* s = string_at(params, "status")) {
    if (*s == "pending") tc.status = ToolCallStatus::Pending;
    if (*s == "in_progress") tc.status = ToolCallStatus::InProgress;
    if (*s == "completed") tc.status = ToolCallStatus::Completed;
    if (*s == "failed") tc.status = ToolCallStatus::Failed;
  }
  tc.tool_name = opt_string_at(params, "toolName");
  if (auto it = params.find("args"); it != params.end()) tc.args = *it;
  tc.output = opt_string_at(params, "output");
  tc.icon = icon_of(params);
  tc.content = lenient<ToolCallContent>(params, "content", read_tool_call_content);
  tc.locations =
      lenient<std::vector<ToolCallLocation>>(params, "locations", read_tool_call_locations);
  tc.confirmation =
      lenient<ToolCallConfirmation>(params, "confirmation", read_tool_call_confirmation);
  read_agent_fields(params, tc.agent_id, tc.agent_info);
  return Message(std::move(tc));
}

// The update wins field by field and the stored call fills the gaps, always keeping the stored id.
// Values are replaced whole: new content or args are not appended to the old. If either message is
// not a ToolCall, the update is returned as it is.
Message merge_tool_call(const Message& stored, const Message& update) {
  const auto* old_tc = std::get_if<ToolCall>(&stored);
  const auto* new_tc = std::get_if<ToolCall>(&update);
  if (old_tc == nullptr || new_tc == nullptr) return update;
  ToolCall out = *new_tc;
  out.id = old_tc->id;
  // "Tool" is what the converters put in for a missing title, so it must not overwrite a real
  // title. Changing that fallback text means changing it here too.
  if (new_tc->label == "Tool" && old_tc->label != "Tool") out.label = old_tc->label;
  auto keep = [](auto& field, const auto& old_field) {
    if (!field) field = old_field;
  };
  keep(out.icon, old_tc->icon);
  keep(out.status, old_tc->status);
  keep(out.tool_name, old_tc->tool_name);
  keep(out.content, old_tc->content);
  keep(out.locations, old_tc->locations);
  keep(out.confirmation, old_tc->confirmation);
  keep(out.args, old_tc->args);
  keep(out.output, old_tc->output);
  keep(out.agent_id, old_tc->agent_id);
  keep(out.agent_info, old_tc->agent_info);
  return Message(std::move(out));
}

// ---- debug text ----------------------------------------------------------------------------

namespace {

// Dumping through JSON adds the quotes and escapes quotes and line breaks, so a string stays on
// one line of output.
std::string dbg(const std::string& s) { return json(s).dump(); }
// A string literal passed to dbg would land here, since pointer to bool is a built-in conversion
// and beats building a std::string. Pass std::string values.
std::string dbg(bool b) { return b ? "true" : "false"; }
std::string dbg(std::uint32_t v) { return std::to_string(v); }
std::string dbg(std::uint64_t v) { return std::to_string(v); }
std::string dbg(const json& v) { return v.dump(); }
// The enum's numeric value is the index, so the names must follow the enum's order and cover all
// its values; a new enumerator needs a new name. The same holds for the other name tables below.
std::string dbg(ToolCallStatus v) {
  static constexpr std::string_view n[] = {"Pending", "InProgress", "Completed", "Failed"};
  return std::string(n[static_cast<int>(v)]);
}
std::string dbg(PlanEntryStatus v) {
  static constexpr std::string_view n[] = {"Pending", "InProgress", "Completed"};
  return std::string(n[static_cast<int>(v)]);
}
std::string dbg(PlanEntryPriority v) {
  static constexpr std::string_view n[] = {"High", "Medium", "Low"};
  return std::string(n[static_cast<int>(v)]);
}
std::string dbg(ToolCallIconKind v) { return v == ToolCallIconKind::Url ? "Url" : "Emoji"; }
std::string dbg(ToolCallContentType v) {
  return v == ToolCallContentType::Diff ? "Diff" : "Markdown";
}
std::string dbg(ToolCallConfirmationType v) {
  static constexpr std::string_view n[] = {"Edit", "Execute", "Mcp", "Fetch", "Other"};
  return std::string(n[static_cast<int>(v)]);
}
std::string dbg(const PlanEntry& v) {
  return fmt::format("PlanEntry {{ content: {}, status: {}, priority: {} }}", dbg(v.content),
                     dbg(v.status), dbg(v.priority));
}
std::string dbg(const UserMessageChunk& v) {
  return fmt::format("UserMessageChunk {{ text: {} }}", dbg(v.text));
}
std::string dbg(const ToolCallIcon& v) {
  return fmt::format("ToolCallIcon {{ kind: {}, value: {} }}", dbg(v.kind), dbg(v.value));
}
// Declared ahead of the vector and optional templates because name lookup inside those needs the
// overloads to be visible already. An overload for a new element type belongs above the templates
// as well.
std::string dbg(const AgentInfo& v);
std::string dbg(const QuestionOption& v);
// These overloads hand over to debug_string, which formats the fields itself. For AgentInfo the
// direction is reversed. Letting both sides of one type delegate to each other would recurse
// without end.
std::string dbg(const Question& v) { return debug_string(v); }
std::string dbg(const PermissionOption& v) { return debug_string(v); }
std::string dbg(const PermissionToolCall& v) { return debug_string(v); }
std::string dbg(const ToolCallContent& v) { return debug_string(v); }
std::string dbg(const ToolCallLocation& v) { return debug_string(v); }
std::string dbg(const ToolCallConfirmation& v) { return debug_string(v); }

template <class T>
std::string dbg(const std::vector<T>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += dbg(v[i]);
  }
  return s + "]";
}
// Stands after the vector template so that an optional vector can be printed, as in "Some([...])".
template <class T>
std::string dbg(const std::optional<T>& v) {
  return v ? "Some(" + dbg(*v) + ")" : std::string("None");
}
std::string dbg(const AssistantChunk& v) {
  return fmt::format("AssistantChunk {{ text: {}, thought: {} }}", dbg(v.text), dbg(v.thought));
}
std::string dbg(const AgentInfo& v) {
  return fmt::format("AgentInfo {{ agent_id: {}, agent_index: {}, task_id: {}, timestamp: {} }}",
                     dbg(v.agent_id), dbg(v.agent_index), dbg(v.task_id), dbg(v.timestamp));
}
std::string dbg(const QuestionOption& v) {
  return fmt::format("QuestionOption {{ label: {}, description: {} }}", dbg(v.label),
                     dbg(v.description));
}

}  // namespace

std::string debug_string(const AgentInfo& v) { return dbg(v); }
std::string debug_string(const Question& v) {
  return fmt::format("Question {{ question: {}, header: {}, options: {}, multi_select: {} }}",
                     dbg(v.question), dbg(v.header), dbg(v.options), dbg(v.multi_select));
}
std::string debug_string(const PermissionToolCall& v) {
  return fmt::format("PermissionToolCall {{ type: {}, title: {}, description: {} }}", dbg(v.type),
                     dbg(v.title), dbg(v.description));
}
std::string debug_string(const PermissionOption& v) {
  return fmt::format("PermissionOption {{ option_id: {}, label: {}, description: {} }}",
                     dbg(v.option_id), dbg(v.label), dbg(v.description));
}
std::string debug_string(const ToolCallContent& v) {
  return fmt::format(
      "ToolCallContent {{ kind: {}, markdown: {}, path: {}, old_text: {}, new_text: {} }}",
      dbg(v.type), dbg(v.markdown), dbg(v.path), dbg(v.old_text), dbg(v.new_text));
}
std::string debug_string(const ToolCallLocation& v) {
  return fmt::format("ToolCallLocation {{ path: {}, line_start: {}, line_end: {} }}", dbg(v.path),
                     dbg(v.line_start), dbg(v.line_end));
}
std::string debug_string(const ToolCallConfirmation& v) {
  return fmt::format(
      "ToolCallConfirmation {{ kind: {}, description: {}, command: {}, root_command: {}, "
      "server_name: {}, tool_name: {}, tool_display_name: {}, urls: {} }}",
      dbg(v.type), dbg(v.description), dbg(v.command), dbg(v.root_command), dbg(v.server_name),
      dbg(v.tool_name), dbg(v.tool_display_name), dbg(v.urls));
}

std::string debug_string(const Message& message) {
  // The final else takes the one alternative not named above it. A type newly added to Message
  // would fall in there too and fail to compile unless it has the same four fields, so give it a
  // branch of its own.
  return std::visit(
      [](const auto& m) -> std::string {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Plan>) {
          return fmt::format("Plan {{ entries: {} }}", dbg(m.entries));
        } else if constexpr (std::is_same_v<M, User>) {
          return fmt::format("User {{ chunks: {} }}", dbg(m.chunks));
        } else if constexpr (std::is_same_v<M, Assistant>) {
          return fmt::format("Assistant {{ chunk: {}, agent_id: {}, agent_info: {} }}",
                             dbg(m.chunk), dbg(m.agent_id), dbg(m.agent_info));
        } else if constexpr (std::is_same_v<M, ToolCall>) {
          return fmt::format(
              "ToolCall {{ id: {}, label: {}, icon: {}, status: {}, tool_name: {}, content: {}, "
              "locations: {}, confirmation: {}, args: {}, output: {}, agent_id: {}, "
              "agent_info: {} }}",
              dbg(m.id), dbg(m.label), dbg(m.icon), dbg(m.status), dbg(m.tool_name),
              dbg(m.content), dbg(m.locations), dbg(m.confirmation), dbg(m.args), dbg(m.output),
              dbg(m.agent_id), dbg(m.agent_info));
        } else if constexpr (std::is_same_v<M, Error>) {
          return fmt::format("Error {{ code: {}, message: {} }}", m.code, dbg(m.message));
        } else if constexpr (std::is_same_v<M, TaskFinish>) {
          return fmt::format("TaskFinish {{ stop_reason: {} }}", dbg(m.stop_reason));
        } else if constexpr (std::is_same_v<M, AskUserQuestions>) {
          return fmt::format("AskUserQuestions {{ questions: {} }}", dbg(m.questions));
        } else if constexpr (std::is_same_v<M, ExitPlanMode>) {
          return fmt::format("ExitPlanMode {{ plan: {} }}", dbg(m.plan));
        } else {
          return fmt::format(
              "PermissionRequest {{ request_id: {}, session_id: {}, tool_call: {}, options: {} }}",
              dbg(m.request_id), dbg(m.session_id), dbg(m.tool_call), dbg(m.options));
        }
      },
      message);
}

// ---- the message queue ---------------------------------------------------------------------

namespace detail {

// Jointly owned by the receiver and the sender token, so it outlives whichever end goes first.
struct MessageQueueState {
  explicit MessageQueueState(std::size_t limit) : unread_limit(limit) {}

  // Guards the items and the flags. Both wakeups are notified after it is released, so a woken
  // side does not run straight into a held lock.
  std::mutex mu;
  std::deque<Message> items;
  bool senders_gone = false;
  bool receiver_gone = false;
  bool read_once = false;  // somebody has read: the backlog limit no longer applies
  // Limits the dropped-backlog warning to one per queue.
  bool warned = false;
  // Set at construction and not changed afterwards, which lets send read it for the log without
  // the lock. 0 means no cap.
  std::size_t unread_limit;
  internals::Wakeup signal;  // a message came, or the senders are gone
  internals::Wakeup room;    // the reader has caught up (see wait_room)

  void wake() { signal.notify(); }
  void wake_sender() { room.notify(); }
  // After a message was taken (the lock held): whether the reader has just caught up.
  bool caught_up() const { return items.size() == kReaderBehindLimit / 2; }
};

// Its destructor marks the end of sending: when the last shared owner of the token goes,
// senders_gone is set and a waiting reader is woken to notice it. state must be set before that
// happens.
struct MessageSenderToken {
  std::shared_ptr<MessageQueueState> state;
  ~MessageSenderToken() {
    {
      std::lock_guard lk(state->mu);
      state->senders_gone = true;
    }
    state->wake();
  }
};

}  // namespace detail

// Never waits. False means there is no queue behind this sender or the receiver has closed; true
// means the message was queued, though an older one may have been dropped for it.
bool MessageSender::send(Message message) const {
  if (!token_) return false;
  auto& st = *token_->state;
  bool dropped_oldest = false;
  {
    std::lock_guard lk(st.mu);
    if (st.receiver_gone) return false;
    st.items.push_back(std::move(message));
    // The push comes first, so the newest message survives. With a limit of 3, the fourth unread
    // message makes the size 4 and the oldest goes, leaving 3.
    if (!st.read_once && st.unread_limit > 0 && st.items.size() > st.unread_limit) {
      st.items.pop_front();
      if (!st.warned) {
        st.warned = true;
        dropped_oldest = true;
      }
    }
  }
  // Logged after the lock is released, so that slow logging does not hold up the reader.
  if (dropped_oldest) {
    SV_LIB_WARN("Nobody reads this client's messages; keeping only the newest {}",
                st.unread_limit);
  }
  st.wake();
  return true;
}

// Closes the queue held so far before taking over the other, so its senders learn that nobody
// reads them any more. Without the self check, assigning a receiver to itself would close its own
// queue.
MessageReceiver& MessageReceiver::operator=(MessageReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

MessageReceiver::~MessageReceiver() { close(); }

// Discards unread messages and makes later sends fail. state_ is kept, so a second call, such as
// the destructor's, merely repeats the same settings.
void MessageReceiver::close() {
  if (!state_) return;
  {
    std::lock_guard lk(state_->mu);
    state_->receiver_gone = true;
    state_->items.clear();
  }
  // A producer suspended in wait_room has to wake up to see receiver_gone; no further read would
  // wake it.
  state_->wake_sender();
}

// Returns nullopt for an empty queue as well as for an ended one; recv is the call that tells them
// apart.
std::optional<Message> MessageReceiver::try_recv() {
  if (!state_) return std::nullopt;
  bool caught_up = false;
  std::optional<Message> m;
  {
    std::lock_guard lk(state_->mu);
    // Set even if the queue is empty: polling counts as reading, and from here on the backlog cap
    // no longer drops messages.
    state_->read_once = true;
    if (state_->items.empty()) return std::nullopt;
    m = std::move(state_->items.front());
    state_->items.pop_front();
    // True exactly when the size reaches half the limit. Messages leave one at a time, so a
    // draining queue cannot skip that size, and the sender is woken once on the way down instead
    // of on every read.
    caught_up = state_->caught_up();
  }
  if (caught_up) state_->wake_sender();
  return m;
}

// Lets a producer pause until the reader has caught up. It returns at once while nobody has read,
// since the cap governs that phase and waiting for a reader that may never come could last
// forever.
boost::asio::awaitable<void> MessageSender::wait_room() const {
  if (!token_) co_return;
  // Holds the state and not the token, so a suspended wait does not itself make the senders look
  // alive.
  auto state = token_->state;
  while (true) {
    {
      std::lock_guard lk(state->mu);
      if (state->receiver_gone || !state->read_once || state->items.size() < kReaderBehindLimit) co_return;
    }
    const boost::system::error_code ec = co_await state->room.wait();
    // A failed or cancelled wait throws here, whereas recv turns it into the end of the stream.
    if (ec) throw boost::system::system_error(ec);
  }
}

std::size_t MessageReceiver::queued() const {
  if (!state_) return 0;
  std::lock_guard lk(state_->mu);
  return state_->items.size();
}

// Waits for the next message; nullopt means the stream is over for this caller.
boost::asio::awaitable<std::optional<Message>> MessageReceiver::recv() {
  if (!state_) co_return std::nullopt;
  // A local owner keeps the queue alive across the suspension, even if the receiver is moved from
  // or destroyed meanwhile.
  auto state = state_;
  while (true) {
    std::optional<Message> m;
    bool caught_up = false;
    {
      std::lock_guard lk(state->mu);
      state->read_once = true;
      // Items are looked at before senders_gone, so messages queued before the last sender left
      // are still delivered.
      if (!state->items.empty()) {
        m = std::move(state->items.front());
        state->items.pop_front();
        caught_up = state->caught_up();
      } else if (state->senders_gone) {
        co_return std::nullopt;
      }
    }
    if (m) {
      if (caught_up) state->wake_sender();
      co_return m;
    }
    // A cancelled wait (the consumer stops) ends the stream for this consumer.
    const boost::system::error_code ec = co_await state->signal.wait();
    if (ec) co_return std::nullopt;
  }
}

MessageQueuePair make_message_queue(std::size_t unread_backlog_limit) {
  auto state = std::make_shared<detail::MessageQueueState>(unread_backlog_limit);
  MessageQueuePair pair;
  pair.sender.token_ = std::make_shared<detail::MessageSenderToken>();
  // The receiver gets the bare state and not the token. If it shared the token, the senders would
  // never count as gone and recv could wait forever.
  pair.sender.token_->state = state;
  pair.receiver.state_ = state;
  return pair;
}

}  // namespace acp

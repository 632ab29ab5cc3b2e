// What the client hands up to the application: `Message` values, built from the agent's
// streamed updates and requests, delivered over a single-consumer queue.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "acp/protocol.h"

namespace acp {

enum class ToolCallStatus { Pending, InProgress, Completed, Failed };
enum class PlanEntryStatus { Pending, InProgress, Completed };
enum class PlanEntryPriority { High, Medium, Low };
enum class ToolCallIconKind { Url, Emoji };

struct PlanEntry {
  std::string content;
  PlanEntryStatus status = PlanEntryStatus::Pending;
  PlanEntryPriority priority = PlanEntryPriority::Medium;
  bool operator==(const PlanEntry&) const = default;
};

struct UserMessageChunk {
  std::string text;
  bool operator==(const UserMessageChunk&) const = default;
};

// Exactly one of the two is set: `text` for answer text, `thought` for reasoning.
struct AssistantChunk {
  std::optional<std::string> text;
  std::optional<std::string> thought;
  bool operator==(const AssistantChunk&) const = default;
};

struct ToolCallIcon {
  ToolCallIconKind kind = ToolCallIconKind::Emoji;
  std::string value;
  bool operator==(const ToolCallIcon&) const = default;
};

// A sub-agent identity: "subagent-<task>-<index>-<timestamp>", the task possibly holding "-".
struct AgentInfo {
  std::string agent_id;
  std::optional<std::uint32_t> agent_index;
  std::optional<std::string> task_id;
  std::optional<std::uint64_t> timestamp;
  bool operator==(const AgentInfo&) const = default;
};

// ---- the message variants ------------------------------------------------------------------

struct Plan {
  std::vector<PlanEntry> entries;
};

struct User {
  std::vector<UserMessageChunk> chunks;
};

struct Assistant {
  AssistantChunk chunk;
  std::optional<std::string> agent_id;
  std::optional<AgentInfo> agent_info;
};

struct ToolCall {
  std::string id;
  std::string label = "Tool";
  std::optional<ToolCallIcon> icon;
  std::optional<ToolCallStatus> status;
  std::optional<std::string> tool_name;
  std::optional<ToolCallContent> content;
  std::optional<std::vector<ToolCallLocation>> locations;
  std::optional<ToolCallConfirmation> confirmation;
  std::optional<nlohmann::json> args;
  std::optional<std::string> output;
  std::optional<std::string> agent_id;
  std::optional<AgentInfo> agent_info;
};

struct Error {
  std::int32_t code = 0;
  std::string message;
};

struct TaskFinish {
  std::optional<std::string> stop_reason;
};

struct AskUserQuestions {
  std::vector<Question> questions;
};

struct ExitPlanMode {
  std::string plan;
};

struct PermissionRequest {
  nlohmann::json request_id;  // echoed by the answer; its compact text is the answer's key
  std::optional<std::string> session_id;
  PermissionToolCall tool_call;
  std::vector<PermissionOption> options;
};

using Message = std::variant<Plan, User, Assistant, ToolCall, Error, TaskFinish, AskUserQuestions,
                             ExitPlanMode, PermissionRequest>;

// ---- conversions ---------------------------------------------------------------------------

// The "update" object of a "session/update" notification; none when it yields no message.
std::optional<Message> convert_session_update(const nlohmann::json& update);
// "pushToolCall" / "updateToolCall" params; `supplied_id` takes precedence over the params' ids.
std::optional<Message> convert_tool_call(const std::optional<std::string>& supplied_id,
                                         const nlohmann::json& params);
// The stored state of a tool call merged with a newer message of the same call.
Message merge_tool_call(const Message& stored, const Message& update);
AgentInfo parse_agent_info(const std::string& agent_id);
// `icon` is null when the key is missing.
std::optional<ToolCallIcon> parse_tool_call_icon(const nlohmann::json* icon);

// Debug text of messages and their records for log lines:
// ToolCall { id: "x", label: "Tool", icon: None, status: Some(InProgress), ... }
std::string debug_string(const Message& message);
std::string debug_string(const Question& v);
std::string debug_string(const PermissionToolCall& v);
std::string debug_string(const PermissionOption& v);
std::string debug_string(const ToolCallContent& v);
std::string debug_string(const ToolCallLocation& v);
std::string debug_string(const ToolCallConfirmation& v);
std::string debug_string(const AgentInfo& v);

// ---- the message queue ---------------------------------------------------------------------
//
// Unbounded, single consumer: sending never waits. While nobody has read from the queue yet
// (a client whose receiver the application never takes), only the newest
// `kUnreadBacklogLimit` messages are kept, so an unattended client does not grow without
// bound. Once the receiving end is dropped, messages are discarded.

inline constexpr std::size_t kUnreadBacklogLimit = 4096;
// How far a reader may fall behind before the client stops taking frames from the agent for a
// while (MessageSender::wait_room): a fast agent and a slow reader then meet at the socket
// instead of in a backlog that grows with the stream.
inline constexpr std::size_t kReaderBehindLimit = 1024;

namespace detail {
struct MessageQueueState;
struct MessageSenderToken;
}  // namespace detail

struct MessageQueuePair;
MessageQueuePair make_message_queue(std::size_t unread_backlog_limit);

class MessageSender {
 public:
  MessageSender() = default;
  // Answers false when the message was discarded (receiver gone or no queue).
  bool send(Message message) const;
  bool valid() const { return token_ != nullptr; }
  // Waits while a reader is `kReaderBehindLimit` messages or more behind, until it has read half
  // of them. Returns at once while nobody has read yet (the unread backlog limit holds then) and
  // once the receiving end is gone.
  boost::asio::awaitable<void> wait_room() const;

 private:
  friend struct MessageQueuePair;
  friend MessageQueuePair make_message_queue(std::size_t unread_backlog_limit);
  std::shared_ptr<detail::MessageSenderToken> token_;
};

class MessageReceiver {
 public:
  MessageReceiver() = default;
  MessageReceiver(MessageReceiver&&) noexcept = default;
  MessageReceiver& operator=(MessageReceiver&&) noexcept;
  MessageReceiver(const MessageReceiver&) = delete;
  MessageReceiver& operator=(const MessageReceiver&) = delete;
  ~MessageReceiver();

  // The next message; none once every sending end is gone and the queue is drained.
  boost::asio::awaitable<std::optional<Message>> recv();
  // The next message if one is waiting.
  std::optional<Message> try_recv();
  std::size_t queued() const;
  bool valid() const { return state_ != nullptr; }

 private:
  friend MessageQueuePair make_message_queue(std::size_t unread_backlog_limit);
  void close();
  std::shared_ptr<detail::MessageQueueState> state_;
};

struct MessageQueuePair {
  MessageSender sender;
  MessageReceiver receiver;
};

MessageQueuePair make_message_queue(std::size_t unread_backlog_limit);
inline MessageQueuePair make_message_queue() { return make_message_queue(kUnreadBacklogLimit); }

}  // namespace acp

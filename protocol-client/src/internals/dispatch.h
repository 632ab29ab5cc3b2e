// The message handler task: takes the agent's frames one by one, answers what the client
// answers itself, keeps permission and question requests pending, serves file access and hands
// everything else to the application as `Message` values.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internals/file_handler.h"
#include "internals/pending.h"
#include "acp/message.h"
#include "acp/protocol.h"

namespace acp::internals {

// One item of the handler's frame subscription.
struct FrameItem {
  enum class Kind {
    Text,          // a frame's text
    Lagged,        // `missed` frames were lost because the subscriber fell behind
    Closed,        // the frame queue closed: the task ends quietly
    Disconnected,  // the connection ended: the application gets one Error with `text`, then the
                   // task ends
  };
  Kind kind = Kind::Text;
  std::string text;
  std::uint64_t missed = 0;
};
// Waits for the next item of the subscription.
using FrameSource = std::function<boost::asio::awaitable<FrameItem>()>;

namespace event {
struct Response {
  nlohmann::json id;
  nlohmann::json result;
};
struct ErrorReport {
  std::int32_t code = 0;
  std::string message;
  std::optional<nlohmann::json> id;  // the id of an error reply, to tell awaited requests apart
  bool from_reply = false;
};
struct SessionUpdate {
  ACPSessionUpdateParams params;
};
struct NotifyTaskFinish {
  std::optional<nlohmann::json> request_id;
  std::optional<std::string> stop_reason;
};
struct RequestPermission {
  nlohmann::json id;
  nlohmann::json params;
};
struct UserQuestions {
  nlohmann::json id;
  nlohmann::json params;
};
struct PlanExit {
  nlohmann::json id;
  nlohmann::json params;
};
struct PushToolCall {
  nlohmann::json params;
  std::string tool_id;
};
struct UpdateToolCall {
  nlohmann::json params;
};
struct Unknown {
  std::string method;
  nlohmann::json params;
};
struct ReadTextFile {
  nlohmann::json id;
  std::string path;
  std::optional<std::uint64_t> line;
  std::optional<std::uint64_t> limit;
};
struct WriteTextFile {
  nlohmann::json id;
  std::string path;
  std::string content;
};
}  // namespace event

using ProtocolEvent =
    std::variant<event::Response, event::ErrorReport, event::SessionUpdate, event::NotifyTaskFinish,
                 event::RequestPermission, event::UserQuestions, event::PlanExit,
                 event::PushToolCall, event::UpdateToolCall, event::Unknown, event::ReadTextFile,
                 event::WriteTextFile>;

// What one frame gives: the answers to write at once (in order) and the event, if any.
struct ClassifiedFrame {
  std::vector<nlohmann::json> answers;
  std::optional<ProtocolEvent> event;
};
ClassifiedFrame classify_frame(std::string_view text);

// Everything the handler task holds.
struct MessageHandlerState {
  FrameWriter write;
  MessageSender message_sender;
  SharedTables tables;
  std::optional<FileHandler> file_handler;
  std::optional<std::string> session_id;
  // Executor of the blocking pool for file work (set by the client).
  boost::asio::any_io_executor blocking;
};

// Takes the next event; none once the subscription has closed or the connection ended.
boost::asio::awaitable<std::optional<ProtocolEvent>> handle_incoming_message(
    const FrameSource& frames, MessageHandlerState& state);

// The body of the message handler task. Never throws; returns when the frame queue closes or
// the connection ends, or when the task is cancelled.
boost::asio::awaitable<void> run_client_loop(FrameSource frames, MessageHandlerState state);
inline boost::asio::awaitable<void> run_message_handler(FrameSource frames,
                                                        MessageHandlerState state) {
  return run_client_loop(std::move(frames), std::move(state));
}

class FrameSubscription;
// Adapts a transport subscription. When the subscription ends, `disconnect_reason` (if given)
// tells whether the connection broke: its text becomes the application's one Error message;
// std::nullopt (a deliberate close) ends the task quietly.
FrameSource frame_source(std::shared_ptr<FrameSubscription> subscription,
                         std::function<std::optional<std::string>()> disconnect_reason = {});

// Handling of one event (the loop's body; tests drive it directly).
boost::asio::awaitable<void> handle_event(ProtocolEvent ev, MessageHandlerState& state);

}  // namespace acp::internals

// The agent protocol client: one object per connection to one agent endpoint.
//
// Operations are coroutines on the caller's executor; the client runs two tasks of its own
// while connected (the transport's receive task and the message handler). The caller
// serialises the operations of one client (the application holds an asynchronous lock).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/error.h"
#include "acp/message.h"
#include "acp/options.h"
#include "acp/protocol.h"

namespace acp {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// ---- prompt attachments --------------------------------------------------------------------

struct MessageAttachment {
  enum class Kind { Path, Image, Audio, Selection };
  Kind kind = Kind::Path;
  std::string path;       // Path: the file; Selection: the file the text belongs to
  std::string data;       // Image/Audio: encoded data
  std::string mime_type;  // Image/Audio
  std::string text;       // Selection: the selected text
  std::uint32_t line = 0; // Selection: the cursor line

  static MessageAttachment file(std::string path) {
    MessageAttachment a;
    a.kind = Kind::Path;
    a.path = std::move(path);
    return a;
  }
  static MessageAttachment image(std::string data, std::string mime_type) {
    MessageAttachment a;
    a.kind = Kind::Image;
    a.data = std::move(data);
    a.mime_type = std::move(mime_type);
    return a;
  }
  static MessageAttachment audio(std::string data, std::string mime_type) {
    MessageAttachment a;
    a.kind = Kind::Audio;
    a.data = std::move(data);
    a.mime_type = std::move(mime_type);
    return a;
  }
  static MessageAttachment selection(std::string text, std::string path, std::uint32_t line) {
    MessageAttachment a;
    a.kind = Kind::Selection;
    a.text = std::move(text);
    a.path = std::move(path);
    a.line = line;
    return a;
  }
};

// Answers of a mode or model change.
struct ACPSetModeResult {
  bool success = false;
  std::string current_mode_id;
};
struct ACPSetModelResult {
  bool success = false;
  std::string current_model_id;
};

// ---- the client ----------------------------------------------------------------------------

class VelkaClient {
 public:
  explicit VelkaClient(VelkaOptions options);
  ~VelkaClient();
  VelkaClient(const VelkaClient&) = delete;
  VelkaClient& operator=(const VelkaClient&) = delete;

  const VelkaOptions& options() const;

  // The receiving end of the message queue; a second call fails with
  // Validation "message receiver already taken".
  VResult<MessageReceiver> take_message_receiver();

  // connect_new, create_or_load_session, start_message_handler. On a connected client it
  // does nothing and succeeds.
  awaitable<VResult<void>> connect();
  // Opens the WebSocket (starting the agent first when asked to), waits for "//ready" and
  // sends "initialize".
  awaitable<VResult<void>> connect_new();
  // "session/load" of the session_id option (falling back to "session/new" when the agent
  // does not know the method) or "session/new".
  awaitable<VResult<void>> create_or_load_session();
  // "session/new" with the caller's params; the client's session becomes the new one.
  awaitable<VResult<ACPCreateSessionResult>> create_session(nlohmann::json params);
  // Starts the task that turns incoming frames into messages.
  awaitable<VResult<void>> start_message_handler();

  // "session/prompt" with the text and the attachments' blocks; returns once written.
  awaitable<VResult<void>> send_message(std::string text,
                                        std::vector<MessageAttachment> attachments = {});
  // "session/cancel"; returns once written. When the agent refuses the request as an unknown
  // method, the client sends it again as a notification; a failed cancel never reaches the
  // message queue as an error.
  awaitable<VResult<void>> interrupt();
  // Answers every permission request of this client's session still pending with the cancelled
  // outcome ({"outcome": {"outcome": "cancelled"}}), so the agent can end a cancelled turn
  // instead of waiting for the user. Call it after interrupt(): the answers go out only once
  // the cancel has settled (the agent answered it and, for an agent that takes cancel only as
  // a notification, that form has been sent), or a short while after it was sent when the
  // agent does not answer it. Answers how many it answered.
  awaitable<VResult<std::size_t>> cancel_pending_permissions();
  // Key "mode" or "model"; waits for the agent's answer.
  awaitable<VResult<void>> set_config(std::string key, nlohmann::json value);
  awaitable<VResult<void>> set_mode(std::string mode_id) { return set_config("mode", std::move(mode_id)); }
  awaitable<VResult<void>> set_model(std::string model_id) { return set_config("model", std::move(model_id)); }
  // Values cached at session set-up: "mode", "modes", "model", "models", "commands", "agents",
  // "skills", "mcpServers". No network traffic.
  VResult<nlohmann::json> get_config(std::string_view key) const;

  // Replies to the agent's pending permission and question requests.
  awaitable<VResult<void>> respond_to_permission(std::string request_id, std::string option_id);
  awaitable<VResult<void>> respond_to_ask_user_questions(
      std::map<std::string, nlohmann::json> answers);
  // The options of a pending permission request (key: the compact JSON text of its id); none
  // when no such request waits or it has passed its time-out.
  awaitable<std::optional<std::vector<PermissionOption>>> pending_permission(std::string request_id);
  // Answers a pending permission request with {"outcome": {"outcome": "cancelled"}}.
  awaitable<VResult<void>> respond_to_permission_cancelled(std::string request_id);

  // A request whose reply is awaited (e.g. "authenticate"); answers the reply's "result".
  awaitable<VResult<nlohmann::json>> request(std::string method, nlohmann::json params);

  // Ends the connection; stops an agent program this client started. Never fails.
  awaitable<VResult<void>> disconnect();

  // True from a successful connect_new until disconnect or until the connection is lost.
  bool is_connected() const;
  std::optional<std::string> session_id() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// A client that is not connected. Applies the options' log level to the library's log lines.
std::unique_ptr<VelkaClient> new_client(VelkaOptions options);

// Media type and kind of an attachment path by its extension: "image/png" etc.
struct AttachmentMedia {
  enum class Kind { Image, Audio, ResourceLink } kind = Kind::ResourceLink;
  std::string mime_type;
};
AttachmentMedia media_for_path(const std::string& path);

}  // namespace acp

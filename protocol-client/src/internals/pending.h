// State the message handler task shares with the client's reply operations: the agent's
// requests that wait for the user, the tool call cache, and the turn tracker.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "acp/error.h"
#include "sorvanti/async_mutex.h"
#include "acp/message.h"
#include "acp/protocol.h"

namespace acp::internals {

// A mutex for coroutines: waiting for it suspends the task, never the thread.
using AsyncMutex = sv::AsyncMutex;

// A value behind its own asynchronous mutex.
template <class T>
struct Guarded {
  AsyncMutex mutex;
  T value{};
};

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kMaxPendingPermissions = 10;
inline constexpr std::chrono::seconds kPermissionTimeout{300};
inline constexpr std::chrono::seconds kCancelSettleLimit{2};

struct PendingPermission {
  nlohmann::json request_id;
  std::optional<std::string> session_id;
  PermissionToolCall tool_call;
  std::vector<PermissionOption> options;
  Clock::time_point created;
  Clock::duration timeout = kPermissionTimeout;
};

struct PendingQuestions {
  nlohmann::json request_id;
  std::vector<Question> questions;
};

// Keeps one turn from ending twice. A turn ends with the agent's "notifyTaskFinish", the stop
// reason in the reply to its "session/prompt", or both, in either order; only the first of them
// ends the turn, and a late one never ends the next turn.
//
// The client calls `begin_prompt` with the request id just before it writes "session/prompt",
// and `await_reply`/`reply_done` around the waits of its other requests, so that an error reply
// to a request somebody awaits is not also reported as a turn error. Without `begin_prompt`
// calls the tracker still pairs each reply with at most one notification.
class TurnTracker {
 public:
  void begin_prompt(const nlohmann::json& id);
  void await_reply(const nlohmann::json& id);
  void reply_done(const nlohmann::json& id);

  // Whether the message handler sends TaskFinish for this event.
  bool finish_by_reply(const nlohmann::json& id);
  bool finish_by_notify(const std::optional<nlohmann::json>& request_id);
  // Whether an error reply with this id goes to the application (false: a waiter reads it).
  // An error reply to the running prompt ends the turn.
  bool report_error_reply(const std::optional<nlohmann::json>& id);
  bool turn_open() const;

  // A "session/cancel" request about to be written with these params. The reply to it is the
  // client's own business: an error reply never reaches the application.
  void cancel_sent(const nlohmann::json& id, nlohmann::json params);
  // The params of the cancel request this reply answers (a second reply to it is no longer
  // the client's own), or none when the reply answers something else. The cancel has not
  // settled yet: the handler calls cancel_settled once it has done what the reply asks for
  // (for a refusal, sent the cancel again as a notification).
  std::optional<nlohmann::json> cancel_answered(const std::optional<nlohmann::json>& id);
  void cancel_settled(const std::optional<nlohmann::json>& id);
  // While a cancel sent less than `limit` ago has not settled: the moment the latest of them
  // stops being waited for (its sending plus `limit`). None when nothing is to be waited for.
  std::optional<Clock::time_point> cancels_unsettled_until(Clock::duration limit) const;

 private:
  mutable std::mutex mu_;  // never held across a suspension point
  std::optional<std::string> prompt_key_;
  std::optional<std::string> previous_prompt_key_;
  bool open_ = false;
  bool reply_seen_ = false;
  bool notify_seen_ = false;
  bool late_notify_expected_ = false;  // the previous turn ended by its reply alone
  // Untracked mode (no begin_prompt yet): counts finishes not yet paired.
  int unpaired_replies_ = 0;
  int unpaired_notifies_ = 0;
  std::multiset<std::string> awaited_;
  // Cancel requests not settled yet, oldest first (an agent that never answers them leaves
  // at most kMaxCancels behind).
  struct SentCancel {
    std::string key;
    nlohmann::json params;
    Clock::time_point sent;
    bool answered = false;
  };
  static constexpr std::size_t kMaxCancels = 32;
  std::vector<SentCancel> cancels_;
};

// The client's four shared tables and the turn tracker. Created empty with the client and kept
// across reconnections.
struct PendingTables {
  Guarded<std::map<std::string, PendingPermission>> permissions;
  Guarded<std::optional<PendingQuestions>> questions;
  Guarded<std::optional<nlohmann::json>> plan_exit;
  Guarded<std::map<std::string, ToolCall>> tool_calls;
  TurnTracker turn;

  // Limits of pending permission requests; tests shorten the expiry.
  std::size_t max_pending_permissions = kMaxPendingPermissions;
  Clock::duration permission_timeout = kPermissionTimeout;
  // How long answers that must follow a cancel (the cancelled permission answers) wait for
  // it to settle, at most: an agent that never answers the cancel request still gets them.
  Clock::duration cancel_settle_limit = kCancelSettleLimit;
  // Clock of the expiry test; tests move it forward.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

using SharedTables = std::shared_ptr<PendingTables>;
inline SharedTables make_pending_tables() { return std::make_shared<PendingTables>(); }

// Writes one JSON-RPC message to the agent as one text frame (the transport's send).
using FrameWriter = std::function<boost::asio::awaitable<VResult<void>>(const nlohmann::json&)>;

// ---- replies to pending requests (the client checks that it is connected first) -------------

// Removes the entry under `request_key` (the compact JSON text of the request id) and answers it
// with {"outcome": {"optionId", "outcome": "selected"}}. No entry: Validation
// "No pending permission request". The entry stays removed when the write fails.
boost::asio::awaitable<VResult<void>> respond_to_permission(PendingTables& tables,
                                                            const FrameWriter& write,
                                                            std::string request_key,
                                                            std::string option_id);

// Removes the entry and answers it with {"outcome": {"outcome": "cancelled"}}.
boost::asio::awaitable<VResult<void>> respond_to_permission_cancelled(PendingTables& tables,
                                                                      const FrameWriter& write,
                                                                      std::string request_key);

// The options of the pending entry, none when there is no entry or it has passed its time-out.
boost::asio::awaitable<std::optional<std::vector<PermissionOption>>> pending_permission_options(
    PendingTables& tables, std::string request_key);

// Checks the answers (header -> string, or array of strings for a multiple-choice question)
// against the pending questions and answers {"answers": map}. A refused answer leaves the
// request pending so the user can answer again. Nothing pending: Validation
// "No pending ask_user_questions".
boost::asio::awaitable<VResult<void>> respond_to_ask_user_questions(
    PendingTables& tables, const FrameWriter& write, std::map<std::string, nlohmann::json> answers);

// Answers every pending permission request of the session `session_id` with the cancelled
// outcome {"outcome": {"outcome": "cancelled"}} and forgets it; with `include_unnamed`, also
// those that name no session. Answers how many were answered. A failed write ends the sweep
// with its error (the requests already taken stay removed).
// A cancel still in flight goes first: the sweep waits until every cancel request sent has
// settled (its reply came in and, when the agent refused it, the notification form went out),
// at most `cancel_settle_limit` after it was sent. An agent that takes cancel only as a
// notification would otherwise read a cancelled answer that arrives before it as a refusal,
// and run its turn on.
boost::asio::awaitable<VResult<std::size_t>> cancel_pending_permissions(PendingTables& tables,
                                                                        const FrameWriter& write,
                                                                        std::string session_id,
                                                                        bool include_unnamed);

// Synchronous check used by respond_to_ask_user_questions.
std::optional<std::string> validate_answers(const std::vector<Question>& questions,
                                            const std::map<std::string, nlohmann::json>& answers);

}  // namespace acp::internals

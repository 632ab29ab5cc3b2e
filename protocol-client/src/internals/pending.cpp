/*
 * Keeps track of which prompt turn is open and answers the permission and question requests the
 * peer is waiting on. A turn can end by its reply or by a notification, in either order;
 * TurnTracker pairs the two so the end is reported once. The responders lock a table, build the
 * reply frame from the stored request, remove the entry and then write. Cancelling permissions
 * first waits, within a time limit, for cancels recorded in the tracker to settle.
 */
#include "internals/pending.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace acp::internals {

using nlohmann::json;

namespace {
constexpr std::string_view kNoPendingPermission = "No pending permission request";
constexpr std::string_view kNoPendingQuestions = "No pending ask_user_questions";
}  // namespace

// ---- TurnTracker ---------------------------------------------------------------------------

void TurnTracker::begin_prompt(const json& id) {
  // This must read the flags of the finished turn before they are reset below. If prompt 1 ended
  // by its reply without a notification, one late notification is now expected during prompt 2.
  std::lock_guard lk(mu_);
  // A turn that ended by its reply alone may still see its notification arrive late.
  late_notify_expected_ = prompt_key_ && reply_seen_ && !notify_seen_;
  // Just one earlier prompt is remembered, and it has to be saved before the current key is
  // overwritten.
  previous_prompt_key_ = prompt_key_;
  prompt_key_ = id_key(id);
  open_ = true;
  reply_seen_ = false;
  notify_seen_ = false;
}

void TurnTracker::await_reply(const json& id) {
  // Marks an id whose reply somebody waits for, so that report_error_reply leaves its error to
  // that waiter. reply_done takes the mark away again.
  std::lock_guard lk(mu_);
  awaited_.insert(id_key(id));
}

void TurnTracker::reply_done(const json& id) {
  std::lock_guard lk(mu_);
  auto it = awaited_.find(id_key(id));
  // Erases through the iterator, so one entry goes per call; an unknown id is ignored.
  if (it != awaited_.end()) awaited_.erase(it);
}

// True means this reply ends the turn and the caller should report it; false means the end was
// already reported or belongs to an earlier prompt.
bool TurnTracker::finish_by_reply(const json& id) {
  std::lock_guard lk(mu_);
  if (!prompt_key_) {
    // Untracked: every reply ends a turn unless a notification already ended it.
    if (unpaired_notifies_ > 0) {
      --unpaired_notifies_;
      return false;
    }
    ++unpaired_replies_;
    return true;
  }
  if (id_key(id) != *prompt_key_) return false;  // an earlier prompt's reply: its turn is over
  // Recorded even if a notification has already closed the turn, because begin_prompt reads it to
  // decide whether one is still due.
  reply_seen_ = true;
  if (!open_) return false;
  open_ = false;
  return true;
}

// The counterpart of finish_by_reply. A notification that belongs to the previous turn is
// swallowed here, so it cannot end the prompt now running.
bool TurnTracker::finish_by_notify(const std::optional<json>& request_id) {
  std::lock_guard lk(mu_);
  if (!prompt_key_) {
    if (unpaired_replies_ > 0) {
      --unpaired_replies_;
      return false;
    }
    ++unpaired_notifies_;
    return true;
  }
  if (request_id && !request_id->is_null()) {
    std::string key = id_key(*request_id);
    // The last test covers an id used for two prompts in a row: the notification then counts for
    // the current one.
    if (previous_prompt_key_ && key == *previous_prompt_key_ && key != *prompt_key_) {
      late_notify_expected_ = false;
      return false;
    }
  } else if (late_notify_expected_ && !notify_seen_) {
    // The previous turn's notification, arriving after the next prompt went out.
    late_notify_expected_ = false;
    return false;
  }
  // A repeated notification changes nothing. The flag is set before the open_ test so that one
  // arriving after the reply is still noted, and begin_prompt will not expect it later.
  if (notify_seen_) return false;
  notify_seen_ = true;
  if (!open_) return false;
  open_ = false;
  return true;
}

// True tells the caller to report the error itself. An error without an id belongs to no waiter
// and is always reported. One for the current prompt also closes the turn, so a notification that
// follows does not end it again.
bool TurnTracker::report_error_reply(const std::optional<json>& id) {
  std::lock_guard lk(mu_);
  if (!id || id->is_null()) return true;
  std::string key = id_key(*id);
  if (awaited_.count(key) > 0) return false;
  if (prompt_key_ && key == *prompt_key_) {
    reply_seen_ = true;
    open_ = false;
  }
  return true;
}

bool TurnTracker::turn_open() const {
  std::lock_guard lk(mu_);
  return open_;
}

void TurnTracker::cancel_sent(const json& id, json params) {
  std::lock_guard lk(mu_);
  // Bounds the list by dropping the oldest cancel, which then can no longer be matched to its
  // answer.
  if (cancels_.size() >= kMaxCancels) cancels_.erase(cancels_.begin());
  cancels_.push_back(SentCancel{id_key(id), std::move(params), Clock::now()});
}

// Hands out the stored params once per sent cancel. The entry stays, marked answered, until
// cancel_settled removes it, so cancels_unsettled_until still counts it while the answer is being
// handled.
std::optional<json> TurnTracker::cancel_answered(const std::optional<json>& id) {
  if (!id || id->is_null()) return std::nullopt;
  std::string key = id_key(*id);
  std::lock_guard lk(mu_);
  for (auto& c : cancels_) {
    if (c.key == key && !c.answered) {
      c.answered = true;
      return std::move(c.params);
    }
  }
  return std::nullopt;
}

void TurnTracker::cancel_settled(const std::optional<json>& id) {
  if (!id || id->is_null()) return;
  std::string key = id_key(*id);
  std::lock_guard lk(mu_);
  auto it = std::find_if(cancels_.begin(), cancels_.end(),
                         [&](const SentCancel& c) { return c.key == key && c.answered; });
  if (it != cancels_.end()) cancels_.erase(it);
}

// Gives the latest moment at which a recorded cancel stops counting, or nullopt if none does. With
// a limit of 2 s and cancels sent 3 s and 1 s ago, the first has lapsed and the result is 1 s from
// now.
std::optional<Clock::time_point> TurnTracker::cancels_unsettled_until(Clock::duration limit) const {
  const auto now = Clock::now();
  std::optional<Clock::time_point> until;
  std::lock_guard lk(mu_);
  for (const auto& c : cancels_) {
    auto end = c.sent + limit;
    if (end > now && (!until || end > *until)) until = end;
  }
  return until;
}

// ---- replies -------------------------------------------------------------------------------
// (Frames and errors are built outside the coroutines: g++ 12 miscompiles string literals in
// braced initialisers inside coroutine bodies.)

namespace {

json permission_reply(const json& request_id, std::string option_id) {
  json outcome = json::object();
  outcome["optionId"] = std::move(option_id);
  outcome["outcome"] = "selected";
  json result = json::object();
  result["outcome"] = std::move(outcome);
  // The request id goes back as the JSON value that was stored, so a number stays a number and a
  // string stays a string.
  return serialize_result_response(request_id, std::move(result));
}

json cancelled_permission_reply(const json& request_id) {
  json outcome = json::object();
  outcome["outcome"] = "cancelled";
  json result = json::object();
  result["outcome"] = std::move(outcome);
  return serialize_result_response(request_id, std::move(result));
}

json answers_reply(const json& request_id, std::map<std::string, json> answers) {
  json map = json::object();
  for (auto& [header, value] : answers) map[header] = std::move(value);
  json result = json::object();
  result["answers"] = std::move(map);
  return serialize_result_response(request_id, std::move(result));
}

VelkaError validation_error(std::string text) { return VelkaError::validation(std::move(text)); }

// Polls the turn tracker (a cancel settles on the handler's strand, which may be another
// thread; a short poll needs no waking across executors) until no cancel is in flight.
constexpr std::chrono::milliseconds kCancelPoll{5};

// Ends when the tracker has no cancel in flight or their limits have passed, so an unanswered
// cancel cannot block it for good.
boost::asio::awaitable<void> wait_for_cancels(PendingTables& tables) {
  std::optional<boost::asio::steady_timer> step;
  for (;;) {
    auto until = tables.turn.cancels_unsettled_until(tables.cancel_settle_limit);
    if (!until) co_return;
    if (!step) step.emplace(co_await boost::asio::this_coro::executor);
    // Sleeps for the poll step or until the deadline, whichever is nearer: 5 ms if the deadline is
    // 40 ms away, 3 ms if it is 3 ms away.
    step->expires_at(std::min(*until, Clock::now() + kCancelPoll));
    boost::system::error_code ec;
    co_await step->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;  // the waiting task was cancelled: answer at once
  }
}

}  // namespace

// tables and write are references and must outlive the coroutine; the strings are taken by value
// so they survive its suspensions.
boost::asio::awaitable<VResult<void>> respond_to_permission(PendingTables& tables,
                                                            const FrameWriter& write,
                                                            std::string request_key,
                                                            std::string option_id) {
  auto guard = co_await tables.permissions.mutex.lock();
  auto& map = tables.permissions.value;
  auto it = map.find(request_key);
  if (it == map.end()) co_return sv::err(validation_error(std::string(kNoPendingPermission)));
  // The frame is built before the erase because request_id lives in the entry. Erasing before the
  // write means a second answer for the same key gets the validation error, even if the first
  // write failed.
  json frame = permission_reply(it->second.request_id, std::move(option_id));
  map.erase(it);
  co_return co_await write(frame);
}

boost::asio::awaitable<VResult<std::size_t>> cancel_pending_permissions(PendingTables& tables,
                                                                        const FrameWriter& write,
                                                                        std::string session_id,
                                                                        bool include_unnamed) {
  // Waits before taking the lock, so other responders can go on answering, and requests are
  // collected from the table as it stands after the wait.
  co_await wait_for_cancels(tables);
  auto guard = co_await tables.permissions.mutex.lock();
  auto& map = tables.permissions.value;
  std::vector<json> frames;
  for (auto it = map.begin(); it != map.end();) {
    const auto& named = it->second.session_id;
    // A request that names a session must match session_id; one that names none is included only
    // on include_unnamed.
    if (named ? *named == session_id : include_unnamed) {
      frames.push_back(cancelled_permission_reply(it->second.request_id));
      it = map.erase(it);
    } else {
      ++it;
    }
  }
  std::size_t answered = 0;
  for (const auto& frame : frames) {
    auto written = co_await write(frame);
    // The first failed write ends the loop and its error is returned in place of the count.
    if (!written) co_return sv::err(std::move(written).error());
    ++answered;
  }
  co_return answered;
}

boost::asio::awaitable<VResult<void>> respond_to_permission_cancelled(PendingTables& tables,
                                                                      const FrameWriter& write,
                                                                      std::string request_key) {
  auto guard = co_await tables.permissions.mutex.lock();
  auto& map = tables.permissions.value;
  auto it = map.find(request_key);
  if (it == map.end()) co_return sv::err(validation_error(std::string(kNoPendingPermission)));
  json frame = cancelled_permission_reply(it->second.request_id);
  map.erase(it);
  co_return co_await write(frame);
}

// Gives a copy of the options, or nullopt for an unknown or expired request. Looking does not
// remove an expired entry.
boost::asio::awaitable<std::optional<std::vector<PermissionOption>>> pending_permission_options(
    PendingTables& tables, std::string request_key) {
  auto guard = co_await tables.permissions.mutex.lock();
  auto& map = tables.permissions.value;
  auto it = map.find(request_key);
  if (it == map.end()) co_return std::nullopt;
  const auto now = tables.now();
  // A creation time later than now counts as age zero. An age equal to the timeout is still valid:
  // with a timeout of 5 s, the options are available at 5 s and gone just after.
  auto age = now >= it->second.created ? now - it->second.created : Clock::duration::zero();
  if (age > it->second.timeout) co_return std::nullopt;
  co_return it->second.options;
}

// Returns the first problem in question order, or nullopt if every question has an answer of the
// right kind. Answers are looked up by header, and an empty array satisfies a multi-select
// question.
std::optional<std::string> validate_answers(const std::vector<Question>& questions,
                                            const std::map<std::string, json>& answers) {
  for (const auto& q : questions) {
    auto it = answers.find(q.header);
    if (it == answers.end()) return fmt::format("Missing answer for question: {}", q.header);
    const json& a = it->second;
    if (q.multi_select) {
      if (!a.is_array()) return fmt::format("Question '{}' requires array answer", q.header);
      for (const auto& e : a) {
        if (!e.is_string()) {
          return fmt::format("Question '{}' requires string elements in array", q.header);
        }
      }
    } else if (!a.is_string()) {
      return fmt::format("Question '{}' requires string answer", q.header);
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<VResult<void>> respond_to_ask_user_questions(
    PendingTables& tables, const FrameWriter& write, std::map<std::string, json> answers) {
  auto guard = co_await tables.questions.mutex.lock();
  // There is a single slot, so at most one set of questions is pending at a time.
  auto& slot = tables.questions.value;
  if (!slot) co_return sv::err(validation_error(std::string(kNoPendingQuestions)));
  // A refused answer leaves the request pending, so the user can answer again.
  if (auto problem = validate_answers(slot->questions, answers)) {
    co_return sv::err(validation_error(std::move(*problem)));
  }
  // Needs request_id from the slot, so it comes before the reset. Once reset, another answer is
  // refused whether or not the write succeeds.
  json frame = answers_reply(slot->request_id, std::move(answers));
  slot.reset();
  co_return co_await write(frame);
}

}  // namespace acp::internals

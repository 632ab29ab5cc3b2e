#include "sessions/event_stream.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>
#include <vector>

#include "sorvanti/clock.h"
#include "sorvanti/framework/app.h"
#include "sorvanti/log.h"
#include "sessions/manager.h"
#include "sessions/runs_file.h"
#include "sessions/session_app.h"
#include "sessions/session_events.h"
#include "sessions/store.h"
#include "sessions/translator.h"

namespace sorvanti::velka {

namespace asio = boost::asio;
using acp::Message;

namespace {
constexpr std::string_view kLogTarget = "sorvanti::velka::manager";

// What one session's task holds; only the task touches it.
struct StreamContext {
  StreamContext(std::shared_ptr<fw::AppHandle> a, VelkaManager& m, std::shared_ptr<VelkaStore> s,
                std::string session, std::string dir, std::shared_ptr<ClientSlot> c)
      : app(std::move(a)), store(s), manager(m), translator(std::move(s), session, dir),
        session_id(std::move(session)), directory(std::move(dir)), client(std::move(c)) {}

  std::shared_ptr<fw::AppHandle> app;
  std::shared_ptr<VelkaStore> store;
  VelkaManager& manager;
  Translator translator;
  std::string session_id;
  std::string directory;
  std::shared_ptr<ClientSlot> client;
  // Permission records this connection made that may still wait for an answer.
  std::vector<std::string> own_permissions;
  // Streamed text waiting for the end of its frame, and the timer that ends the frame when no
  // other message comes first (made on the task's strand when the task starts).
  PartEventCoalescer pending;
  std::optional<asio::steady_timer> frame_end;
  bool frame_armed = false;
};

void send_all(StreamContext& c, std::vector<SessionEvent> events) {
  for (const auto& event : events) send_event(*c.app, event);
}

// Sends what waits once its frame is over, unless a message sends it first.
void arm_frame_end(const std::shared_ptr<StreamContext>& c) {
  if (c->frame_armed || !c->pending.waiting() || !c->frame_end) return;
  c->frame_armed = true;
  c->frame_end->expires_after(PartEventCoalescer::kFrame);
  c->frame_end->async_wait([c](const boost::system::error_code&) {
    c->frame_armed = false;
    send_all(*c, c->pending.take());
  });
}

// Marks the permission records of this connection whose request the client no longer holds
// (`all`: every one still pending, because the connection is gone).
asio::awaitable<void> expire_permissions(StreamContext& c, bool all) {
  std::vector<std::string> gone;
  std::vector<std::string> kept;
  for (const auto& id : c.own_permissions) {
    bool held = false;
    if (!all && c.client && c.client->client) {
      held = (co_await c.client->client->pending_permission(id)).has_value();
    }
    (held ? kept : gone).push_back(id);
  }
  c.own_permissions = std::move(kept);
  if (gone.empty()) co_return;
  const std::string session_id = c.session_id;
  c.store->update([&](StoreChange& s) {
    for (const auto& id : gone) {
      for (std::size_t i : s.permissions_of(session_id, id)) {
        const auto& r = s.state().permissions[i];
        if (r.status != kPermissionPending) continue;
        s.permission_at(i)->status = std::string(kPermissionExpired);
        SV_INFO("Permission request {} of session {} expired", id, session_id);
      }
    }
  });
}

// Closes the scheduler's run that names the session, on the blocking pool, without waiting.
// A failed turn's reason becomes the run's error text.
void finish_run_task(std::shared_ptr<fw::AppHandle> app, std::string session_id, bool failed,
                     std::optional<std::string> reason, std::shared_ptr<void> tail) {
  asio::post(app->blocking_pool(), [app, session_id, failed, reason = std::move(reason), tail = std::move(tail)] {
    auto r = finish_scheduler_instance(data_dir_of(*app), session_id, failed ? "failed" : "success",
                                       sv::now_millis(), reason);
    if (!r) {
      if (failed) SV_ERROR("[Manager] Failed to update scheduler instance on error: {}", r.error());
      else SV_ERROR("[Manager] Failed to update scheduler instance: {}", r.error());
    }
  });
}

// The work after a turn's end is stored and its idle status sent.
asio::awaitable<void> after_turn_end(StreamContext& c, bool error, const std::optional<std::string>& reason,
                                     std::shared_ptr<void> tail) {
  auto app = c.app;
  const std::string session_id = c.session_id;
  std::string calendar_error =
      co_await log_calendar_event(app, session_id, c.directory, std::string(kStatusIdle), std::nullopt);
  if (!calendar_error.empty()) {
    if (error) SV_ERROR("[Manager] Failed to log session error: {}", calendar_error);
    else SV_ERROR("[Manager] Failed to log session complete: {}", calendar_error);
  }
  finish_run_task(app, session_id, error, reason, std::move(tail));
  c.manager.notify_turn_end(TurnEnd{session_id, error});
}

// A turn's end the store could not put on disk (a full disk): the page hears it before the end
// itself, by the banner that names the folder; the store keeps trying and loses nothing meanwhile.
void tell_turn_unsaved(StreamContext& c, const sv::Status& saved) {
  SV_WARN("The end of a turn of session {} is not saved yet: {}", c.session_id, saved.error());
  c.app->emit(kStoreSaveEvent, save_state_payload(c.store->path().parent_path(), saved.error()));
}

std::string_view kind_name(const Message& m) {
  static constexpr std::string_view kNames[] = {"Plan",  "User",       "Assistant",
                                                "ToolCall", "Error", "TaskFinish",
                                                "AskUserQuestions", "ExitPlanMode", "PermissionRequest"};
  return kNames[m.index()];
}

asio::awaitable<void> handle_message(StreamContext& c, Message msg) {
  SV_DEBUG("emit_message_event called session_id={} message_type={}", c.session_id, kind_name(msg));
  // Requests the client dropped (time-out) can no longer be answered.
  if (std::holds_alternative<acp::PermissionRequest>(msg)) co_await expire_permissions(c, false);
  // A turn cut off by a lost connection failed because the agent ended (or its socket did):
  // that is its reason, not the client's wording. The session takes no prompt on this
  // connection any more, which is so before the page hears of the turn's end (a prompt sent at
  // once connects the session again).
  auto* error = std::get_if<acp::Error>(&msg);
  const bool lost = error && c.client && c.client->client && !c.client->client->is_connected();
  if (lost) {
    error->message = std::string(kAgentEndedText);
    c.manager.stream_ended(c.session_id, c.client);
  }
  Translation t = c.translator.translate(msg, sv::now_millis());
  if (t.permission_id) c.own_permissions.push_back(*t.permission_id);
  // The work after the end is counted from before the page hears of it.
  std::shared_ptr<void> tail = t.turn_ended ? c.manager.turn_tail() : nullptr;
  // An ended turn is on disk before the page hears of it.
  if (t.turn_ended) {
    sv::Status saved = co_await flush_on_blocking(*c.app, c.store);
    if (!saved) tell_turn_unsaved(c, saved);
  }
  for (auto& event : t.events) send_all(c, c.pending.add(std::move(event), PartEventCoalescer::Clock::now()));
  if (t.turn_ended) {
    std::optional<std::string> reason;
    if (t.failed && error) reason = error->message;
    co_await after_turn_end(c, t.failed, reason, std::move(tail));
  }
  if (std::holds_alternative<acp::Error>(msg)) {
    // The client reports a lost connection as an error: what it left pending can no longer be
    // answered, and the session needs a new connection before it takes prompts again.
    if (c.client && c.client->client && !c.client->client->is_connected()) {
      co_await expire_permissions(c, true);
      c.manager.stream_ended(c.session_id, c.client);
    }
  }
  if (std::holds_alternative<acp::User>(msg) || std::holds_alternative<acp::ExitPlanMode>(msg)) {
    SV_DEBUG("🆕 Updating state for other message type session_id={} message_type={}", c.session_id,
             kind_name(msg));
  }
}

asio::awaitable<void> run_event_stream(std::shared_ptr<StreamContext> c, acp::MessageReceiver receiver,
                                       bool new_session, std::shared_ptr<std::atomic<bool>> stopped) {
  // A stop (cancellation) ends the receive loop; the clean-up after it still runs.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto strand = co_await asio::this_coro::executor;
  c->frame_end.emplace(strand);
  if (new_session) SV_INFO("Event stream started for new session session_id={}", c->session_id);
  else SV_INFO("Event stream listener task started for session session_id={}", c->session_id);
  std::uint64_t count = 0;
  for (;;) {
    // A stop that came while a message was handled cancelled what that handling waited for, not
    // the next receive, which would wait on for a queue the stopped client never closes.
    if (stopped->load()) break;
    auto msg = co_await receiver.recv();
    if (!msg || stopped->load()) break;  // a stopped task drops what it has not handled
    ++count;
    if (new_session) SV_DEBUG("Event stream received message for new session session_id={} message_count={}", c->session_id, count);
    else SV_DEBUG("Event stream received message for session session_id={} message_count={}", c->session_id, count);
    try {
      co_await handle_message(*c, std::move(*msg));
    } catch (const std::exception& e) {
      SV_ERROR("Failed to handle a message of session {}: {}", c->session_id, e.what());
    }
    arm_frame_end(c);
  }
  // What was stored is also sent.
  send_all(*c, c->pending.take());
  c->frame_end->cancel();
  if (new_session) SV_WARN("Event stream ended for new session session_id={} message_count={}", c->session_id, count);
  else SV_WARN("Event stream listener task ended for session session_id={} message_count={}", c->session_id, count);
  // The connection is gone: what it left pending can no longer be answered, and the session
  // needs a new connection before it takes prompts again.
  co_await expire_permissions(*c, true);
  c->manager.stream_ended(c->session_id, c->client);
}

}  // namespace

void EventTask::stop() {
  stopped->store(true);
  if (!cancel) return;
  // Emitted on the task's strand, where its receive waits.
  asio::post(strand, [signal = cancel] { signal->emit(asio::cancellation_type::terminal); });
}

std::shared_ptr<EventTask> start_event_stream(std::shared_ptr<fw::AppHandle> app, VelkaManager& manager,
                                              const std::string& session_id, const std::string& directory,
                                              acp::MessageReceiver receiver, std::shared_ptr<ClientSlot> client,
                                              bool new_session) {
  auto c = std::make_shared<StreamContext>(app, manager, store_of(*app), session_id, directory, std::move(client));
  auto task = std::make_shared<EventTask>();
  auto strand = asio::make_strand(app->executor());
  task->strand = strand;
  task->stopped = std::make_shared<std::atomic<bool>>(false);
  task->cancel = std::make_shared<asio::cancellation_signal>();
  // The completion handler keeps the signal alive while the task may still be cancelled.
  asio::co_spawn(strand, run_event_stream(c, std::move(receiver), new_session, task->stopped),
                 asio::bind_cancellation_slot(task->cancel->slot(), [signal = task->cancel](std::exception_ptr) {}));
  return task;
}

}  // namespace sorvanti::velka

/*
 * Turns the agent's frames into messages for the reader and answers the requests the agent makes.
 * run_client_loop() takes one frame at a time: classify_frame() parses it into answers and at most
 * one event without doing any I/O, the answers are written, and then handle_event() acts on the
 * event. The handlers share the tables in the state (tool calls, permissions, questions, plan
 * exit, turn), each under its own lock where it has one, and change a table before they send the
 * message about it. Since one frame is finished before the next is taken, messages keep the order
 * of the frames.
 */
#include "internals/dispatch.h"

#include <fmt/format.h>

#include "internals/transport.h"
#include "sorvanti/blocking.h"
#include "sorvanti/jsonkit.h"
#include "sorvanti/log.h"
#include "sorvanti/text.h"
#include "utils.h"

namespace acp::internals {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "velka::dispatch";

// ---- classification ------------------------------------------------------------------------

// A whole number of at least 0 written as an integer.
std::optional<std::uint64_t> whole_number(const json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Signed integers count from 0 up. -1, 2.5 and "3" all give nullopt, so a bad "line" or "limit"
  // looks the same as a missing one.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

// A missing key, a value of another type and params that are no object all give "", so the caller
// cannot tell them from an empty string.
std::string string_param(const json& params, std::string_view key) {
  if (!params.is_object()) return {};
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

void classify_reply(const json& v, ClassifiedFrame& out) {
  if (v.contains("result")) {
    auto r = parse_response_message(v);
    // A malformed reply is dropped: the event stays empty and handle_incoming_message() goes on to
    // the next frame.
    if (!r) return;
    if (auto* ok = std::get_if<ACPResultMessage>(&*r)) {
      out.event = event::Response{ok->id, ok->result};
      return;
    }
  }
  if (v.contains("error")) {
    auto rpc = v.find("jsonrpc");
    auto id = v.find("id");
    if (rpc == v.end() || !rpc->is_string() || id == v.end()) return;
    // operator[] on a const json needs the key to exist, which the contains() check above ensures.
    auto err = read_error_object(v["error"]);
    if (!err) return;
    event::ErrorReport e;
    e.code = err->code;
    e.message = err->message;
    e.id = *id;
    // Separates errors that answer one of our requests from those found in a frame itself.
    // handle_event() consults the turn tracker only for the former.
    e.from_reply = true;
    out.event = std::move(e);
  }
}

void classify_request(const json& v, ClassifiedFrame& out) {
  auto req = read_request_message(v);
  if (!req) {
    // A request that expects an answer still gets one.
    auto id = v.find("id");
    if (id != v.end() && !id->is_null()) {
      auto method = v.find("method");
      // A string method means the request was recognisable and its params are to blame; without
      // one, the request as a whole is called invalid.
      if (method != v.end() && method->is_string()) {
        out.answers.push_back(serialize_error_response(
            *id, kInvalidParams, fmt::format("Invalid params: {}", req.error())));
      } else {
        out.answers.push_back(serialize_error_response(
            *id, kInvalidRequest, fmt::format("Invalid request: {}", req.error())));
      }
    }
    return;
  }
  std::optional<json> id = req->id;
  // A null id counts as no id, so the code below treats the message as a notification.
  if (id && id->is_null()) id.reset();
  const std::string& m = req->method;
  // A reference into req that the branches move from, so anything needed from params must be read
  // before the event is built.
  json& params = req->params;

  if (m == "session/update") {
    if (auto p = read_session_update_params(params)) out.event = event::SessionUpdate{std::move(*p)};
    return;
  }
  if (m == "pushToolCall") {
    std::string tool_id = string_param(params, "id");
    if (id) {
      // The id in the params wins. Without it, request id 7 gives "tool_7", and the answer tells
      // the agent this name; a string id keeps its JSON quotes, because dump() writes them. A
      // notification without an id falls back to "tool_call" below.
      if (tool_id.empty()) tool_id = "tool_" + id->dump();
      json result = json::object();
      result["id"] = tool_id;
      out.answers.push_back(serialize_result_response(*id, std::move(result)));
    }
    if (tool_id.empty()) tool_id = "tool_call";
    out.event = event::PushToolCall{std::move(params), std::move(tool_id)};
    return;
  }
  if (m == "updateToolCall") {
    if (id) out.answers.push_back(serialize_result_response(*id, nullptr));
    out.event = event::UpdateToolCall{std::move(params)};
    return;
  }
  if (m == "notifyTaskFinish") {
    event::NotifyTaskFinish e;
    if (params.is_object()) {
      if (auto it = params.find("requestId"); it != params.end()) e.request_id = *it;
      // A stopReason that is not a string is ignored and the event goes out without a reason,
      // while requestId is taken whatever its JSON type.
      if (auto it = params.find("stopReason"); it != params.end() && it->is_string()) {
        e.stop_reason = it->get<std::string>();
      }
    }
    out.event = std::move(e);
    return;
  }
  if (m == "session/request_permission") {
    if (id) {
      out.event = event::RequestPermission{*id, std::move(params)};
    } else {
      static constexpr std::string_view kMissing = "Permission request missing request_id";
      // With no id to refer to, the error response carries a null one. The ErrorReport beside it
      // is marked as not from a reply, so handle_event() passes it to the reader without asking
      // the tracker.
      out.answers.push_back(serialize_error_response(nullptr, kInvalidRequest, kMissing));
      out.event = event::ErrorReport{kInvalidRequest, std::string(kMissing), std::nullopt, false};
    }
    return;
  }
  if (m == "_velka/user/questions" || m == "_velka/plan/exit" || m == "fs/read_text_file" ||
      m == "fs/write_text_file") {
    if (!id) return;  // notifications of these methods mean nothing
    // The last else below stands for fs/write_text_file. A method added to the outer condition
    // needs its own branch here, or it would be taken for a write.
    if (m == "_velka/user/questions") {
      out.event = event::UserQuestions{*id, std::move(params)};
    } else if (m == "_velka/plan/exit") {
      out.event = event::PlanExit{*id, std::move(params)};
    } else if (m == "fs/read_text_file") {
      out.event = event::ReadTextFile{*id, string_param(params, "path"),
                                      whole_number(params, "line"), whole_number(params, "limit")};
    } else {
      out.event = event::WriteTextFile{*id, string_param(params, "path"),
                                       string_param(params, "content")};
    }
    return;
  }
  // Any other method: a request still gets an answer, so the agent never waits for nothing.
  if (id) {
    out.answers.push_back(
        serialize_error_response(*id, kMethodNotFound, fmt::format("Method not found: {}", m)));
  }
  out.event = event::Unknown{m, std::move(params)};
}

}  // namespace

ClassifiedFrame classify_frame(std::string_view text) {
  ClassifiedFrame out;
  std::string_view t = sv::text::trim_unicode(text);
  // Signal lines such as "//ready" are not JSON and yield neither an answer nor an event.
  if (t.size() > 1 && t.substr(0, 2) == "//") return out;
  auto parsed = sv::jsonkit::parse_text(t);
  if (!parsed) {
    // Text that does not parse has no id to answer to, so the problem becomes an event for the
    // reader instead of an answer to the agent.
    out.event = event::ErrorReport{kParseError,
                                   fmt::format("Invalid JSON frame: {}", parsed.error().text()),
                                   std::nullopt, false};
    return out;
  }
  const json& v = parsed->value;
  switch (classify_value(v)) {
    case FrameKind::Request:
      classify_request(v, out);
      break;
    case FrameKind::Response:
    case FrameKind::ErrorResponse:
      classify_reply(v, out);
      break;
    default:
      break;
  }
  return out;
}

// ---- the loop ------------------------------------------------------------------------------

namespace {

// The client always sets the blocking executor (the application's pool, else its own task's).
asio::any_io_executor blocking_of(const MessageHandlerState& state) { return state.blocking; }

std::function<VResult<std::string>()> read_job(const FileHandler& handler,
                                               const event::ReadTextFile& ev) {
  // The job runs on another executor, so it owns copies of the handler and the arguments.
  // Exceptions become an Io error here, which lets serve_read() turn every failure into an error
  // frame in the same way.
  return [handler, path = ev.path, line = ev.line, limit = ev.limit] {
    try {
      return read_text_file(handler, path, line, limit);
    } catch (const std::exception&) {
      return VResult<std::string>(sv::err(VelkaError::io("background task failed")));
    }
  };
}

std::function<VResult<void>()> write_job(const FileHandler& handler,
                                         const event::WriteTextFile& ev) {
  // Owns its copies as the read job does, including the whole content to be written.
  return [handler, path = ev.path, content = ev.content] {
    try {
      return write_text_file(handler, path, content);
    } catch (const std::exception&) {
      return VResult<void>(sv::err(VelkaError::io("background task failed")));
    }
  };
}

asio::awaitable<void> answer(MessageHandlerState& state, json frame) {
  if (!state.write) co_return;
  try {
    (void)co_await state.write(frame);  // a failed answer is dropped
  } catch (const boost::system::system_error& e) {
    // An aborted operation means the coroutine is being stopped, so it is passed on and ends the
    // loop. Other write errors are swallowed, so that one lost answer does not stop the handling
    // of later frames.
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
}

void send(MessageHandlerState& state, Message m) {
  // Checked first so that the debug text, which covers the whole message, is built only when it
  // will be logged.
  if (sv::log::lib_enabled(sv::log::Level::Trace, kLogTarget)) {
    SV_LIB_TRACE("Message: {}", utils::truncate_for_log(debug_string(m)));
  }
  state.message_sender.send(std::move(m));
}

json error_frame(const json& id, std::int32_t code, std::string text) {
  return serialize_error_response(id, code, text);
}

// The end of a turn: the tool call cache starts empty for the next one.
asio::awaitable<void> end_turn(MessageHandlerState& state, std::optional<std::string> reason) {
  {
    // The inner scope releases the lock before TaskFinish is sent.
    auto guard = co_await state.tables->tool_calls.mutex.lock();
    state.tables->tool_calls.value.clear();
  }
  send(state, TaskFinish{std::move(reason)});
}

// Tool calls that belong to an update: "tool_call" replaces the stored state, an update is
// merged into it.
asio::awaitable<void> tool_call_step(MessageHandlerState& state, ToolCall tc, bool is_update) {
  // Held until after the send, so the messages about tool calls go out in the order in which the
  // cache changed.
  auto guard = co_await state.tables->tool_calls.mutex.lock();
  auto& cache = state.tables->tool_calls.value;
  auto it = cache.find(tc.id);
  // An update for an id that is not in the cache is stored and sent as if it were a new tool call.
  if (is_update && it != cache.end()) {
    Message merged = merge_tool_call(Message(it->second), Message(std::move(tc)));
    // Copies out of merged, which is still needed whole for the send.
    it->second = std::get<ToolCall>(merged);
    send(state, std::move(merged));
  } else {
    cache[tc.id] = tc;
    send(state, std::move(tc));
  }
}

asio::awaitable<void> admit_permission(MessageHandlerState& state, const json& id,
                                       const json& params) {
  auto& tables = *state.tables;
  // Held to the end, across the writes to the agent, so that no other holder of this lock can
  // settle a request while it is being expired or added.
  auto guard = co_await tables.permissions.mutex.lock();
  auto& map = tables.permissions.value;
  const auto now = tables.now();
  // Expired requests are answered, so the agent does not wait for them forever.
  for (auto it = map.begin(); it != map.end();) {
    // A creation time later than now counts as age zero, not as a negative age. With a time-out of
    // 60 s, an entry aged exactly 60 s stays and an older one goes.
    auto age = now >= it->second.created ? now - it->second.created : Clock::duration::zero();
    if (age > it->second.timeout) {
      co_await answer(state, error_frame(it->second.request_id, kServerError,
                                         "Permission request expired"));
      // erase() returns the next entry, which is why the iterator is advanced only in the other
      // branch. The request id must be used before this line.
      it = map.erase(it);
    } else {
      ++it;
    }
  }
  const std::size_t limit = tables.max_pending_permissions;
  // Checked after the expiry pass, so stale entries do not take up room. With a limit of 2, two
  // live requests make the third one fail; both the agent and the reader are told.
  if (map.size() >= limit) {
    co_await answer(state, error_frame(id, kServerError,
                                       fmt::format("Too many pending requests ({})", limit)));
    send(state, Error{kServerError, fmt::format("Too many pending permission requests ({})", limit)});
    co_return;
  }
  std::optional<PermissionToolCall> tool_call;
  // This text stands if the key is absent; the other failures overwrite it.
  std::string problem = "missing field `toolCall`";
  if (params.is_object()) {
    if (auto it = params.find("toolCall"); it != params.end()) {
      auto r = read_permission_tool_call(*it);
      if (r) {
        tool_call = std::move(*r);
      } else {
        problem = r.error();
      }
    }
  } else {
    problem = "params are not an object";
  }
  if (!tool_call) {
    co_await answer(state, error_frame(id, kInvalidParams, "Invalid params: " + problem));
    co_return;
  }
  PendingPermission p;
  p.request_id = id;
  // A tool call was read, so params is known to be an object and can be searched without another
  // type check.
  if (params.contains("options")) p.options = read_permission_options(params["options"]);
  if (auto it = params.find("sessionId"); it != params.end() && it->is_string()) {
    p.session_id = it->get<std::string>();
  }
  p.tool_call = std::move(*tool_call);
  p.created = now;
  p.timeout = tables.permission_timeout;
  // Built from p before p is moved into the map. The entry is stored before the message is sent,
  // so a reader that answers at once has something to find. A repeated id replaces its earlier
  // entry.
  PermissionRequest msg{id, p.session_id, p.tool_call, p.options};
  map[id_key(id)] = std::move(p);
  send(state, std::move(msg));
}

asio::awaitable<void> register_questions(MessageHandlerState& state, const json& id,
                                         const json& params) {
  std::optional<std::vector<Question>> questions;
  std::string problem = "missing field `questions`";
  if (params.is_object()) {
    if (auto it = params.find("questions"); it != params.end()) {
      auto r = read_questions(*it);
      if (r) {
        questions = std::move(*r);
      } else {
        problem = r.error();
      }
    }
  } else {
    problem = "params are not an object";
  }
  if (!questions) {
    co_await answer(state, error_frame(id, kInvalidParams, "Invalid params: " + problem));
    co_return;
  }
  auto guard = co_await state.tables->questions.mutex.lock();
  auto& slot = state.tables->questions.value;
  // The same id sent again just overwrites the slot. An error answer would then hit the very
  // request that is being registered.
  if (slot && id_key(slot->request_id) != id_key(id)) {
    // Only the newest question request can be answered; the older one is told so.
    co_await answer(state, error_frame(slot->request_id, kServerError,
                                       "Question request replaced by a newer one"));
  }
  // The slot gets a copy, because the list itself is moved into the message on the next line.
  slot = PendingQuestions{id, *questions};
  send(state, AskUserQuestions{std::move(*questions)});
}

asio::awaitable<void> register_plan_exit(MessageHandlerState& state, const json& id,
                                         const json& params) {
  std::string plan;
  if (params.is_object()) {
    // A missing plan or one that is not a string leaves the text empty; the reader still gets the
    // message.
    if (auto it = params.find("plan"); it != params.end() && it->is_string()) plan = *it;
  }
  auto guard = co_await state.tables->plan_exit.mutex.lock();
  state.tables->plan_exit.value = id;
  send(state, ExitPlanMode{std::move(plan)});
  // Released by hand so that the lock is not held during the write to the agent.
  guard.unlock();
  // The client has no answer for a plan exit; the agent learns that at once.
  co_await answer(state, error_frame(id, kMethodNotFound, "Method not found: _velka/plan/exit"));
}

asio::awaitable<void> serve_read(MessageHandlerState& state, event::ReadTextFile ev) {
  if (!state.file_handler) {
    co_await answer(state, error_frame(ev.id, kInternalError, "File system access not configured"));
    co_return;
  }
  auto job = read_job(*state.file_handler, ev);
  // The file is read on the blocking executor, which keeps the coroutine's own thread free. The
  // loop still waits here, so the next frame is not handled until the read is done.
  VResult<std::string> r = co_await sv::run_blocking(blocking_of(state), std::move(job));
  if (!r) {
    co_await answer(state, error_frame(ev.id, kInternalError, r.error().display()));
    co_return;
  }
  json result = json::object();
  result["content"] = std::move(*r);
  co_await answer(state, serialize_result_response(ev.id, std::move(result)));
  ToolCall tc;
  // A report for the reader alone: it bypasses the tool call cache, and every read uses this same
  // id. A failed read returns above and reports none.
  tc.id = "fs_read";
  tc.label = "read " + ev.path;
  tc.status = ToolCallStatus::Completed;
  tc.tool_name = "fs/read_text_file";
  send(state, std::move(tc));
}

asio::awaitable<void> serve_write(MessageHandlerState& state, event::WriteTextFile ev) {
  if (!state.file_handler) {
    co_await answer(state, error_frame(ev.id, kInternalError, "File system access not configured"));
    co_return;
  }
  auto job = write_job(*state.file_handler, ev);
  VResult<void> r = co_await sv::run_blocking(blocking_of(state), std::move(job));
  // As with reads, a failure is told to the agent in an error frame and the reader sees no tool
  // call.
  if (!r) {
    co_await answer(state, error_frame(ev.id, kInternalError, r.error().display()));
    co_return;
  }
  json result = json::object();
  result["success"] = true;
  co_await answer(state, serialize_result_response(ev.id, std::move(result)));
  ToolCall tc;
  tc.id = "fs_write";
  tc.label = "write " + ev.path;
  tc.status = ToolCallStatus::Completed;
  tc.tool_name = "fs/write_text_file";
  send(state, std::move(tc));
}

// There is no "id" member, which is what makes this a notification in JSON-RPC: no reply is
// expected.
json cancel_notification(json params) {
  json frame = json::object();
  frame["jsonrpc"] = "2.0";
  frame["method"] = "session/cancel";
  frame["params"] = std::move(params);
  return frame;
}

// Lets callers use get<std::string>() afterwards, which would throw for another type.
bool has_string(const json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string();
}

}  // namespace

// Called with no table lock held, because most handlers take one themselves. A branch that locks a
// table must release it before calling a helper that locks the same one.
asio::awaitable<void> handle_event(ProtocolEvent ev, MessageHandlerState& state) {
  auto& tables = *state.tables;
  if (auto* e = std::get_if<event::Response>(&ev)) {
    // Asked before the turn check, so the reply to a cancel request is settled here and cannot end
    // a turn.
    if (tables.turn.cancel_answered(e->id)) {
      tables.turn.cancel_settled(e->id);
      co_return;
    }
    // The order matters: finish_by_reply() is asked only for results with a string stopReason, so
    // other replies leave the turn alone.
    if (e->result.is_object() && has_string(e->result, "stopReason") &&
        tables.turn.finish_by_reply(e->id)) {
      co_await end_turn(state, e->result["stopReason"].get<std::string>());
    }
  } else if (auto* e = std::get_if<event::ErrorReport>(&ev)) {
    if (e->from_reply) {
      if (auto cancel = tables.turn.cancel_answered(e->id)) {
        // The reply to a cancel request is never a turn error. An agent that knows cancel only
        // as a notification (the standard form) refuses the request: send it that way.
        if (e->code == kMethodNotFound) {
          SV_LIB_DEBUG("session/cancel refused as a request; sending it as a notification");
          co_await answer(state, cancel_notification(std::move(*cancel)));
        } else {
          SV_LIB_DEBUG("session/cancel failed: {} {}", e->code, e->message);
        }
        // Only now may the answers that must follow the cancel go out.
        tables.turn.cancel_settled(e->id);
        co_return;
      }
    }
    // Errors found in frames are shown without a check; for an error reply, the tracker decides
    // whether the reader should see it.
    if (!e->from_reply || tables.turn.report_error_reply(e->id)) {
      send(state, Error{e->code, std::move(e->message)});
    }
  } else if (auto* e = std::get_if<event::SessionUpdate>(&ev)) {
    const json& update = e->params.update;
    auto m = convert_session_update(update);
    if (!m) co_return;
    if (auto* tc = std::get_if<ToolCall>(&*m)) {
      const std::string& kind = update["sessionUpdate"].get_ref<const std::string&>();
      if (kind == "tool_call" || kind == "tool_call_update") {
        bool is_update = kind == "tool_call_update";
        // An update that names no status keeps the one known (a finished tool stays finished).
        if (is_update && !has_string(update, "status")) tc->status.reset();
        ToolCall call = std::move(*tc);
        // The status is empty here only if the update named none. For a cached tool it stays empty
        // and the merge works with the stored state; an unknown one starts as InProgress. The
        // guard's scope ends before tool_call_step(), which takes the same lock.
        if (is_update && !call.status) {
          auto guard = co_await tables.tool_calls.mutex.lock();
          if (tables.tool_calls.value.count(call.id) == 0) call.status = ToolCallStatus::InProgress;
        }
        co_await tool_call_step(state, std::move(call), is_update);
        co_return;
      }
    }
    send(state, std::move(*m));
  } else if (auto* e = std::get_if<event::NotifyTaskFinish>(&ev)) {
    // If the tracker declines, the cache is left as it is and no TaskFinish is sent.
    if (tables.turn.finish_by_notify(e->request_id)) co_await end_turn(state, e->stop_reason);
  } else if (auto* e = std::get_if<event::RequestPermission>(&ev)) {
    co_await admit_permission(state, e->id, e->params);
  } else if (auto* e = std::get_if<event::UserQuestions>(&ev)) {
    co_await register_questions(state, e->id, e->params);
  } else if (auto* e = std::get_if<event::PlanExit>(&ev)) {
    co_await register_plan_exit(state, e->id, e->params);
  } else if (auto* e = std::get_if<event::PushToolCall>(&ev)) {
    auto m = convert_tool_call(e->tool_id, e->params);
    if (!m) co_return;
    auto guard = co_await tables.tool_calls.mutex.lock();
    auto& tc = std::get<ToolCall>(*m);
    // A pushed tool call replaces any cached one with the same id and is not merged.
    tables.tool_calls.value[tc.id] = tc;
    send(state, std::move(*m));
  } else if (auto* e = std::get_if<event::UpdateToolCall>(&ev)) {
    // No id is handed in, unlike for a pushed call, so it has to come from the params.
    auto m = convert_tool_call(std::nullopt, e->params);
    if (!m) co_return;
    co_await tool_call_step(state, std::get<ToolCall>(std::move(*m)), true);
  } else if (auto* e = std::get_if<event::ReadTextFile>(&ev)) {
    co_await serve_read(state, std::move(*e));
  } else if (auto* e = std::get_if<event::WriteTextFile>(&ev)) {
    co_await serve_write(state, std::move(*e));
  }
  // Unknown: already answered where it expected an answer.
}

asio::awaitable<std::optional<ProtocolEvent>> handle_incoming_message(const FrameSource& frames,
                                                                      MessageHandlerState& state) {
  while (true) {
    FrameItem item = co_await frames();
    switch (item.kind) {
      case FrameItem::Kind::Lagged:
        continue;
      case FrameItem::Kind::Closed:
        co_return std::nullopt;
      case FrameItem::Kind::Disconnected:
        // Unlike a plain close, a disconnect with a known reason is shown to the reader before the
        // loop ends.
        send(state, Error{kServerError, std::move(item.text)});
        co_return std::nullopt;
      case FrameItem::Kind::Text:
        break;
    }
    ClassifiedFrame c = classify_frame(item.text);
    // Answers go out before the event is handled. A frame that has only answers, or nothing at
    // all, does not return; the loop takes the next one.
    for (auto& a : c.answers) co_await answer(state, std::move(a));
    if (c.event) co_return std::move(c.event);
  }
}

// Both parameters are taken by value, so the coroutine owns them for as long as it runs, even
// after its caller has returned.
asio::awaitable<void> run_client_loop(FrameSource frames, MessageHandlerState state) {
  try {
    while (true) {
      auto ev = co_await handle_incoming_message(frames, state);
      if (!ev) break;
      co_await handle_event(std::move(*ev), state);
      // A reader far behind: the next frame waits (and with it the socket and the agent).
      co_await state.message_sender.wait_room();
    }
  } catch (const std::exception& e) {
    // Exceptions end here, including the abort that answer() passes on: the loop stops and the
    // caller sees a normal return.
    SV_LIB_DEBUG("Message handler stopped: {}", e.what());
  }
}

FrameSource frame_source(std::shared_ptr<FrameSubscription> subscription,
                         std::function<std::optional<std::string>()> disconnect_reason) {
  // The captures live in this function object, not in the coroutine it starts, so the FrameSource
  // must outlive each call that is awaited. run_client_loop() ensures this by owning it.
  return [sub = std::move(subscription),
          reason = std::move(disconnect_reason)]() -> asio::awaitable<FrameItem> {
    auto frame = co_await sub->next();
    FrameItem item;
    if (!frame) {
      std::optional<std::string> why;
      // Asked only once the stream has ended. Without a callback, or when it gives no reason, the
      // end counts as a plain close.
      if (reason) why = reason();
      if (why) {
        item.kind = FrameItem::Kind::Disconnected;
        item.text = std::move(*why);
      } else {
        item.kind = FrameItem::Kind::Closed;
      }
      co_return item;
    }
    item.text = std::move(frame->text);
    item.missed = frame->missed;
    co_return item;
  };
}

}  // namespace acp::internals

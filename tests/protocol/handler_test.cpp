/*
 * Feeds scripted frames to the client's message handler and checks both of its outputs: the frames
 * written back to the agent and the messages queued for the application. Harness records both and
 * keeps the pending tables between runs, so a test can let a request arrive in one run and answer
 * it, expire it or cancel it later. The first tests cover replies, unknown methods, tool calls and
 * the end of a turn; the later ones cover permissions, questions and cancelling. Answers to
 * cancelled permissions must follow the outcome of the cancel itself, so one test runs the handler
 * and the cancelling side by side on one io_context.
 */
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using namespace inbound;
using namespace acp;

// Copies out the messages of one type in their original order. An index into the result counts
// only that type, so a test can ignore what else was sent in between.
template <class T>
std::vector<T> only(const std::vector<Message>& ms) {
  std::vector<T> out;
  for (const auto& m : ms) {
    if (auto* p = std::get_if<T>(&m)) out.push_back(*p);
  }
  return out;
}

TEST(MessageHandler, FramesThatAreNotRequests) {
  Harness h;
  // Four of these ten frames reach the application: "/" and "hello" as parse errors, the first
  // reply as the end of a turn, and the error reply that carries the jsonrpc field. The line
  // starting with two slashes, the JSON values that aren't objects, the numeric stopReason and the
  // frames without jsonrpc are dropped silently. White space around a frame does no harm.
  h.run({"//ready", "/", "  {\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{\"stopReason\":\"end_turn\"}}\n",
         "hello", "[1]", "5", R"({"jsonrpc":"2.0","id":6,"result":{"stopReason":1}})",
         R"({"id":6,"result":{"stopReason":"x"}})",
         R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"x"}})",
         R"({"id":5,"error":{"code":-32601,"message":"x"}})"});
  auto ms = h.messages();
  ASSERT_EQ(ms.size(), 4u);
  EXPECT_EQ(std::get<Error>(ms[0]).code, -32700);  // "/" alone is no control line
  EXPECT_EQ(std::get<TaskFinish>(ms[1]).stop_reason, "end_turn");
  EXPECT_EQ(std::get<Error>(ms[2]).message.rfind("Invalid JSON frame: ", 0), 0u);
  EXPECT_EQ(std::get<Error>(ms[3]).code, -32601);
  // Even the unparsable frames get no reply; they are reported to the application only.
  EXPECT_TRUE(h.answers.empty());
}

TEST(MessageHandler, EveryRequestIsAnswered) {
  Harness h;
  // Only a frame with an id can be answered under that id, so the unknown notification is dropped
  // while the unknown request gets -32601. A permission request without an id is the exception: it
  // is answered with a null id. Request 6 shows up as a TaskFinish message and not among the
  // answers.
  h.run({request(1, "x/unknown", json::object()), notify("x/unknown", json::object()),
         R"({"jsonrpc":"2.0","id":2,"method":"session/update"})",
         notify("session/request_permission", {{"toolCall", json::object()}}),
         request(3, "pushToolCall", json::object()), notify("pushToolCall", json::object()),
         request(4, "pushToolCall", {{"id", "mine"}}), request(5, "updateToolCall", {{"id", "mine"}}),
         request(6, "notifyTaskFinish", json::object())});
  EXPECT_EQ(h.answers, (std::vector<std::string>{
      R"({"error":{"code":-32601,"message":"Method not found: x/unknown"},"id":1,"jsonrpc":"2.0"})",
      R"({"error":{"code":-32602,"message":"Invalid params: missing field `params`"},"id":2,"jsonrpc":"2.0"})",
      R"({"error":{"code":-32600,"message":"Permission request missing request_id"},"id":null,"jsonrpc":"2.0"})",
      R"({"id":3,"jsonrpc":"2.0","result":{"id":"tool_3"}})",
      R"({"id":4,"jsonrpc":"2.0","result":{"id":"mine"}})",
      R"({"id":5,"jsonrpc":"2.0","result":null})"}));
  auto ms = h.messages();
  // This being the first message shows that the unknown methods and the update without params sent
  // nothing to the application.
  EXPECT_EQ(std::get<Error>(ms.at(0)).message, "Permission request missing request_id");
  auto calls = only<ToolCall>(ms);
  ASSERT_EQ(calls.size(), 4u);
  // A tool call keeps the id it was given. Without one, a request derives it from its own id, so
  // request 3 gives tool_3, and a notification falls back to the fixed tool_call.
  EXPECT_EQ(calls[0].id, "tool_3");
  EXPECT_EQ(calls[1].id, "tool_call");
  EXPECT_EQ(calls[2].id, "mine");
  EXPECT_EQ(only<TaskFinish>(ms).size(), 1u);
}

TEST(MessageHandler, ToolCallsMergeByIdAndFinishedToolsStayFinished) {
  Harness h;
  // The first frame puts c1 in the tool call cache. The updates carry no title and take the label
  // from there, and an update that brings neither status nor output keeps the earlier ones.
  h.run({update({{"sessionUpdate", "tool_call"}, {"toolCallId", "c1"}, {"title", "Read a.txt"},
                 {"status", "pending"}}),
         update({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "c1"}, {"status", "completed"},
                 {"output", "ok"}}),
         update({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "c1"}}),
         update({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "new"}})});
  auto calls = only<ToolCall>(h.messages());
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].label, "Read a.txt");
  EXPECT_EQ(calls[1].status, ToolCallStatus::Completed);
  EXPECT_EQ(calls[2].label, "Read a.txt");
  EXPECT_EQ(calls[2].status, ToolCallStatus::Completed);  // an update without status
  EXPECT_EQ(calls[2].output, "ok");
  EXPECT_EQ(calls[3].status, ToolCallStatus::InProgress);  // never seen: unmerged
}

TEST(MessageHandler, OneTurnEndsOnceAndTheCacheIsCleared) {
  std::string finish = notify("notifyTaskFinish", {{"stopReason", "end_turn"}});
  auto reply = [](int id) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"stopReason", "end_turn"}}}}.dump();
  };
  {  // without prompt tracking: a notification and a reply pair up
    Harness h;
    // No prompt was recorded here, so the notification and reply 2 are taken as the same ending
    // and give one TaskFinish. Reply 3 has no partner and gives the second.
    h.run({update({{"sessionUpdate", "tool_call"}, {"toolCallId", "c"}, {"title", "T"}}), finish,
           reply(2), reply(3)});
    EXPECT_EQ(only<TaskFinish>(h.messages()).size(), 2u);
    // The end of a turn empties the tool call cache, so a later turn that reuses an id isn't
    // merged with old data.
    EXPECT_TRUE(h.tables->tool_calls.value.empty());
  }
  {  // tracked: reply first, the late notification arrives after the next prompt went out
    Harness h;
    // begin_prompt records the id of the prompt sent, which lets the handler tell whose reply ends
    // the turn.
    h.tables->turn.begin_prompt(2);
    h.run({reply(2)});
    h.tables->turn.begin_prompt(3);
    h.run({finish});
    // Reply 2 already ended the first turn, so the late notification adds no message. Taking it
    // for the second turn would end a prompt that is still being worked on.
    EXPECT_EQ(only<TaskFinish>(h.messages()).size(), 1u);
    EXPECT_TRUE(h.tables->turn.turn_open());  // the second turn is still running
    h.run({reply(3)});
    // messages() empties the queue, so this counts only what came after the previous check.
    EXPECT_EQ(only<TaskFinish>(h.messages()).size(), 1u);
  }
  {  // tracked: notification first, then the reply
    Harness h;
    h.tables->turn.begin_prompt(4);
    h.run({finish, reply(4)});
    EXPECT_EQ(only<TaskFinish>(h.messages()).size(), 1u);
  }
  {  // an error reply to an awaited request is its waiter's, not a turn error
    Harness h;
    // An id registered this way belongs to a caller that waits for the reply itself, so the
    // handler must not also report the error to the application.
    h.tables->turn.await_reply(9);
    h.run({R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"no mode"}})"});
    EXPECT_TRUE(h.messages().empty());
  }
}

TEST(PendingRequests, PermissionLimitPurgeAndReplies) {
  Harness h;
  auto now = internals::Clock::now();
  // The tables read the time through this function. Capturing the local variable by reference lets
  // the test move the clock by hand instead of waiting five minutes.
  h.tables->now = [&now] { return now; };
  // The second option has no optionId and couldn't be sent back as a choice, so it is left out and
  // one option remains.
  json perm = {{"sessionId", "s1"}, {"toolCall", {{"title", "rm"}}},
               {"options", {{{"optionId", "once"}}, {{"label", "no id"}}}}};
  std::vector<std::string> frames;
  for (int i = 1; i <= 10; ++i) frames.push_back(request(i, "session/request_permission", perm));
  frames.push_back(request(11, "session/request_permission", perm));
  // Id 3 is already pending. Refusing the repeat keeps the stored request unchanged, so the table
  // still holds ten entries.
  frames.push_back(request(3, "session/request_permission", perm));  // a repeat is refused too
  h.run(frames);
  auto ms = h.messages();
  auto asked = only<PermissionRequest>(ms);
  ASSERT_EQ(asked.size(), 10u);
  EXPECT_EQ(asked[0].options.size(), 1u);
  EXPECT_EQ(asked[0].session_id, "s1");
  auto errors = only<Error>(ms);
  // One error each for request 11 and for the repeated 3.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].message, "Too many pending permission requests (10)");
  EXPECT_EQ(h.answers.at(0),
            R"j({"error":{"code":-32000,"message":"Too many pending requests (10)"},"id":11,"jsonrpc":"2.0"})j");
  EXPECT_EQ(h.tables->permissions.value.size(), 10u);

  // 300 s exactly: still pending; later: purged with an answer each, and the new one admitted.
  h.answers.clear();
  now += std::chrono::seconds(300);
  h.run({request(12, "session/request_permission", perm)});
  EXPECT_EQ(h.tables->permissions.value.size(), 10u);
  now += std::chrono::seconds(1);
  // The clock is now at 301 s. The arrival of a7 first clears the ten old entries and then finds
  // room for itself. Request 13 lacks toolCall, so it is refused and never stored, which leaves
  // one entry.
  h.run({request("a7", "session/request_permission", perm),
         request(13, "session/request_permission", {{"options", json::array()}})});
  EXPECT_EQ(h.tables->permissions.value.size(), 1u);
  ASSERT_EQ(h.answers.size(), 12u);  // refusal of 12, ten expiries, invalid params of 13
  EXPECT_EQ(h.answers[1],
            R"({"error":{"code":-32000,"message":"Permission request expired"},"id":1,"jsonrpc":"2.0"})");
  EXPECT_EQ(h.answers[11],
            R"({"error":{"code":-32602,"message":"Invalid params: missing field `toolCall`"},"id":13,"jsonrpc":"2.0"})");
  // A string id reaches the application without its JSON quotes.
  EXPECT_EQ(std::get<PermissionRequest>(h.messages().back()).request_id, "a7");

  h.answers.clear();
  // The lambda is a coroutine that reaches h through its closure, so write has to outlive the
  // calls that use it. run_coro returns only after the work is done, which guarantees that here.
  internals::FrameWriter write = [&h](const json& f) -> boost::asio::awaitable<VResult<void>> {
    h.answers.push_back(f.dump());
    co_return VResult<void>{};
  };
  // The id is passed as JSON text, so the string a7 carries its quotes, while the number 1 would
  // be passed as plain 1.
  auto first = h.run_coro([&] { return internals::respond_to_permission(*h.tables, write, "\"a7\"", "once"); });
  EXPECT_TRUE(first);
  // The first answer removed the entry. A second one is refused and writes nothing, so the agent
  // gets a single reply per request.
  auto second = h.run_coro([&] { return internals::respond_to_permission(*h.tables, write, "\"a7\"", "once"); });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "validation error: No pending permission request");
  EXPECT_EQ(h.answers, (std::vector<std::string>{
      R"({"id":"a7","jsonrpc":"2.0","result":{"outcome":{"optionId":"once","outcome":"selected"}}})"}));
}

TEST(PendingRequests, QuestionsAndPlanExit) {
  Harness h;
  json qs = {{"questions",
              {{{"question", "Which scope?"}, {"header", "Scope"}, {"options", {{{"label", "all"}}}}},
               {{"question", "Which files?"}, {"header", "Files"}, {"options", json::array()},
                {"multiSelect", true}}}}};
  // Only one question request can be pending. Request 2 replaces request 1, which is answered with
  // an error so that the agent doesn't wait for it. Request 3 lacks a header and is refused
  // without displacing request 2.
  h.run({request(1, "_velka/user/questions", qs), request(2, "_velka/user/questions", qs),
         request(3, "_velka/user/questions", {{"questions", {{{"question", "q"}, {"options", json::array()}}}}}),
         request(4, "_velka/plan/exit", {{"plan", 5}})});
  auto ms = h.messages();
  // Both valid requests reach the application, including the one that was replaced right after.
  EXPECT_EQ(only<AskUserQuestions>(ms).size(), 2u);
  // A plan that isn't a string becomes an empty one, and the application still gets the message.
  EXPECT_EQ(only<ExitPlanMode>(ms).at(0).plan, "");
  EXPECT_EQ(h.answers, (std::vector<std::string>{
      R"({"error":{"code":-32000,"message":"Question request replaced by a newer one"},"id":1,"jsonrpc":"2.0"})",
      R"({"error":{"code":-32602,"message":"Invalid params: missing field `header`"},"id":3,"jsonrpc":"2.0"})",
      R"({"error":{"code":-32601,"message":"Method not found: _velka/plan/exit"},"id":4,"jsonrpc":"2.0"})"}));
  EXPECT_EQ(h.tables->plan_exit.value, json(4));

  h.answers.clear();
  internals::FrameWriter write = [&h](const json& f) -> boost::asio::awaitable<VResult<void>> {
    h.answers.push_back(f.dump());
    co_return VResult<void>{};
  };
  // Answers are keyed by the header of each question, not by its text. The map is captured by
  // reference, which holds because run_coro finishes before the lambda returns.
  auto answer = [&](std::map<std::string, json> a) {
    return h.run_coro([&] { return internals::respond_to_ask_user_questions(*h.tables, write, a); });
  };
  // Files is a multiSelect question and needs an array of strings; Scope is not and needs a single
  // string. Each call below breaks one of these rules.
  auto bad = answer({{"Scope", "all"}, {"Files", "a.txt"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Question 'Files' requires array answer");
  EXPECT_EQ(answer({{"Scope", "all"}}).error().message(), "Missing answer for question: Files");
  EXPECT_EQ(answer({{"Scope", 1}, {"Files", json::array()}}).error().message(),
            "Question 'Scope' requires string answer");
  EXPECT_EQ(answer({{"Scope", "all"}, {"Files", {1}}}).error().message(),
            "Question 'Files' requires string elements in array");
  // Still pending after refusals: the user answers again.
  EXPECT_TRUE(answer({{"Scope", "all"}, {"Files", {"a", "b"}}, {"Extra", "x"}}));
  // The accepted answer cleared the entry. An empty map now gives the "no pending" error and not a
  // missing answer, so the pending check comes first.
  EXPECT_EQ(answer({}).error().message(), "No pending ask_user_questions");
  // The single frame shows that the refused attempts wrote nothing. The unknown key Extra is
  // passed on as it is, and the keys come out sorted rather than in question order.
  EXPECT_EQ(h.answers, (std::vector<std::string>{
      R"({"id":2,"jsonrpc":"2.0","result":{"answers":{"Extra":"x","Files":["a","b"],"Scope":"all"}}})"}));
}

}  // namespace

namespace {

TEST(MessageHandler, RepliesToCancelNeverReachTheApplication) {
  Harness h;
  // cancel_sent stores the id and the params of a cancel request. The id marks the reply as the
  // client's own business; the params are needed to send the same cancel again as a notification.
  h.tables->turn.cancel_sent(json(7), json{{"sessionId", "s1"}});
  h.tables->turn.cancel_sent(json(8), json{{"sessionId", "s1"}});
  h.tables->turn.cancel_sent(json(10), json{{"sessionId", "s1"}});
  h.run({R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})",
         R"({"jsonrpc":"2.0","id":8,"error":{"code":-32603,"message":"Internal error"}})",
         R"({"jsonrpc":"2.0","id":10,"result":null})",
         // Not a cancel: still the application's error, once.
         R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"Method not found"}})",
         // A second reply to the first cancel is no longer the client's own.
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"again"}})"});
  auto errors = only<Error>(h.messages());
  // The errors left are the one for id 9, which was no cancel, and the second reply to id 7. The
  // replies to 8 and 10 settle their cancels without a message or a further frame.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].message, "Method not found");
  EXPECT_EQ(errors[1].message, "again");
  // Only the cancel the agent did not know as a request goes again, as a notification.
  EXPECT_EQ(h.answers, (std::vector<std::string>{
      R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s1"}})"}));
}

// Runs the sweep to its end (its answer is not default-constructible, so no use_future).
boost::asio::awaitable<void> cancel_into(std::optional<VResult<std::size_t>>* out, internals::PendingTables* tables,
                                         const internals::FrameWriter* write, bool unnamed) {
  // emplace builds the result in place. The tables, the writer and the result come in as pointers
  // because the coroutine can suspend while it waits, so the caller must keep all three alive
  // until io.run() returns.
  out->emplace(co_await internals::cancel_pending_permissions(*tables, *write, std::string("s1"), unnamed));
}

// Blocks until the cancelling is finished. run() returns only when the io_context has no work
// left, so the result has been stored by the time it is read.
VResult<std::size_t> cancel_all(Harness& h, const internals::FrameWriter& write, bool unnamed) {
  std::optional<VResult<std::size_t>> out;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, cancel_into(&out, h.tables.get(), &write, unnamed), boost::asio::detached);
  io.run();
  return std::move(*out);
}

TEST(PendingRequests, CancelAnswersEveryPendingPermissionOfTheSession) {
  Harness h;
  auto perm = [](const json& session) {
    json p = {{"toolCall", {{"title", "rm"}}}, {"options", json::array()}};
    // A null session leaves the key out altogether, which makes a request that names no session.
    if (!session.is_null()) p["sessionId"] = session;
    return p;
  };
  h.run({request(1, "session/request_permission", perm("s1")),
         request("b", "session/request_permission", perm("s1")),
         request(2, "session/request_permission", perm("other")),
         request(3, "session/request_permission", perm(nullptr))});
  ASSERT_EQ(h.tables->permissions.value.size(), 4u);
  internals::FrameWriter write = [&h](const json& f) -> boost::asio::awaitable<VResult<void>> {
    h.answers.push_back(f.dump());
    co_return VResult<void>{};
  };
  h.answers.clear();
  // Without the unnamed ones, only requests 1 and "b" match session s1.
  auto named = cancel_all(h, write, false);
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, 2u);
  // "b" is expected first although it arrived second: compared as JSON text, its opening quote
  // sorts before the digit 1.
  EXPECT_EQ(h.answers, (std::vector<std::string>{
      R"({"id":"b","jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})",
      R"({"id":1,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})"}));
  // With the unnamed ones (the client's own session): the request without a session goes too.
  auto unnamed = cancel_all(h, write, true);
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(*unnamed, 1u);
  // The request of the other session survives both calls, since cancelling one session must not
  // answer for another.
  ASSERT_EQ(h.tables->permissions.value.size(), 1u);
  EXPECT_EQ(h.tables->permissions.value.begin()->second.session_id, "other");
  // Request 1 was already answered as cancelled, so a late choice by the user is refused instead
  // of sending the agent a second reply.
  auto late = h.run_coro([&] { return internals::respond_to_permission(*h.tables, write, "1", "once"); });
  EXPECT_FALSE(late);
}


// Frames that reach the handler only after a pause, as the agent's reply to a cancel does.
struct LateFrames {
  // The delay applies once, before the first frame; the rest follow without a pause.
  std::deque<std::string> frames;
  std::chrono::milliseconds delay;
};

// The shared pointer is taken by value, so the coroutine keeps the frames alive while it is
// suspended.
boost::asio::awaitable<internals::FrameItem> late_frame(std::shared_ptr<LateFrames> late) {
  if (late->delay.count() > 0) {
    // Waiting on a timer suspends only this coroutine, so others on the same io_context go on
    // during the pause. A blocking sleep would hold up the cancelling as well.
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, late->delay);
    co_await pause.async_wait(boost::asio::use_awaitable);
    late->delay = std::chrono::milliseconds{0};
  }
  internals::FrameItem item;
  if (late->frames.empty()) {
    // Running out of frames is reported as a closed connection, which ends the handler loop and
    // lets io.run() return.
    item.kind = internals::FrameItem::Kind::Closed;
  } else {
    item.text = std::move(late->frames.front());
    late->frames.pop_front();
  }
  co_return item;
}

json permission_params() {
  return {{"sessionId", "s1"}, {"toolCall", {{"title", "rm"}}}, {"options", json::array()}};
}

// The cancelled answers wait for the cancel: an agent that knows cancel only as a notification
// must read that notification before them, or it takes the answer for a refusal.
TEST(PendingRequests, CancelledAnswersFollowTheSettledCancel) {
  Harness h;
  h.run({request(1001, "session/request_permission", permission_params())});
  h.answers.clear();
  // Reading the message here also empties the queue, so the check at the end sees only what the
  // cancel caused.
  ASSERT_EQ(h.messages().size(), 1u);  // the permission request
  // The cancel has to be recorded before the coroutines start; otherwise there would be nothing to
  // wait for and the permission would be answered at once.
  h.tables->turn.cancel_sent(json(7), json{{"sessionId", "s1"}});
  auto late = std::make_shared<LateFrames>(LateFrames{
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})"},
      std::chrono::milliseconds{100}});
  internals::FrameSource source = [late] { return late_frame(late); };
  // The writer refers to the harness and not to the state it was taken from, so it stays usable
  // after that temporary is gone.
  internals::FrameWriter write = h.state().write;
  std::optional<VResult<std::size_t>> out;
  boost::asio::io_context io;
  auto state = h.state();
  state.blocking = io.get_executor();
  boost::asio::co_spawn(io, internals::run_client_loop(source, std::move(state)), boost::asio::detached);
  boost::asio::co_spawn(io, cancel_into(&out, h.tables.get(), &write, true), boost::asio::detached);
  // Both coroutines share this loop. The cancelling waits, the refusal of cancel 7 arrives after
  // 100 ms, the handler sends the notification, and only then is permission 1001 answered.
  io.run();
  ASSERT_TRUE(out && *out);
  EXPECT_EQ(**out, 1u);
  EXPECT_EQ(h.answers, (std::vector<std::string>{
      R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s1"}})",
      R"({"id":1001,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})"}));
  EXPECT_TRUE(h.messages().empty());  // the refused cancel is no turn error
}

// An agent that never answers the cancel still gets the answers, once the wait runs out.
TEST(PendingRequests, CancelledAnswersDoNotWaitForEver) {
  Harness h;
  // The limit is shortened so that the test takes a fraction of a second.
  h.tables->cancel_settle_limit = std::chrono::milliseconds{150};
  h.run({request(1001, "session/request_permission", permission_params())});
  h.answers.clear();
  // The clock is read before the cancel is recorded, so the measured time covers the whole wait.
  // Only a lower bound is checked, because a busy machine can take longer.
  const auto start = std::chrono::steady_clock::now();
  h.tables->turn.cancel_sent(json(8), json{{"sessionId", "s1"}});
  internals::FrameWriter write = h.state().write;
  auto answered = cancel_all(h, write, true);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds{150});
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, 1u);
  // No refusal arrived, so no cancel notification was sent; the answer to the permission is the
  // only frame.
  EXPECT_EQ(h.answers, (std::vector<std::string>{
      R"({"id":1001,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})"}));
}

}  // namespace

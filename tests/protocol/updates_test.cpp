#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "acp/message.h"
#include "internals/wakeup.h"

namespace {

using json = nlohmann::json;
using namespace acp;

std::optional<Message> conv(const char* text) { return convert_session_update(json::parse(text)); }

TEST(SessionUpdates, ChunksPlansAndUnknownKinds) {
  EXPECT_FALSE(conv(R"({"sessionUpdate":"available_commands_update"})"));
  EXPECT_FALSE(conv(R"({"sessionUpdate":"agent_message_chunk"})"));
  EXPECT_FALSE(conv(R"({"sessionUpdate":"agent_message_chunk","content":{"text":""}})"));
  EXPECT_FALSE(conv(R"({"sessionUpdate":"agent_message_chunk","content":{"text":5}})"));
  EXPECT_FALSE(conv(R"({"sessionUpdate":"plan","entries":[]})"));

  auto text = conv(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"hi"},
                       "agentId":"subagent-review-auth-module-2-5"})");
  ASSERT_TRUE(text);
  const auto& a = std::get<Assistant>(*text);
  EXPECT_EQ(a.chunk.text, "hi");
  EXPECT_FALSE(a.chunk.thought);
  ASSERT_TRUE(a.agent_info);
  EXPECT_EQ(a.agent_info->task_id, "review-auth-module");
  EXPECT_EQ(a.agent_info->agent_index, 2u);
  EXPECT_EQ(a.agent_info->timestamp, 5u);

  auto thought = conv(R"({"sessionUpdate":"agent_thought_chunk","content":{"text":"hm"}})");
  EXPECT_EQ(std::get<Assistant>(*thought).chunk.thought, "hm");
  EXPECT_FALSE(std::get<Assistant>(*thought).chunk.text);
  auto user = conv(R"({"sessionUpdate":"user_message_chunk","content":{"text":"q"}})");
  EXPECT_EQ(std::get<User>(*user).chunks.at(0).text, "q");

  auto plan = conv(R"({"sessionUpdate":"plan","entries":[5,
      {"content":"a","status":"completed","priority":"HIGH"},
      {"content":"b","status":"in_progress","priority":"low"}]})");
  const auto& e = std::get<Plan>(*plan).entries;
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0], (PlanEntry{"", PlanEntryStatus::Pending, PlanEntryPriority::Medium}));
  EXPECT_EQ(e[1], (PlanEntry{"a", PlanEntryStatus::Completed, PlanEntryPriority::Medium}));
  EXPECT_EQ(e[2], (PlanEntry{"b", PlanEntryStatus::InProgress, PlanEntryPriority::Low}));
}

TEST(SessionUpdates, AgentInfoParts) {
  struct Case {
    const char* id;
    std::optional<std::string> task;
    std::optional<std::uint32_t> index;
    std::optional<std::uint64_t> ts;
  };
  std::vector<Case> cases = {
      {"subagent-undefined-0-5", std::nullopt, 0u, 5u},
      {"subagent--7-9", std::nullopt, 7u, 9u},
      {"subagent-t-x-9", "t", std::nullopt, 9u},
      {"subagent-a-b", std::nullopt, std::nullopt, std::nullopt},
      {"main-a-1-2", std::nullopt, std::nullopt, std::nullopt},
      {"subagent-null-+3-4294967296", std::nullopt, 3u, 4294967296u},
      {"subagent-t-4294967296-1", "t", std::nullopt, 1u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto info = parse_agent_info(c.id);
    EXPECT_EQ(info.agent_id, c.id);
    EXPECT_EQ(info.task_id, c.task);
    EXPECT_EQ(info.agent_index, c.index);
    EXPECT_EQ(info.timestamp, c.ts);
  }
}

TEST(SessionUpdates, ToolCallsAndIcons) {
  auto tc = conv(R"({"sessionUpdate":"tool_call","status":"in_progress"})");
  const auto& t = std::get<ToolCall>(*tc);
  EXPECT_EQ(t.id, "");
  EXPECT_EQ(t.label, "Tool");
  EXPECT_EQ(t.status, ToolCallStatus::InProgress);

  // The same object as a pushed tool call: no status, and no id at all gives nothing.
  EXPECT_FALSE(convert_tool_call(std::nullopt, json::parse(R"({"title":"x"})")));
  auto pushed = convert_tool_call(std::nullopt, json::parse(
      R"({"toolCallId":"c","locations":[{"path":"a","lineStart":-1}],
          "confirmation":{"type":"execute","command":"ls"}})"));
  const auto& p = std::get<ToolCall>(*pushed);
  EXPECT_EQ(p.id, "c");
  EXPECT_FALSE(p.status);
  EXPECT_FALSE(p.locations);  // a part that does not read is dropped alone
  ASSERT_TRUE(p.confirmation);
  EXPECT_EQ(p.confirmation->command, "ls");

  auto upd = conv(R"({"sessionUpdate":"tool_call_update","toolCallId":"c",
      "content":[{"args":{"a":1},"content":{"type":"text","text":"done"}}]})");
  const auto& u = std::get<ToolCall>(*upd);
  EXPECT_EQ(u.output, "done");
  EXPECT_EQ(u.args, json({{"a", 1}}));
  EXPECT_FALSE(u.content);

  json https = "https://x/i.png", emoji = "🔧", bad = {{"type", "url"}, {"value", 5}};
  EXPECT_EQ(parse_tool_call_icon(&https)->kind, ToolCallIconKind::Url);
  EXPECT_EQ(parse_tool_call_icon(&emoji)->kind, ToolCallIconKind::Emoji);
  EXPECT_FALSE(parse_tool_call_icon(&bad));
  EXPECT_FALSE(parse_tool_call_icon(nullptr));
}

TEST(SessionUpdates, MergeKeepsRealTitleAndKnownFields) {
  ToolCall stored;
  stored.id = "c";
  stored.label = "Read file";
  stored.output = "old";
  stored.status = ToolCallStatus::Completed;
  ToolCall upd;
  upd.id = "c";
  upd.label = "Tool";
  auto merged = std::get<ToolCall>(merge_tool_call(stored, upd));
  EXPECT_EQ(merged.label, "Read file");
  EXPECT_EQ(merged.output, "old");
  EXPECT_EQ(merged.status, ToolCallStatus::Completed);
  upd.label = "Edit";
  EXPECT_EQ(std::get<ToolCall>(merge_tool_call(stored, upd)).label, "Edit");
  Message not_tool = TaskFinish{};
  EXPECT_EQ(std::get<ToolCall>(merge_tool_call(not_tool, upd)).label, "Edit");
  EXPECT_EQ(debug_string(Message(TaskFinish{"end_turn"})),
            "TaskFinish { stop_reason: Some(\"end_turn\") }");
}

TEST(MessageQueue, UnreadBacklogIsBoundedAndDroppedReceiverDiscards) {
  auto q = make_message_queue(3);
  for (int i = 0; i < 5; ++i) q.sender.send(Error{i, ""});
  EXPECT_EQ(q.receiver.queued(), 3u);
  EXPECT_EQ(std::get<Error>(*q.receiver.try_recv()).code, 2);  // the newest kept
  for (int i = 0; i < 10; ++i) q.sender.send(Error{i, ""});  // read once: no limit any more
  EXPECT_EQ(q.receiver.queued(), 12u);
  { auto gone = std::move(q.receiver); }
  EXPECT_FALSE(q.sender.send(TaskFinish{}));
}

boost::asio::awaitable<void> receive_into(MessageReceiver* receiver, std::optional<Message>* out, bool* done) {
  *out = co_await receiver->recv();
  *done = true;
}

// A consumer that stops cancels its wait: the receive ends although the sender lives on.
TEST(MessageQueue, ACancelledReceiveEndsTheStream) {
  auto q = make_message_queue();
  boost::asio::io_context io;
  boost::asio::cancellation_signal stop;
  std::optional<Message> got = Error{1, "placeholder"};
  bool done = false;
  boost::asio::co_spawn(io, receive_into(&q.receiver, &got, &done),
                        boost::asio::bind_cancellation_slot(stop.slot(), boost::asio::detached));
  io.run_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(done);
  stop.emit(boost::asio::cancellation_type::terminal);
  io.restart();
  io.run_for(std::chrono::seconds(2));
  EXPECT_TRUE(done);
  EXPECT_FALSE(got.has_value());
}

boost::asio::awaitable<void> wait_into(internals::Wakeup* wake,
                                       std::optional<boost::system::error_code>* out) {
  *out = co_await wake->wait();
}

// The reader of the message queue (and of a frame subscription) checks for work, then waits: a
// notify that falls between the two must wake the wait. It must also after a wait was cancelled
// (a reader that gave up waiting at its time limit and reads again): the channel beneath once
// refused every notify given while nobody waited, and the reader slept on with messages queued.
TEST(Wakeup, ANotifyWhileNobodyWaitsIsKeptAlsoAfterACancelledWait) {
  using boost::system::error_code;
  internals::Wakeup wake;
  boost::asio::io_context io;
  // io.run_for returns as soon as the waits it runs have ended, or at the limit.
  const auto limit = std::chrono::seconds(5);

  wake.notify();
  std::optional<error_code> first;
  boost::asio::co_spawn(io, wait_into(&wake, &first), boost::asio::detached);
  io.run_for(limit);
  ASSERT_TRUE(first.has_value()) << "a notify given before the wait was lost";
  EXPECT_FALSE(*first);

  for (int round = 0; round < 2; ++round) {
    boost::asio::cancellation_signal stop;
    std::optional<error_code> cancelled;
    boost::asio::co_spawn(io, wait_into(&wake, &cancelled),
                          boost::asio::bind_cancellation_slot(stop.slot(), boost::asio::detached));
    io.restart();
    io.poll();  // the wait has begun
    ASSERT_FALSE(cancelled.has_value());
    stop.emit(boost::asio::cancellation_type::terminal);
    io.restart();
    io.run_for(limit);
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_TRUE(*cancelled) << "a cancelled wait answers its error";

    wake.notify();  // nobody waits now
    std::optional<error_code> kept;
    boost::asio::co_spawn(io, wait_into(&wake, &kept), boost::asio::detached);
    io.restart();
    io.run_for(limit);
    ASSERT_TRUE(kept.has_value()) << "round " << round << ": the notify after a cancelled wait was lost";
    EXPECT_FALSE(*kept);
  }

  // Two waits at once (the old and the new message handler of a reconnected client waiting for
  // the reader): the one cancelled never ends the other with an error. (The other may return as
  // if notified; its waiter checks its state again.)
  boost::asio::cancellation_signal stop;
  std::optional<error_code> cancelled, other;
  boost::asio::co_spawn(io, wait_into(&wake, &cancelled),
                        boost::asio::bind_cancellation_slot(stop.slot(), boost::asio::detached));
  boost::asio::co_spawn(io, wait_into(&wake, &other), boost::asio::detached);
  io.restart();
  io.poll();
  ASSERT_FALSE(cancelled.has_value());
  ASSERT_FALSE(other.has_value());
  stop.emit(boost::asio::cancellation_type::terminal);
  io.restart();
  io.run_for(limit);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(*cancelled);
  if (!other.has_value()) {
    wake.notify();
    io.restart();
    io.run_for(limit);
  }
  ASSERT_TRUE(other.has_value()) << "the other wait missed the notify";
  EXPECT_FALSE(*other) << "the other wait ended with " << other->message();
}

}  // namespace

// The translator by tables: a sequence of the agent's messages in, the stored parts, messages,
// todos and permissions and the events sent out. A real store (in a temporary folder) holds
// the result; the time is fixed, so the ids are known ("msg-<ms>-<n>", n counting per session).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support.h"
#include "velka/store.h"
#include "velka/translator.h"

using namespace sorvanti::velka;
using json = nlohmann::json;
using test_support::TempDir;

namespace {

constexpr std::uint64_t kNow = 1000;
constexpr const char* kSession = "s1";
constexpr const char* kDirectory = "/w";

acp::Message text(std::string t, std::optional<std::string> agent = std::nullopt) {
  acp::Assistant a;
  a.chunk.text = std::move(t);
  a.agent_id = std::move(agent);
  return a;
}

acp::Message thought(std::string t) {
  acp::Assistant a;
  a.chunk.thought = std::move(t);
  return a;
}

acp::Message text_and_thought(std::string t, std::string th) {
  acp::Assistant a;
  a.chunk.text = std::move(t);
  a.chunk.thought = std::move(th);
  return a;
}

acp::Message tool(std::string id, std::string name, acp::ToolCallStatus status, json args,
                  std::string label = "Tool", std::optional<std::string> output = std::nullopt) {
  acp::ToolCall c;
  c.id = std::move(id);
  c.tool_name = std::move(name);
  c.status = status;
  c.args = std::move(args);
  c.label = std::move(label);
  c.output = std::move(output);
  return c;
}

acp::Message plan() {
  acp::Plan p;
  p.entries.push_back({"read", acp::PlanEntryStatus::Completed, acp::PlanEntryPriority::High});
  p.entries.push_back({"write", acp::PlanEntryStatus::InProgress, acp::PlanEntryPriority::Low});
  return p;
}

acp::Message question() {
  acp::AskUserQuestions q;
  acp::Question one;
  one.question = "Which colour?";
  one.header = "Colour";
  one.options = {{"red", std::nullopt}, {"blue", "the sky"}};
  q.questions.push_back(one);
  return q;
}

acp::Message permission() {
  acp::PermissionRequest p;
  p.request_id = 7;
  p.tool_call.type = "edit";
  p.tool_call.title = "Edit a.txt";
  p.options = {{"allow", "Allow", std::nullopt, "allow_once"}, {"deny", "Deny", std::nullopt, "reject_once"}};
  return p;
}

acp::Message finish() { return acp::TaskFinish{}; }
acp::Message error() { return acp::Error{1, "boom"}; }

struct ExpectedPart {
  std::string id;
  std::string message_id;
  std::string type;
  std::optional<std::string> text;
  std::optional<std::string> agent;
  std::optional<std::string> sub_agent;
  json state = nullptr;  // null: not compared
};

struct Case {
  const char* name;
  std::vector<acp::Message> updates;
  std::vector<ExpectedPart> parts;    // in store order
  std::vector<std::string> events;    // names, in the order sent
  std::vector<std::string> messages;  // assistant message ids, in store order
};

const std::string kMain = "main_agent";
constexpr auto kCompleted = acp::ToolCallStatus::Completed;
constexpr auto kPending = acp::ToolCallStatus::Pending;
const std::string kPart = "message:part:updated";

std::vector<Case> cases() {
  return {
      {"TextChunksOfOneAgentAccumulateInOnePart",
       {text("Hel"), text("lo")},
       {{"msg-1000-2", "msg-1000-1", "text", "Hello", kMain, std::nullopt}},
       {kPart, kPart},
       {"msg-1000-1"}},
      {"ReasoningAndTextAreSeparateParts",
       {thought("think"), thought("ing"), text("answer")},
       {{"msg-1000-2", "msg-1000-1", "reasoning", "thinking", kMain, std::nullopt},
        {"msg-1000-3", "msg-1000-1", "text", "answer", kMain, std::nullopt}},
       {kPart, kPart, kPart},
       {"msg-1000-1"}},
      {"AChangeOfKindStartsANewPart",
       {text("a"), thought("b"), text("c")},
       {{"msg-1000-2", "msg-1000-1", "text", "a", kMain, std::nullopt},
        {"msg-1000-3", "msg-1000-1", "reasoning", "b", kMain, std::nullopt},
        {"msg-1000-4", "msg-1000-1", "text", "c", kMain, std::nullopt}},
       {kPart, kPart, kPart},
       {"msg-1000-1"}},
      {"AChunkWithTextAndReasoningStoresEachInItsPart",
       {text_and_thought("said", "thought")},
       {{"msg-1000-3", "msg-1000-1", "text", "said", kMain, std::nullopt},
        {"msg-1000-2", "msg-1000-1", "reasoning", "thought", kMain, std::nullopt}},
       {kPart, kPart},
       {"msg-1000-1"}},
      {"EachAgentKeepsItsOwnTextPart",
       {text("a"), text("b", "subagent-research-0-123"), text("c")},
       {{"msg-1000-2", "msg-1000-1", "text", "ac", kMain, std::nullopt},
        {"msg-1000-3", "msg-1000-1", "text", "b", "research", std::nullopt}},
       {kPart, kPart, kPart},
       {"msg-1000-1"}},
      {"AToolCallIsOnePartUpdatedInPlace",
       {tool("call-1", "read_file", kPending, {{"absolute_path", "/w/a.txt"}}, "a.txt"),
        tool("call-1", "read_file", kCompleted, {{"absolute_path", "/w/a.txt"}}, "a.txt")},
       {{"msg-1000-2", "msg-1000-1", "tool", std::nullopt, kMain, std::nullopt,
         {{"output", nullptr}, {"path", "/w/a.txt"}, {"status", "completed"}, {"title", "查看 a.txt"}}}},
       {kPart, kPart},
       {"msg-1000-1"}},
      {"APendingToolCallIsTitledByItsToolName",
       {tool("call-1", "glob", kPending, {{"pattern", "*.md"}})},
       {{"msg-1000-2", "msg-1000-1", "tool", std::nullopt, kMain, std::nullopt,
         {{"output", nullptr}, {"path", nullptr}, {"status", "pending"}, {"title", "glob"}}}},
       {kPart},
       {"msg-1000-1"}},
      {"ATaskToolCallOpensASubAgent",
       {tool("call-9", "task", kCompleted, {{"description", "Research"}}, "Task", "done")},
       {{"msg-1000-2", "msg-1000-1", "tool", std::nullopt, kMain, "call-9",
         {{"output", "done"}, {"path", nullptr}, {"status", "completed"}, {"title", "Research"}}}},
       {kPart},
       {"msg-1000-1"}},
      {"TextAfterAToolCallStartsANewTextPart",
       {text("a"), tool("call-1", "list_directory", kCompleted, json::object()), text("b")},
       {{"msg-1000-2", "msg-1000-1", "text", "a", kMain, std::nullopt},
        {"msg-1000-3", "msg-1000-1", "tool", std::nullopt, kMain, std::nullopt,
         {{"output", nullptr}, {"path", nullptr}, {"status", "completed"}, {"title", "查看目录"}}},
        {"msg-1000-4", "msg-1000-1", "text", "b", kMain, std::nullopt}},
       {kPart, kPart, kPart},
       {"msg-1000-1"}},
      {"APlanBecomesTodosAndNoPart", {plan()}, {}, {"todo:updated"}, {}},
      {"AQuestionIsAPartOfItsOwn",
       {text("a"), question()},
       {{"msg-1000-2", "msg-1000-1", "text", "a", kMain, std::nullopt},
        {"msg-1000-3", "msg-1000-1", "question", std::nullopt, kMain, std::nullopt,
         {{"answers", json::array()},
          {"currentStep", 0},
          {"questions",
           {{{"header", "Colour"},
             {"multiSelect", false},
             {"options", {{{"description", nullptr}, {"label", "red"}}, {{"description", "the sky"}, {"label", "blue"}}}},
             {"question", "Which colour?"}}}},
          {"status", "active"}}}},
       {kPart, kPart},
       {"msg-1000-1"}},
      {"APermissionRequestIsARecordAndNoPart", {permission()}, {}, {"permission:asked"}, {}},
      {"ATurnEndStartsTheNextTurnInANewMessage",
       {text("a"), finish(), text("b")},
       {{"msg-1000-2", "msg-1000-1", "text", "a", kMain, std::nullopt},
        {"msg-1000-4", "msg-1000-3", "text", "b", kMain, std::nullopt}},
       {kPart, "session:status", kPart},
       {"msg-1000-1", "msg-1000-3"}},
      // An error ends the turn as failed: its answer keeps what came and gets the reason.
      {"AnErrorEndsTheTurnToo",
       {text("a"), error(), text("a")},
       {{"msg-1000-2", "msg-1000-1", "text", "a", kMain, std::nullopt},
        {"msg-1000-3", "msg-1000-1", "error", "boom", kMain, std::nullopt},
        {"msg-1000-5", "msg-1000-4", "text", "a", kMain, std::nullopt}},
       {kPart, kPart, "session:status", kPart},
       {"msg-1000-1", "msg-1000-4"}},
      {"AnErrorBeforeAnythingCameIsTheWholeAnswer",
       {error()},
       {{"msg-1000-2", "msg-1000-1", "error", "boom", kMain, std::nullopt}},
       {kPart, "session:status"},
       {"msg-1000-1"}},
      {"UserEchoesAndPlanModeEndsChangeNothing", {acp::User{}, acp::ExitPlanMode{"p"}}, {}, {}, {}},
  };
}

class TranslatorTable : public ::testing::TestWithParam<Case> {};

std::shared_ptr<VelkaStore> store_with_session(const TempDir& dir) {
  auto store = load_store(dir.path());
  EXPECT_TRUE(store.ok());
  SessionRecord s;
  s.id = kSession;
  s.directory = kDirectory;
  s.status = std::string(kStatusRunning);
  (*store)->update([&](StoreChange& c) { c.add_session(s); });
  return std::move(store).value();
}

TEST_P(TranslatorTable, UpdatesBecomeParts) {
  const Case& c = GetParam();
  TempDir dir;
  auto store = store_with_session(dir);
  Translator translator(store, kSession, kDirectory);
  std::vector<std::string> events;
  for (const auto& update : c.updates) {
    for (const auto& e : translator.translate(update, kNow).events) events.push_back(e.name);
  }
  auto state = clone_store_state(*store);
  ASSERT_EQ(state.parts.size(), c.parts.size());
  for (std::size_t i = 0; i < c.parts.size(); ++i) {
    const auto& got = state.parts[i];
    const auto& want = c.parts[i];
    SCOPED_TRACE("part " + std::to_string(i));
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.message_id, want.message_id);
    EXPECT_EQ(got.session_id, kSession);
    EXPECT_EQ(got.type, want.type);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.agent_id, want.agent);
    EXPECT_EQ(got.sub_agent_id, want.sub_agent);
    EXPECT_EQ(got.updated_at, kNow);
    if (!want.state.is_null()) {
      ASSERT_TRUE(got.state);
      EXPECT_EQ(*got.state, want.state);
    }
    if (want.type == "tool") {
      ASSERT_TRUE(got.payload);
      EXPECT_EQ((*got.payload)["state"], *got.state);
    }
  }
  EXPECT_EQ(events, c.events);
  std::vector<std::string> messages;
  for (const auto& m : state.messages) {
    EXPECT_EQ(m.role, "assistant");
    EXPECT_EQ(m.created_at, kNow);
    messages.push_back(m.id);
  }
  EXPECT_EQ(messages, c.messages);
}

INSTANTIATE_TEST_SUITE_P(Updates, TranslatorTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// ---- what goes beyond the parts ---------------------------------------------------------------------

TEST(Translator, AChunkEventCarriesThePartAndItsDelta) {
  TempDir dir;
  auto store = store_with_session(dir);
  Translator translator(store, kSession, kDirectory);
  translator.translate(text("Hel"), kNow);
  auto out = translator.translate(text("lo", "subagent-research-0-1"), kNow);
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0].payload,
            json({{"directory", kDirectory},
                  {"properties",
                   {{"delta", "lo"},
                    {"part",
                     {{"agentId", "research"},
                      {"id", "msg-1000-3"},
                      {"messageId", "msg-1000-1"},
                      {"sessionId", kSession},
                      {"text", "lo"},
                      {"type", "text"}}}}},
                  {"sessionId", kSession},
                  {"type", "message:part:updated"}}));
}

TEST(Translator, APlanReplacesTheSessionsTodos) {
  TempDir dir;
  auto store = store_with_session(dir);
  Translator translator(store, kSession, kDirectory);
  translator.translate(plan(), 5);
  auto out = translator.translate(plan(), 6);
  const json items = {{{"content", "read"}, {"id", "todo-6-0"}, {"priority", "high"}, {"status", "completed"}},
                      {{"content", "write"}, {"id", "todo-6-1"}, {"priority", "low"}, {"status", "inprogress"}}};
  auto state = clone_store_state(*store);
  ASSERT_EQ(state.todos.size(), 1u);
  EXPECT_EQ(json(state.todos[0].items), items);
  EXPECT_EQ(state.todos[0].updated_at, 6u);
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0].payload["properties"]["todos"], items);
  EXPECT_EQ(out.events[0].payload["sessionId"], kSession);
}

TEST(Translator, APermissionRequestIsStoredPendingAndAsked) {
  TempDir dir;
  auto store = store_with_session(dir);
  Translator translator(store, kSession, kDirectory);
  auto out = translator.translate(permission(), kNow);
  ASSERT_TRUE(out.permission_id);
  EXPECT_EQ(*out.permission_id, "7");
  auto state = clone_store_state(*store);
  ASSERT_EQ(state.permissions.size(), 1u);
  const auto& r = state.permissions[0];
  EXPECT_EQ(r.id, "7");
  EXPECT_EQ(r.session_id, kSession);
  EXPECT_EQ(r.status, kPermissionPending);
  EXPECT_EQ(r.tool, "edit");
  EXPECT_EQ(r.title, "Edit a.txt");
  EXPECT_EQ(r.created_at, kNow);
  ASSERT_EQ(r.options.size(), 2u);
  EXPECT_EQ(r.options[1].option_id, "deny");
  // The kind goes with the stored option, so a page that reloads still answers by kind.
  ASSERT_TRUE(r.options[1].metadata);
  EXPECT_EQ(r.options[1].metadata->at("kind"), "reject_once");
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0].payload,
            json({{"directory", kDirectory},
                  {"properties",
                   {{"permission",
                     {{"id", 7},
                      {"options",
                       {{{"description", nullptr}, {"kind", "allow_once"}, {"label", "Allow"}, {"optionId", "allow"}},
                        {{"description", nullptr}, {"kind", "reject_once"}, {"label", "Deny"}, {"optionId", "deny"}}}},
                      {"sessionId", kSession},
                      {"title", "Edit a.txt"},
                      {"tool", "edit"}}}}},
                  {"type", "permission:asked"}}));
}

// A turn end: the session idle, the turn's message completed, the idle status sent; an error
// says so. A turn end with nothing streamed changes only the session.
TEST(Translator, TurnEndsCompleteTheMessageAndIdleTheSession) {
  struct End {
    acp::Message end;
    bool failed;
  };
  for (const auto& [end, failed] : {End{finish(), false}, End{error(), true}}) {
    TempDir dir;
    auto store = store_with_session(dir);
    Translator translator(store, kSession, kDirectory);
    translator.translate(text("a"), 100);
    auto out = translator.translate(end, 250);
    EXPECT_TRUE(out.turn_ended);
    EXPECT_EQ(out.failed, failed);
    // A failed turn's answer says why before the session goes idle.
    ASSERT_EQ(out.events.size(), failed ? 2u : 1u);
    if (failed) {
      EXPECT_EQ(out.events[0].name, "message:part:updated");
      EXPECT_EQ(out.events[0].payload["properties"]["part"]["type"], "error");
      EXPECT_EQ(out.events[0].payload["properties"]["part"]["text"], "boom");
    }
    EXPECT_EQ(out.events.back().payload, json({{"directory", kDirectory},
                                           {"sessionId", kSession},
                                           {"status", {{"type", "idle"}}},
                                           {"type", "session:status"}}));
    auto state = clone_store_state(*store);
    EXPECT_EQ(state.sessions[0].status, kStatusIdle);
    EXPECT_EQ(state.sessions[0].updated_at, 250u);
    ASSERT_EQ(state.messages.size(), 1u);
    EXPECT_EQ(state.messages[0].completed_at, 250u);
    EXPECT_FALSE(translator.state().current_message_id);
    EXPECT_TRUE(translator.state().current_part_ids.empty());

    // A second end finds no open message and no running turn: the completed time stays, and an
    // error outside a turn (the agent ended between turns) belongs to no answer.
    EXPECT_EQ(translator.translate(end, 300).events.size(), 1u);
    EXPECT_EQ(clone_store_state(*store).messages.size(), 1u);
    EXPECT_EQ(clone_store_state(*store).messages[0].completed_at, 250u);
  }
}

}  // namespace

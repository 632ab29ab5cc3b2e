// The translator by tables: a sequence of the agent's messages in, the stored parts, messages,
// todos and permissions and the events sent out. A real store (in a temporary folder) holds
// the result; the time is fixed, so the ids are known ("msg-<ms>-<n>", n counting per session).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"
#include "sessions/session_events.h"
#include "sessions/store.h"
#include "sessions/translator.h"

using namespace sorvanti::velka;
using json = nlohmann::json;
using test_support::TempDir;

namespace {

constexpr std::uint64_t kNow = 1000;
constexpr const char* kSession = "s1";
constexpr const char* kDirectory = "/w";

// Fills agent_id and leaves agent_info as it is by default; by() sets both. A chunk without an
// agent is expected in a part of kMain.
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

// One message carries both kinds, so a single translate call has to give two parts and two events.
acp::Message text_and_thought(std::string t, std::string th) {
  acp::Assistant a;
  a.chunk.text = std::move(t);
  a.chunk.thought = std::move(th);
  return a;
}

// The id decides whether two messages are one call: "call-1" sent as pending and then as completed
// must update one part, not add a second.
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

// A piece of a sub-agent's stream, its identity read as the protocol client reads it.
acp::Message by(std::string agent_id, acp::Message m) {
  // Text chunks and tool calls are the messages that get an agent here; other kinds pass through
  // unchanged. get_if points into m itself, so the writes below change the message that is
  // returned.
  if (auto* a = std::get_if<acp::Assistant>(&m)) {
    a->agent_id = agent_id;
    a->agent_info = acp::parse_agent_info(agent_id);
  } else if (auto* t = std::get_if<acp::ToolCall>(&m)) {
    t->agent_id = agent_id;
    t->agent_info = acp::parse_agent_info(agent_id);
  }
  return m;
}

// The two entries differ in both status and priority, so a mapping that mixed them up or gave one
// fixed value would show.
acp::Message plan() {
  acp::Plan p;
  p.entries.push_back({"read", acp::PlanEntryStatus::Completed, acp::PlanEntryPriority::High});
  p.entries.push_back({"write", acp::PlanEntryStatus::InProgress, acp::PlanEntryPriority::Low});
  return p;
}

// One option has no description and the other has one, which covers both the null and the text in
// the stored state. The question does not set a multiple choice, and false is expected for it.
acp::Message question() {
  acp::AskUserQuestions q;
  acp::Question one;
  one.question = "Which colour?";
  one.header = "Colour";
  one.options = {{"red", std::nullopt}, {"blue", "the sky"}};
  q.questions.push_back(one);
  return q;
}

// The request id is a number here. The stored record holds it as the text "7", while the event
// sent out keeps the number.
acp::Message permission() {
  acp::PermissionRequest p;
  p.request_id = 7;
  p.tool_call.type = "edit";
  p.tool_call.title = "Edit a.txt";
  p.options = {{"allow", "Allow", std::nullopt, "allow_once"}, {"deny", "Deny", std::nullopt, "reject_once"}};
  return p;
}

acp::Message finish() { return acp::TaskFinish{}; }
// The text "boom" is expected as the text of an error part; the code 1 is not looked for in what
// the tests compare.
acp::Message error() { return acp::Error{1, "boom"}; }

// An empty text, agent or sub_agent is still compared and means that the stored part must have
// none. The state differs: left null, it is skipped, which lets the sub-agent cases check ids and
// ties without spelling out each state.
struct ExpectedPart {
  std::string id;
  std::string message_id;
  std::string type;
  std::optional<std::string> text;
  std::optional<std::string> agent;
  std::optional<std::string> sub_agent;
  json state = nullptr;  // null: not compared
};

// The lists are complete: a part, event or message beyond them fails the case as surely as a
// missing one. Events can outnumber parts, because a further chunk of the same part sends another
// event.
struct Case {
  const char* name;
  std::vector<acp::Message> updates;
  std::vector<ExpectedPart> parts;    // in store order
  std::vector<std::string> events;    // names, in the order sent
  std::vector<std::string> messages;  // assistant message ids, in store order
};

// The agent key expected on parts whose message named no agent.
const std::string kMain = "main_agent";
constexpr auto kCompleted = acp::ToolCallStatus::Completed;
constexpr auto kPending = acp::ToolCallStatus::Pending;
constexpr auto kInProgress = acp::ToolCallStatus::InProgress;
const std::string kPart = "message:part:updated";

// Ids follow from one counter per session, shared by messages and parts. In the first case "Hel"
// opens message 1 and part 2, and "lo" joins part 2, giving two events and one part. After a
// finish, the next text opens message 3 and part 4. After an error the numbers move on by one,
// because the error part itself takes 3: the next message is 4 and its part 5.
std::vector<Case> cases() {
  // Parts are listed in store order, which need not be id order: in the chunk with both kinds the
  // text has id 3 and stands before the reasoning with id 2. Sub-agent cases send extra events
  // when a task gets tied. With two tasks, five updates give seven events: two for the tasks,
  // three for the texts and two for the tasks sent again, callB's first and then callA's.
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
      // The sub-agent's parts carry its agent key; the task's part names that key from the
      // sub-agent's first piece on, so the page can put them under the task.
      {"ASubAgentsPartsAreTiedToTheTaskThatStartedIt",
       {tool("task-1", "task", kInProgress, {{"description", "Review"}}, "Task"),
        by("subagent-review-auth-2-1700", text("Looking")),
        by("subagent-review-auth-2-1700", tool("sub-read", "read_file", kCompleted, json::object())),
        tool("task-1", "task", kCompleted, {{"description", "Review"}}, "Task", "fine"),
        text("done")},
       {{"msg-1000-2", "msg-1000-1", "tool", std::nullopt, kMain, "review"},
        {"msg-1000-3", "msg-1000-1", "text", "Looking", "review", std::nullopt},
        {"msg-1000-4", "msg-1000-1", "tool", std::nullopt, "review", std::nullopt},
        {"msg-1000-5", "msg-1000-1", "text", "done", kMain, std::nullopt}},
       {kPart, kPart, kPart, kPart, kPart, kPart},
       {"msg-1000-1"}},
      // Two tasks open: a sub-agent whose identity names one is tied to it, another to the
      // earliest task still without one.
      {"ASubAgentNamingItsTaskIsTiedToThatTask",
       {tool("callA", "task", kInProgress, json::object(), "Task"), tool("callB", "task", kInProgress, json::object(), "Task"),
        by("subagent-callB-0-1700", text("b")), by("subagent-other-1-1700", text("a")), by("subagent-callB-0-1700", text("b"))},
       {{"msg-1000-2", "msg-1000-1", "tool", std::nullopt, kMain, "other"},
        {"msg-1000-3", "msg-1000-1", "tool", std::nullopt, kMain, "callB"},
        {"msg-1000-4", "msg-1000-1", "text", "bb", "callB", std::nullopt},
        {"msg-1000-5", "msg-1000-1", "text", "a", "other", std::nullopt}},
       {kPart, kPart, kPart, kPart, kPart, kPart, kPart},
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

// The fixture holds nothing; each case builds its own folder, store and translator, so the counter
// starts afresh and the ids do not depend on which cases ran before.
class TranslatorTable : public ::testing::TestWithParam<Case> {};

// Callers declare the folder before the store, so the folder is destroyed last. The check is an
// EXPECT because gtest's ASSERT macros return without a value and cannot be used in a function
// that returns one.
std::shared_ptr<VelkaStore> store_with_session(const TempDir& dir) {
  auto store = load_store(dir.path());
  EXPECT_TRUE(store.ok());
  SessionRecord s;
  s.id = kSession;
  s.directory = kDirectory;
  // The session starts as running, as in the middle of a turn, so that a turn end has a status to
  // change to idle.
  s.status = std::string(kStatusRunning);
  (*store)->update([&](StoreChange& c) { c.add_session(s); });
  // Moves the shared pointer out of the result instead of copying it.
  return std::move(store).value();
}

TEST_P(TranslatorTable, UpdatesBecomeParts) {
  const Case& c = GetParam();
  TempDir dir;
  auto store = store_with_session(dir);
  // One translator takes the whole sequence, since it remembers the open message and the current
  // parts between calls. A new one for each update could not join "lo" to "Hel".
  Translator translator(store, kSession, kDirectory);
  std::vector<std::string> events;
  for (const auto& update : c.updates) {
    // The range-for keeps the returned temporary alive through its events member until the loop
    // ends, so the result needs no variable of its own.
    for (const auto& e : translator.translate(update, kNow).events) events.push_back(e.name);
  }
  auto state = clone_store_state(*store);
  // Stops the test on a wrong count, because the loop below indexes both lists with the same i.
  ASSERT_EQ(state.parts.size(), c.parts.size());
  for (std::size_t i = 0; i < c.parts.size(); ++i) {
    const auto& got = state.parts[i];
    const auto& want = c.parts[i];
    // Adds the part's index to any failure inside the loop, which would otherwise not show which
    // part was wrong.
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
    // A tool part holds its state twice, in the state field and under "state" in the payload. The
    // two must agree after an update too, as when a pending call becomes completed.
    if (want.type == "tool") {
      ASSERT_TRUE(got.payload);
      EXPECT_EQ((*got.payload)["state"], *got.state);
    }
  }
  // Compared as one list across all updates, so both the order and the number of events count, but
  // not which update sent which event.
  EXPECT_EQ(events, c.events);
  std::vector<std::string> messages;
  // Every stored message must be an assistant's; a user echo in the updates must not add one.
  for (const auto& m : state.messages) {
    EXPECT_EQ(m.role, "assistant");
    EXPECT_EQ(m.created_at, kNow);
    messages.push_back(m.id);
  }
  EXPECT_EQ(messages, c.messages);
}

// The case name becomes the last part of the test's name, so gtest needs it to be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Updates, TranslatorTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// ---- what goes beyond the parts ---------------------------------------------------------------------

TEST(Translator, AChunkEventCarriesThePartAndItsDelta) {
  TempDir dir;
  auto store = store_with_session(dir);
  Translator translator(store, kSession, kDirectory);
  translator.translate(text("Hel"), kNow);
  // The second chunk comes from another agent, so it opens part 3 instead of joining part 2. Its
  // text is therefore "lo", with nothing of the main agent's "Hel".
  auto out = translator.translate(text("lo", "subagent-research-0-1"), kNow);
  ASSERT_EQ(out.events.size(), 1u);
  // The whole payload is compared, so a field without a value, such as the sub-agent's id, has to
  // be left out and not sent as null. Key order does not matter to the comparison.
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

TEST(Translator, ATaskIsSentAgainNamingItsSubAgentWhenTheSubAgentFirstSpeaks) {
  TempDir dir;
  auto store = store_with_session(dir);
  Translator translator(store, kSession, kDirectory);
  // At this point the task's part names no sub-agent; its event is kept as the pattern for the one
  // sent again below.
  auto task = translator.translate(tool("task-1", "task", kInProgress, {{"description", "Review"}}, "Task"), kNow);
  ASSERT_EQ(task.events.size(), 1u);
  auto out = translator.translate(by("subagent-review-auth-2-1700", text("Looking")), kNow + 1);
  ASSERT_EQ(out.events.size(), 2u);
  // The task's part as it was sent, now naming the sub-agent; then the sub-agent's text.
  json resent = task.events[0].payload;
  // Indexing a non-const json object adds the missing key. Everything else must equal the first
  // event although the update comes a millisecond later, so the event may not carry the update
  // time.
  resent["properties"]["part"]["subAgentId"] = "review";
  EXPECT_EQ(out.events[0].payload, resent);
  EXPECT_EQ(out.events[1].payload["properties"]["part"]["agentId"], "review");
  // A later piece of the same sub-agent changes nothing more.
  EXPECT_EQ(translator.translate(by("subagent-review-auth-2-1700", text(" more")), kNow + 2).events.size(), 1u);
}

TEST(Translator, APlanReplacesTheSessionsTodos) {
  TempDir dir;
  auto store = store_with_session(dir);
  Translator translator(store, kSession, kDirectory);
  translator.translate(plan(), 5);
  auto out = translator.translate(plan(), 6);
  // The json library makes an object of a braced list whose elements are all pairs starting with a
  // string, and an array otherwise. So the four pairs become an object and the two objects an
  // array. The number at the end of an id is the entry's position in the plan.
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
  // The number 7 of the request has become text, the same text that the stored record has as its
  // id.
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
  // The event differs from the record in two ways: the id stays a number, and an option's kind
  // stands beside its label instead of inside metadata. The session id is inside the permission
  // here, not at the top level as in the part and status events.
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
  // The braced list becomes an initializer_list of End, for which both elements must have the same
  // type. Both kinds of end run through the same checks and differ where failed is tested.
  for (const auto& [end, failed] : {End{finish(), false}, End{error(), true}}) {
    // A new folder and store for each round, so the error round does not find the message
    // completed in the round before.
    TempDir dir;
    auto store = store_with_session(dir);
    Translator translator(store, kSession, kDirectory);
    // The chunk and the end come at different times, so the 250 expected below can only stem from
    // the end and not from the message's creation.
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
    // The status is last in both rounds and has the same payload. A failed turn also ends as plain
    // idle, and the reason is found in the error part before it.
    EXPECT_EQ(out.events.back().payload, json({{"directory", kDirectory},
                                           {"sessionId", kSession},
                                           {"status", {{"type", "idle"}}},
                                           {"type", "session:status"}}));
    auto state = clone_store_state(*store);
    EXPECT_EQ(state.sessions[0].status, kStatusIdle);
    EXPECT_EQ(state.sessions[0].updated_at, 250u);
    ASSERT_EQ(state.messages.size(), 1u);
    EXPECT_EQ(state.messages[0].completed_at, 250u);
    // With the open message and the current parts forgotten, the next chunk starts a new message
    // instead of adding to the completed one.
    EXPECT_FALSE(translator.state().current_message_id);
    EXPECT_TRUE(translator.state().current_part_ids.empty());

    // A second end finds no open message and no running turn: the completed time stays, and an
    // error outside a turn (the agent ended between turns) belongs to no answer.
    EXPECT_EQ(translator.translate(end, 300).events.size(), 1u);
    // In the error round this also shows that the second error opened no message to put its reason
    // in.
    EXPECT_EQ(clone_store_state(*store).messages.size(), 1u);
    EXPECT_EQ(clone_store_state(*store).messages[0].completed_at, 250u);
  }
}

// ---- streamed text held for a frame ------------------------------------------------------------------

using Coalescer = PartEventCoalescer;
using std::chrono::microseconds;

// The order of the conditions matters. A status event has no "properties", and reading a missing
// key of a const json object is undefined, so the name is checked before the lookup and contains
// comes before the delta is read. Tool updates share the name but are not streamed text, which the
// delta check sorts out.
bool is_chunk(const SessionEvent& e) {
  return e.name == kPart && e.payload["properties"].contains("delta") && e.payload["properties"]["delta"].is_string();
}

TEST(PartEventCoalescer, ATurnsChunksGoOutJoinedWithTheirTextWholeAndTheirOrderAroundOtherEvents) {
  // A turn as the agent cuts it finely: reasoning, text of the main agent and of a sub-agent in
  // turns, a tool call between them, more text, the end. The messages come 0.1 ms apart, so a
  // frame holds about 160 of them.
  std::vector<acp::Message> turn;
  // The turn has 552 messages: 50 thoughts, 300 main texts with 100 sub-agent texts among them,
  // one tool call, 100 later texts and the end. The numbers in the texts make a lost, doubled or
  // swapped chunk visible.
  for (int i = 0; i < 50; ++i) turn.push_back(thought("t" + std::to_string(i) + " "));
  for (int i = 0; i < 300; ++i) {
    turn.push_back(text("m" + std::to_string(i) + " "));
    if (i % 3 == 0) turn.push_back(text("s" + std::to_string(i) + " ", "subagent-research-0-1"));
  }
  turn.push_back(tool("call-1", "read_file", kCompleted, json::object()));
  for (int i = 0; i < 100; ++i) turn.push_back(text("after" + std::to_string(i) + " "));
  turn.push_back(finish());

  TempDir dir;
  auto store = store_with_session(dir);
  Translator translator(store, kSession, kDirectory);
  Coalescer coalescer;
  // The coalescer gets the time as an argument, so the test sets its own clock and never sleeps.
  // Any fixed start would do, as differences are what count.
  const auto t0 = Coalescer::Clock::time_point{};
  std::vector<SessionEvent> raw, sent;
  for (std::size_t i = 0; i < turn.size(); ++i) {
    for (auto& e : translator.translate(turn[i], kNow).events) {
      // The copy must be taken before the event is moved into the coalescer on the next line.
      // Message i arrives at i times 100 microseconds, so message 160 comes 16 ms after the first.
      raw.push_back(e);
      for (auto& out : coalescer.add(std::move(e), t0 + microseconds(100) * i)) sent.push_back(std::move(out));
    }
  }
  // Nothing waits after the end, and the end is the last event.
  EXPECT_FALSE(coalescer.waiting());
  // Taking with nothing waiting is allowed and gives an empty list.
  EXPECT_TRUE(coalescer.take().empty());
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().name, "session:status");
  EXPECT_EQ(sent.back().payload["status"]["type"], "idle");

  // The text of each part between two other events is the same, chunk for chunk joined, and each
  // event's text is its delta.
  using Spans = std::map<std::pair<std::size_t, std::string>, std::string>;  // (events before, part) -> text
  // The number of other events seen so far is part of the key, so a chunk held past the tool call
  // would land under 1 instead of 0 and the maps would differ. The order of different parts
  // between two such events is not compared. The list of others must be empty at the start, since
  // its size is that number.
  auto spans = [](const std::vector<SessionEvent>& events, std::vector<std::string>& others) {
    Spans out;
    for (const auto& e : events) {
      if (!is_chunk(e)) {
        // Object keys are dumped in sorted order, so equal payloads give equal text.
        others.push_back(e.payload.dump());
        continue;
      }
      const json& part = e.payload["properties"]["part"];
      EXPECT_EQ(part["text"], e.payload["properties"]["delta"]);
      out[{others.size(), part["id"].get<std::string>()}] += part["text"].get<std::string>();
    }
    return out;
  };
  // Filled by the two calls below, so they can be compared only after those.
  std::vector<std::string> raw_others, sent_others;
  EXPECT_EQ(spans(sent, sent_others), spans(raw, raw_others));
  EXPECT_EQ(sent_others, raw_others);
  // The joined deltas of each part are the stored text.
  std::map<std::string, std::string> joined;
  for (const auto& e : sent) {
    if (is_chunk(e)) joined[e.payload["properties"]["part"]["id"]] += e.payload["properties"]["delta"].get<std::string>();
  }
  auto state = clone_store_state(*store);
  std::map<std::string, std::string> stored;
  for (const auto& part : state.parts) {
    // The tool's part is left out because it has no streamed text. Four parts remain: the
    // reasoning, the main text before the tool call, the sub-agent's text and the main text after
    // the call.
    if (part.type != "tool") stored[part.id] = part.text.value_or("");
  }
  EXPECT_EQ(joined, stored);
  // About one event per part and frame (a frame holds 160 messages here), not one per chunk.
  const auto chunks_sent = static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), is_chunk));
  // With 4 parts and 552 messages the bound is 4 * (552 / 160 + 2) = 4 * (3 + 2) = 20 events,
  // against 550 chunks put in. The 2 leaves room for the division's rounding and for what the tool
  // call and the end send early.
  EXPECT_LE(chunks_sent, joined.size() * (turn.size() / 160 + 2));
}

TEST(PartEventCoalescer, WhatWaitedAFrameGoesOutWithTheNextChunkOrAtTheFramesEnd) {
  TempDir dir;
  auto store = store_with_session(dir);
  Translator translator(store, kSession, kDirectory);
  // The frame length is given here because the times below lie just inside and exactly on its
  // edge.
  Coalescer coalescer(std::chrono::milliseconds(16));
  const auto t0 = Coalescer::Clock::time_point{};
  // The event is moved out into the returned value before the temporary result goes away. at(0)
  // throws if the translator gave no event.
  auto chunk = [&](const std::string& t) { return std::move(translator.translate(text(t), kNow).events.at(0)); };
  // A chunk waits; others within the frame join it.
  EXPECT_TRUE(coalescer.add(chunk("a"), t0).empty());
  // The frame is counted from the first waiting chunk, not from the latest: at 16 ms "b" has
  // waited 1 ms, but "a" has waited 16, and so both are sent.
  EXPECT_TRUE(coalescer.add(chunk("b"), t0 + std::chrono::milliseconds(15)).empty());
  // A frame after the first, the next chunk sends what waited and waits itself.
  auto out = coalescer.add(chunk("c"), t0 + std::chrono::milliseconds(16));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload["properties"]["delta"], "ab");
  EXPECT_EQ(out[0].payload["properties"]["part"]["text"], "ab");
  // The frame's end (the timer) sends the last chunk.
  EXPECT_TRUE(coalescer.waiting());
  // take asks for no time; it hands over what waits even though "c" has not been held for a frame.
  // Deciding when to call it is up to the caller's timer.
  out = coalescer.take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload["properties"]["delta"], "c");
  EXPECT_FALSE(coalescer.waiting());
  // An update that is not streamed text goes out at once: the user's part (no delta).
  PartEvent user{kSession, kDirectory, "msg-1-user", "part-1-user", "text", std::string("hi"), std::nullopt, {}, {}, {}};
  // Nothing waits at this point, so the event comes out alone and in the same call. The text "hi"
  // does not make it a chunk; the missing delta decides.
  out = coalescer.add(part_updated_event(user), t0 + std::chrono::milliseconds(40));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload["properties"]["part"]["id"], "part-1-user");
}

}  // namespace

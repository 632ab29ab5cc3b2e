/*
 * Pins the exact JSON text the acp wire functions write and the exact refusal texts their readers
 * give. Writers get C++ records and, apart from one single-key check, their whole dump() is
 * compared, so key names, key order and null values all count. Readers get parsed JSON literals: a
 * table runs them through small adapters that reduce every outcome to a string. The last test
 * looks inside the values that successful reads return. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include "acp/protocol.h"

namespace {

using json = nlohmann::json;
using namespace acp;

// nlohmann::json keeps object keys sorted, so dump() gives one fixed text whatever order a writer
// inserts them in. An insertion-ordered json type would break these comparisons.
TEST(WireRecords, WritersSortKeysAndWriteEveryKey) {
  EXPECT_EQ(serialize_jsonrpc_request("2.0", 12, "session/cancel", json{{"sessionId", "s"}}).dump(),
            R"({"id":12,"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})");
  // Unset settings are written as null, not left out; a writer that skipped them would give {}
  // here.
  EXPECT_EQ(serialize_session_settings({}).dump(),
            R"({"add_dirs":null,"allowed_tools":null,"append_system_prompt":null,)"
            R"("disallowed_tools":null,"max_turns":null,"permission_mode":null,"system_prompt":null})");
  SessionSettings s;
  s.permission_mode = PermissionMode::AutoEdit;
  s.max_turns = 3;
  EXPECT_EQ(serialize_session_settings(s)["permission_mode"], "autoEdit");

  // Sub-agent keys are camelCase, unlike the snake_case session settings. An unset optional such
  // as allowedMcps becomes null, while the flags left alone come out as false.
  SessionSubAgent a;
  a.agent_type = "reviewer";
  a.when_to_use = "w";
  a.allowed_tools = {"Read"};
  a.system_prompt = "p";
  EXPECT_EQ(serialize_subagents({a}).dump(),
            R"([{"agentType":"reviewer","allowedMcps":null,"allowedTools":["Read"],)"
            R"("description":null,"isInheritMcps":false,"isInheritTools":false,"location":null,)"
            R"("model":null,"name":null,"proactive":false,"systemPrompt":"p","whenToUse":"w"}])");

  EXPECT_EQ(serialize_hooks({}).dump(), "{}");
  SessionHooks hooks;
  // Stop is inserted before PreToolUse yet is written last, after sorting. A missing matcher or
  // timeout becomes null, and a timeout of 5 stays the number 5.
  hooks[SessionHookEvent::Stop] = {SessionHookMatcher{std::nullopt, {{"command", "echo", 5}}}};
  hooks[SessionHookEvent::PreToolUse] = {SessionHookMatcher{"Bash", {{"command", "x", std::nullopt}}}};
  // An event with no matchers keeps its key with an empty array; it is not dropped.
  hooks[SessionHookEvent::SetUpEnvironment] = {};
  EXPECT_EQ(serialize_hooks(hooks).dump(),
            R"({"PreToolUse":[{"hooks":[{"command":"x","timeout":null,"type":"command"}],"matcher":"Bash"}],)"
            R"("SetUpEnvironment":[],"Stop":[{"hooks":[{"command":"echo","timeout":5,"type":"command"}],"matcher":null}]})");

  // Environment variables are written as an array of name/value objects, not as one object keyed
  // by variable name.
  EXPECT_EQ(serialize_mcp_servers({{"fs", "npx", {"-y"}, {{"TOKEN", "t"}}}}).dump(),
            R"([{"args":["-y"],"command":"npx","env":[{"name":"TOKEN","value":"t"}],"name":"fs"}])");
  EXPECT_EQ(serialize_commands({{"build", "run it"}}).dump(),
            R"([{"content":"run it","name":"build"}])");

  // The C++ content type decides the "type" tag. An empty title and a size of 0 are real values
  // here, written as "" and 0 and not as null.
  EXPECT_EQ(serialize_content_block(ResourceLinkContent{"file:///a", "a", "", 0}).dump(),
            R"({"name":"a","size":0,"title":"","type":"resource_link","uri":"file:///a"})");
  EXPECT_EQ(serialize_content_block(ImageContent{"QUJD", "image/png"}).dump(),
            R"({"data":"QUJD","mimeType":"image/png","type":"image"})");
  EXPECT_EQ(serialize_content_block(TextContent{"hi"}).dump(), R"({"text":"hi","type":"text"})");

  // A null id or a null result still gets its key. The "result null" case below shows the reader
  // accepting such a reply as a result.
  EXPECT_EQ(serialize_error_response(nullptr, -32600, "m").dump(),
            R"({"error":{"code":-32600,"message":"m"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(serialize_result_response("a7", nullptr).dump(),
            R"({"id":"a7","jsonrpc":"2.0","result":null})");
}

// Each case: reader, input, expected refusal ("" = reads).
struct ReadCase {
  const char* name;
  // std::function lets captureless lambdas over readers with different return types sit in one
  // table.
  std::function<std::string(const json&)> read;
  const char* input;
  const char* refusal;
};

// Works for any result type that tests true on success and otherwise offers error(). Success
// becomes "", so that text is reserved for it in the table.
template <class R>
std::string outcome(const R& r) {
  return r ? std::string() : r.error();
}

TEST(WireRecords, ReadersRefuseWithExactTexts) {
  auto response = [](const json& v) { return outcome(parse_response_message(v)); };
  auto error = [](const json& v) { return outcome(read_error_object(v)); };
  auto request = [](const json& v) { return outcome(read_request_message(v)); };
  auto question = [](const json& v) { return outcome(read_question(v)); };
  auto content = [](const json& v) { return outcome(read_tool_call_content(v)); };
  auto locations = [](const json& v) { return outcome(read_tool_call_locations(v)); };
  auto confirmation = [](const json& v) { return outcome(read_tool_call_confirmation(v)); };
  auto init = [](const json& v) { return outcome(read_initialize_result(v)); };
  auto created = [](const json& v) { return outcome(read_create_session_result(v)); };
  auto update = [](const json& v) { return outcome(read_session_update_params(v)); };
  // The response reader gives this one text when neither the result nor the error form fits, so
  // the detailed cause is lost. Calling read_error_object directly does name the cause.
  const char* untagged = "data did not match any variant of untagged enum ACPResponseMessage";
  // The bounds are tight: 2147483648 is one above the largest i32. Records may also come as arrays
  // in field order: [1,"m"] reads because the third error element is optional, [1] is too short
  // and four elements are too many. Absent and null differ by field: multiSelect may be missing
  // but not null, while lineStart may be null.
  std::vector<ReadCase> cases = {
      {"result null", response, R"({"jsonrpc":"2.0","id":7,"result":null})", ""},
      {"no jsonrpc", response, R"({"id":7,"result":1})", untagged},
      {"error reply", response, R"({"jsonrpc":"2.0","id":7,"error":{"code":-1,"message":"x"}})", ""},
      {"code too big", response,
       R"({"jsonrpc":"2.0","id":7,"error":{"code":2147483648,"message":"x"}})", untagged},
      {"code fraction", error, R"({"code":1.5,"message":"x"})",
       "invalid type: floating point `1.5`, expected i32"},
      {"error missing message", error, R"({"code":1})", "missing field `message`"},
      {"error positional", error, R"([1,"m"])", ""},
      {"error positional short", error, R"([1])",
       "invalid length 1, expected struct ACPError with 3 elements"},
      {"error positional long", error, R"([1,"m",null,4])",
       "invalid length 4, expected fewer elements in array"},
      {"request without params", request, R"({"id":1,"method":"x"})", "missing field `params`"},
      {"request method number", request, R"({"method":5,"params":{}})",
       "invalid type: integer `5`, expected a string"},
      {"multiSelect missing", question, R"({"question":"q","header":"h","options":[]})", ""},
      {"multiSelect null", question,
       R"({"question":"q","header":"h","options":[],"multiSelect":null})",
       "invalid type: null, expected a boolean"},
      {"question without header", question, R"({"question":"q","options":[]})",
       "missing field `header`"},
      {"content type text", content, R"({"type":"text"})",
       "unknown variant `text`, expected one of `diff`, `markdown`"},
      {"content diff", content, R"({"type":"diff","path":"a","oldText":"x","newText":"y"})", ""},
      {"location negative", locations, R"([{"path":"a","lineStart":-1}])",
       "invalid value: integer `-1`, expected u32"},
      {"location null start", locations, R"([{"path":"a","lineStart":null}])", ""},
      {"confirmation short array", confirmation, R"([])",
       "invalid length 0, expected struct ToolCallConfirmation with 8 elements"},
      {"confirmation type", confirmation, R"({"type":"shell"})",
       "unknown variant `shell`, expected one of `edit`, `execute`, `mcp`, `fetch`, `other`"},
      {"init version", init, R"({"protocolVersion":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"session id", created, R"({"modes":null})", "missing field `sessionId`"},
      {"update params", update, R"({"update":{}})", "missing field `sessionId`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A non-fatal check, so one wrong text does not hide the cases after it; the trace above names
    // the case that failed.
    EXPECT_EQ(c.read(json::parse(c.input)), c.refusal);
  }
}

TEST(WireRecords, ReadValuesAreKept) {
  // Both keys are present, and the error lacks its message, so it would not read by itself. That
  // does not spoil the reply.
  auto r = parse_response_message(
      json::parse(R"({"jsonrpc":"2.0","id":"a","result":{"x":1},"error":{"code":1}})"));
  ASSERT_TRUE(r);
  ASSERT_TRUE(std::holds_alternative<ACPResultMessage>(*r));  // the result form wins
  EXPECT_EQ(std::get<ACPResultMessage>(*r).id, "a");

  // The second entry has no optionId and is dropped alone; the list is not refused, so one option
  // remains.
  auto opts = read_permission_options(
      json::parse(R"([{"optionId":"once","name":"Allow","kind":"allow_once"},{"label":"x"}])"));
  ASSERT_EQ(opts.size(), 1u);
  EXPECT_EQ(opts[0].option_id, "once");
  EXPECT_FALSE(opts[0].label.has_value());

  // Positional form at two levels: options come third and multiSelect fourth, and the inner ["a"]
  // is an option whose first field is its label.
  auto q = read_question(json::parse(R"(["q","h",[["a"]],true])"));
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->multi_select);
  EXPECT_EQ(q->options.at(0).label, "a");

  // An explicit null id reads as no id. Null params are accepted because the key is there; the
  // table above shows a missing key being refused.
  auto req = read_request_message(json::parse(R"({"id":null,"method":"m","params":null})"));
  ASSERT_TRUE(req);
  EXPECT_FALSE(req->id.has_value());
  EXPECT_TRUE(req->params.is_null());

  // The key is the id's JSON text, so the quotes keep a string id apart from a number with the
  // same digits.
  EXPECT_EQ(id_key(7), "7");
  EXPECT_EQ(id_key("a7"), "\"a7\"");
}

}  // namespace

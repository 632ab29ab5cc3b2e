/*
 * Pins down how a KestrovaConfig is read from JSON and written back, down to the exact refusal
 * texts. There are two ways in: the text reader, whose errors carry a line and column and which
 * can see repeated fields, and the reader of already parsed values, which can do neither. Two
 * small helpers reduce either result to one string for comparison. The later tests cover defaults,
 * the written forms, the round trip between them, and the readers for single sections.
 */
#include <gtest/gtest.h>

#include "agent_config/records.h"

namespace {

using namespace sorvanti::agent_config;

// Success becomes the word ok, so a check needs just one string. The error text from this path
// ends with the position in the input.
std::string text_error(std::string_view text) {
  auto r = kestrova_config_from_text(text);
  return r ? std::string("ok") : r.error();
}

// The counterpart for parsed values, whose errors have no position. With ok for success, accepted
// and refused inputs can share one table.
std::string value_error(const json& v) {
  auto r = kestrova_config_from_value(v);
  return r ? std::string("ok") : r.error();
}

TEST(AgentConfigRecords, RefusalsOfParsedValues) {
  // The JSON library takes a brace list as an object when its elements are all pairs starting with
  // a string, and otherwise as an array; keep that in mind when adding cases. The cases probe
  // limits: 4294967295 is the largest u32 and passes, one more is refused. Null is refused for a
  // plugin's enabled but accepted for a server's. A record may also come as an array of its
  // fields, which is why some refusals speak of lengths.
  struct Case {
    json input;
    std::string expected;
  } cases[] = {
      {json::object(), "missing field `version`"},
      {{{"version", 1}}, "ok"},
      {{{"version", "1"}}, "invalid type: string \"1\", expected u32"},
      {{{"version", -1}}, "invalid value: integer `-1`, expected u32"},
      {{{"version", 1.5}}, "invalid type: floating point `1.5`, expected u32"},
      {{{"version", 4294967295u}}, "ok"},
      {{{"version", 4294967296u}}, "invalid value: integer `4294967296`, expected u32"},
      {{{"version", 1}, {"plugins", nullptr}}, "invalid type: null, expected a sequence"},
      {{{"version", 1}, {"providers", nullptr}}, "invalid type: null, expected a map"},
      {{{"version", 1}, {"plugins", {{{"name", "p"}, {"enabled", nullptr}}}}},
       "invalid type: null, expected a boolean"},
      {{{"version", 1}, {"plugins", {json::object()}}}, "missing field `name`"},
      {{{"version", 1}, {"mcpServers", {{{"command", "x"}}}}}, "missing field `name`"},
      {{{"version", 1}, {"mcpServers", {{{"name", "m"}, {"enabled", nullptr}}}}}, "ok"},
      {{{"version", 1}, {"mcpServers", {{{"name", "m"}, {"env", {{{"name", "A"}}}}}}}},
       "missing field `value`"},
      {{{"version", 1}, {"hooks", {{"Stop", {{{"hooks", {{{"type", "command"}, {"command", "x"}, {"timeout", 30.5}}}}}}}}}},
       "invalid type: floating point `30.5`, expected u64"},
      {{{"version", 1}, {"hooks", {{"Stop", {{{"hooks", {{{"type", "command"}, {"command", "x"}, {"timeout", -3}}}}}}}}}},
       "invalid value: integer `-3`, expected u64"},
      {{{"version", 1}, {"agents", {{{"systemPrompt", "s"}}}}}, "missing field `agentType`"},
      {{{"version", 1}, {"agents", {{{"agentType", "a"}, {"whenToUse", "w"}, {"systemPrompt", "s"}}}}},
       "missing field `allowedTools`"},
      {{{"version", 1}, {"commands", {"x"}}}, "invalid type: string \"x\", expected struct CommandConfig"},
      {{{"version", 1}, {"commands", {{"n", "c", "extra"}}}}, "invalid length 3, expected fewer elements in array"},
      {{{"version", 1}, {"hooks", {{"Stop", {{{"hooks", {{"command"}}}}}}}}},
       "invalid length 1, expected struct HookCommand with 3 elements"},
      {json::array(), "invalid length 0, expected struct KestrovaConfig with 7 elements"},
      {json(true), "invalid type: boolean `true`, expected struct KestrovaConfig"},
      // Other spellings of field names are no fields.
      {{{"version", 1}, {"mcp_servers", 5}, {"Plugins", 5}}, "ok"},
  };
  // The cases have no names, so the input is printed to show which one failed.
  for (const auto& c : cases) EXPECT_EQ(value_error(c.input), c.expected) << c.input.dump();
}

TEST(AgentConfigRecords, RefusalsOfText) {
  // The missing field is noticed at the closing brace, which is column 2.
  EXPECT_EQ(text_error("{}"), "missing field `version` at line 1 column 2");
  EXPECT_EQ(text_error("{\"version\":1,\"commands\":[{\"name\":\"a\",\"name\":\"b\",\"content\":\"c\"}]}"),
            "duplicate field `name` at line 1 column 47");
  // The position is that of the brace after the comma: the comma is column 14 and the brace column
  // 15.
  EXPECT_EQ(text_error("{\"version\": 1,}"), "trailing comma at line 1 column 15");
  // The blank after the object is allowed; the error points at the x in column 16.
  EXPECT_EQ(text_error("{\"version\": 1} x"), "trailing characters at line 1 column 16");
  // Columns start again on each line: after two blanks, the name, the colon and a blank, null
  // fills columns 14 to 17, and its last letter is reported.
  EXPECT_EQ(text_error("{\n  \"version\": 1,\n  \"plugins\": null\n}"),
            "invalid type: null, expected a sequence at line 3 column 17");
  // The same repetition in a parsed value is no error: the later value counts.
  auto v = kestrova_config_from_value(json::parse(
      "{\"version\":1,\"commands\":[{\"name\":\"a\",\"name\":\"b\",\"content\":\"c\"}]}"));
  // json::parse has already merged the two names into one, so this reader has no repetition left
  // to refuse.
  ASSERT_TRUE(v);
  EXPECT_EQ(v->commands.at(0).name, "b");
  // A hooks object naming one event twice keeps the later list, from text too.
  auto t = kestrova_config_from_text(
      "{\"version\":1,\"hooks\":{\"Stop\":[{\"matcher\":\"a\"}],\"Stop\":[{\"matcher\":\"b\"}]}}");
  ASSERT_TRUE(t) << t.error();
  // Event names are keys of a map and not fields of a record, so the duplicate check that refuses
  // a repeated name does not apply to them.
  EXPECT_EQ(t->hooks.at("Stop").at(0).matcher, "b");
}

TEST(AgentConfigRecords, DefaultsAndWrittenForms) {
  // A default object has version 0 and writes it out, although text without a version is refused:
  // the default belongs to the object, not to the reader.
  KestrovaConfig empty;
  // Comparing the text fixes the field order, which is not alphabetical, and shows that empty
  // sections are written and not left out.
  EXPECT_EQ(to_compact_json(empty),
            "{\"version\":0,\"providers\":{},\"plugins\":[],\"mcpServers\":[],\"commands\":[],"
            "\"hooks\":{},\"agents\":[]}");
  // Two blanks per level, empty containers kept on one line, and no line break at the end.
  EXPECT_EQ(to_pretty_json(empty),
            "{\n  \"version\": 0,\n  \"providers\": {},\n  \"plugins\": [],\n  \"mcpServers\": [],\n"
            "  \"commands\": [],\n  \"hooks\": {},\n  \"agents\": []\n}");

  // Gives few of the optional fields, so the written form below shows what is filled in. The
  // metadata keys are out of order on purpose, and the agent carries an unknown field.
  auto r = kestrova_config_from_text(R"({
    "version": 1,
    "providers": {"p": {"metadata": {"z": 1, "a": [1.5, 2, "é"]}}},
    "plugins": [{"name": "plug"}],
    "mcpServers": [{"name": "m"}],
    "hooks": {"Stop": [{"hooks": [{"type": "command", "command": "echo \"hi\""}]}]},
    "agents": [{"agentType": "t", "whenToUse": "w", "allowedTools": [], "systemPrompt": "s",
                "location": "elsewhere", "extra": 1}]
  })");
  ASSERT_TRUE(r) << r.error();
  // A plugin without enabled counts as off, while a server without it stays unset, so a later
  // reader of the record can tell silence from a plain false.
  EXPECT_FALSE(r->plugins[0].enabled);
  EXPECT_EQ(r->mcp_servers[0].command, "");
  EXPECT_FALSE(r->mcp_servers[0].enabled.has_value());
  EXPECT_EQ(r->agents[0].location, "elsewhere");
  // Unset optional fields appear as null, the unknown extra is gone, and the metadata keys come
  // out sorted with 2 still an integer beside 1.5.
  EXPECT_EQ(
      to_compact_json(*r),
      R"({"version":1,"providers":{"p":{"env":{},"metadata":{"a":[1.5,2,"é"],"z":1}}},)"
      R"("plugins":[{"name":"plug","enabled":false,"commands":[],"hooks":{},"agents":[]}],)"
      R"("mcpServers":[{"name":"m","command":"","args":[],"env":[],"enabled":null}],"commands":[],)"
      R"("hooks":{"Stop":[{"matcher":null,"hooks":[{"type":"command","command":"echo \"hi\"","timeout":null}]}]},)"
      R"("agents":[{"agentType":"t","whenToUse":"w","allowedTools":[],"systemPrompt":"s","name":null,)"
      R"("description":null,"allowedMcps":null,"proactive":null,"location":"elsewhere","model":null,)"
      R"("isInheritTools":null,"isInheritMcps":null}]})");
  // Written and read back, nothing changes; both forms carry the same value.
  auto back = kestrova_config_from_text(to_pretty_json(*r));
  ASSERT_TRUE(back) << back.error();
  // Works because the reader accepts the nulls that the writer puts in for unset optional fields;
  // if one of them were refused, a saved configuration could not be loaded again.
  EXPECT_EQ(*back, *r);
  // Parsing both first takes the whitespace out of the comparison.
  EXPECT_EQ(json::parse(to_pretty_json(*r)), json::parse(to_compact_json(*r)));
  EXPECT_NE(to_pretty_json(*r).back(), '\n');
}

TEST(AgentConfigRecords, SectionReaders) {
  // Each section reader takes the bare value of its section, so no version or surrounding object
  // is needed.
  auto servers = mcp_servers_from_value(json::parse(R"([{"name":"a","args":["x"],"enabled":false}])"));
  ASSERT_TRUE(servers);
  // The field is optional: this passes for a stored false but not for an unset one.
  EXPECT_EQ(servers->at(0).enabled, false);
  EXPECT_EQ(mcp_servers_from_value(json::object()).error(), "invalid type: map, expected a sequence");
  EXPECT_EQ(commands_from_value(json::parse(R"([{"name":"a"}])")).error(), "missing field `content`");
  EXPECT_EQ(sub_agents_from_value(json::parse(R"([{}])")).error(), "missing field `agentType`");
  // Hooks are keyed by event name, so here a list is the wrong shape, the reverse of the server
  // case above.
  EXPECT_EQ(hooks_from_value(json::array()).error(), "invalid type: sequence, expected a map");
  auto hooks = hooks_from_value(json::parse(R"({"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"x","timeout":5}]}]})"));
  ASSERT_TRUE(hooks);
  // The event name is taken as a plain key at this stage; whether it names a known event is not
  // checked by this reader.
  EXPECT_EQ(hooks->at("PreToolUse").at(0).hooks.at(0).timeout, 5u);
}

}  // namespace

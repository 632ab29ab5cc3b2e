/*
 * Covers where the configuration files lie, how they are read and saved, and how the global and
 * project files merge into the settings of a session. The fixture points XDG_CONFIG_HOME and HOME
 * into a temporary directory, so the code under test resolves its usual paths there. Tests write
 * files at those paths, call the functions by scope, and compare the results. Merged hooks still
 * carry their event names as text; convert_hooks then turns those names into events.
 */
#include "agent_config/files.h"
#include "engine_support.h"

using namespace engine_test;
namespace ac = sorvanti::agent_config;
using E = ::acp::SessionHookEvent;

namespace {

// The order of the members matters: the paths are built from tmp and the environment variables
// from the paths, and members are initialised in the order they are declared. Destruction runs the
// other way, so the variables go before the directory. The folders themselves are not created
// here.
class AgentConfigTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path config_home = tmp / "config";
  fs::path project = tmp / "project";
  EnvVar xdg{"XDG_CONFIG_HOME", config_home.string()};
  EnvVar home{"HOME", (tmp / "home").string()};

  // Must spell the same path that the code under test resolves from XDG_CONFIG_HOME; otherwise a
  // written file would go unseen and look like a missing one.
  fs::path global_file() const { return config_home / "sorvanti" / "velka.json"; }
  fs::path project_file() const { return project / ".sorvanti" / "velka.json"; }
};

TEST_F(AgentConfigTest, PathsOfTheScopes) {
  struct Case {
    // No value means the variable is unset, which is a different case from the empty string.
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string scope;
    std::string project_dir;
    std::string expected;  // a path, or the error text
    bool ok;
  };
  // No files are needed, since only paths are computed. A project path does not depend on HOME, a
  // folder name of blanks counts as missing, and Global is refused because scope names are
  // case-sensitive.
  const std::vector<Case> cases = {
      {"/x/cfg", "/h", "global", "", "/x/cfg/sorvanti/velka.json", true},
      {std::nullopt, "/h", "global", "", "/h/.config/sorvanti/velka.json", true},
      // An empty or relative XDG_CONFIG_HOME is not a configuration folder.
      {"", "/h", "global", "", "/h/.config/sorvanti/velka.json", true},
      {"relative/cfg", "/h", "global", "", "/h/.config/sorvanti/velka.json", true},
      {std::nullopt, std::nullopt, "global", "", "Unable to resolve config directory", false},
      {std::nullopt, "/h", "project", "/p", "/p/.sorvanti/velka.json", true},
      {std::nullopt, "/h", "project", "   ", "projectDir is required", false},
      {std::nullopt, "/h", "Global", "", "scope must be 'project' or 'global'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope + " xdg=" + c.xdg.value_or("(unset)"));
    // Set on top of the fixture's values and kept until the end of the iteration, so the call
    // below sees this case's environment.
    EnvVar x("XDG_CONFIG_HOME", c.xdg);
    EnvVar h("HOME", c.home);
    auto r = ac::agent_config_path(c.scope, c.project_dir);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->string(), c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.expected);
    }
  }
}

TEST_F(AgentConfigTest, ReadingOneScope) {
  // The scope text is trimmed; a missing file exists false.
  auto missing = ac::read_agent_config(" global ", "");
  // A missing file is a normal result and not an error; the path is still filled in, so a caller
  // can tell where the file would be.
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(missing->exists);
  EXPECT_EQ(missing->path, global_file());
  auto empty = ac::load_agent_config("global", "");
  ASSERT_TRUE(empty);
  // Loading hides the difference between a missing file and an empty configuration, which reading
  // reports through exists.
  EXPECT_EQ(*empty, ac::KestrovaConfig{});

  write_file(project_file(), "{\"version\": 1, \"commands\": [}");
  auto bad = ac::read_agent_config("project", project.string());
  ASSERT_FALSE(bad);
  // Only the start is compared: our prefix and the path are fixed here, while the parser's own
  // words may differ.
  EXPECT_EQ(bad.error().rfind("Failed to parse " + project_file().string() + ": ", 0), 0u)
      << bad.error();

  // A repeated field can be refused only while the text is being read, so this shows that the file
  // does not pass through a parsed value first.
  write_file(project_file(), "{\"version\": 1, \"commands\": [{\"name\": \"a\", \"name\": \"b\", \"content\": \"x\"}]}");
  auto dup = ac::read_agent_config("project", project.string());
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("duplicate field `name`"), std::string::npos) << dup.error();

  // The byte FF cannot occur in UTF-8. The expected error says read and not parse, so the encoding
  // is checked before the JSON is looked at.
  write_file(project_file(), "{\"version\": 1, \"commands\": [{\"name\": \"\xFF\", \"content\": \"x\"}]}");
  auto invalid = ac::read_agent_config("project", project.string());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().rfind("Failed to read " + project_file().string() + ": ", 0), 0u);

  write_file(project_file(), "{\"version\": 3}");
  auto good = ac::read_agent_config("project", project.string());
  ASSERT_TRUE(good) << good.error();
  EXPECT_TRUE(good->exists);
  // The version is stored as given; reading does not hold it to a particular number.
  EXPECT_EQ(good->config->version, 3u);
}

TEST_F(AgentConfigTest, MergeOfGlobalAndProject) {
  // Names carry their origin, so a merged list shows where an entry came from. The plugin named
  // off has no enabled field and so counts as disabled. The key Stop differs from stop on purpose
  // and must not leak into that list.
  const std::string global = R"({
    "version": 1,
    "plugins": [
      {"name": "p1", "enabled": true,
       "commands": [{"name": "p1-cmd", "content": "c"}],
       "agents": [{"agentType": "p1-agent", "whenToUse": "w", "allowedTools": [], "systemPrompt": "s"}],
       "hooks": {"stop": [{"hooks": [{"type": "command", "command": "p1-stop"}]}]}},
      {"name": "p2", "enabled": true,
       "hooks": {"stop": [{"hooks": [{"type": "command", "command": "p2-stop"}]}],
                 "pre_tool_use": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "p2-pre", "timeout": 5}]}]}},
      {"name": "off", "commands": [{"name": "off-cmd", "content": "c"}],
       "hooks": {"stop": [{"hooks": [{"type": "command", "command": "off-stop"}]}]}}
    ],
    "mcpServers": [{"name": "g-mcp", "command": "run"}, {"name": "g-off", "command": "x", "enabled": false}],
    "commands": [{"name": "g-cmd", "content": "c"}],
    "hooks": {"stop": [{"hooks": [{"type": "command", "command": "g-stop"}]}],
              "preToolUse": [{"hooks": [{"type": "command", "command": "g-pre"}]}],
              "Stop": [{"hooks": [{"type": "command", "command": "capital"}]}]},
    "agents": [{"agentType": "g-agent", "whenToUse": "w", "allowedTools": ["Read"], "systemPrompt": "s"}]
  })";
  write_file(global_file(), global);

  struct Case {
    std::string name;
    std::optional<std::string> project;  // project file content; none: no file
    // Order counts in these lists: the entries of the file itself come first, then those of its
    // enabled plugins.
    std::vector<std::string> commands;
    std::vector<std::string> agents;
    std::vector<std::string> mcp;
    std::vector<std::string> stop_hooks;  // commands under "stop", in order
  };
  // A non-empty project section replaces the whole global section, not single entries. In the
  // fourth case the project hooks name just subagentStop, yet g-stop disappears too; p1-stop goes
  // with the replaced plugins, which leaves pp-stop. An empty list does not replace anything. The
  // disabled server g-off stays in the merged list.
  const std::vector<Case> cases = {
      {"global alone", std::nullopt, {"g-cmd", "p1-cmd"}, {"g-agent", "p1-agent"},
       {"g-mcp", "g-off"}, {"g-stop", "p1-stop", "p2-stop"}},
      {"a project command list hides the global commands only",
       R"({"version": 1, "commands": [{"name": "proj-cmd", "content": "c"}]})",
       {"proj-cmd", "p1-cmd"}, {"g-agent", "p1-agent"}, {"g-mcp", "g-off"},
       {"g-stop", "p1-stop", "p2-stop"}},
      {"empty project plugins keep the global plugins", R"({"version": 1, "plugins": []})",
       {"g-cmd", "p1-cmd"}, {"g-agent", "p1-agent"}, {"g-mcp", "g-off"},
       {"g-stop", "p1-stop", "p2-stop"}},
      {"project plugins and hooks replace the global ones",
       R"({"version": 1, "plugins": [{"name": "pp", "enabled": true, "hooks": {"stop": [{"hooks": [{"type": "command", "command": "pp-stop"}]}]}}],
          "hooks": {"subagentStop": [{"hooks": [{"type": "command", "command": "proj-sub"}]}]},
          "mcpServers": [{"name": "p-mcp"}]})",
       {"g-cmd"}, {"g-agent"}, {"p-mcp"}, {"pp-stop"}},
      {"an unreadable project file leaves the global configuration", "{not json",
       {"g-cmd", "p1-cmd"}, {"g-agent", "p1-agent"}, {"g-mcp", "g-off"},
       {"g-stop", "p1-stop", "p2-stop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears the project file of the previous case. The first time there is nothing to remove, and
    // the error code keeps a failure from throwing.
    fs::remove(project_file(), ec);
    if (c.project) write_file(project_file(), *c.project);
    auto s = ac::build_session_agent_settings(project.string());
    std::vector<std::string> names;
    for (auto& x : s.commands) names.push_back(x.name);
    EXPECT_EQ(names, c.commands);
    names.clear();
    for (auto& x : s.agents) names.push_back(x.agent_type);
    EXPECT_EQ(names, c.agents);
    names.clear();
    for (auto& x : s.mcp_servers) names.push_back(x.name);
    EXPECT_EQ(names, c.mcp);
    names.clear();
    // Indexing gives an empty list when the key is absent. The key is matched as written, since
    // names are not yet converted at this point.
    for (auto& group : s.hooks["stop"])
      for (auto& h : group.hooks) names.push_back(h.command);
    EXPECT_EQ(names, c.stop_hooks);
  }

  // Without a project folder only the global scope counts.
  auto global_only = ac::build_session_agent_settings("");
  // These are g-cmd and p1-cmd, the same two as in the first case.
  EXPECT_EQ(global_only.commands.size(), 2u);

  // Hook names: both spellings of one event meet in one list; unknown names are dropped.
  fs::remove(project_file());
  // Works on the global file alone, as the project file has just been removed.
  auto hooks = ac::convert_hooks(ac::build_session_agent_settings(project.string()).hooks);
  // Four keys go in: stop, Stop, preToolUse and pre_tool_use. The capital Stop is dropped and the
  // last two become one event, which leaves two.
  EXPECT_EQ(hooks.size(), 2u);
  ASSERT_TRUE(hooks.contains(E::Stop));
  // The three are g-stop, p1-stop and p2-stop; the commands of the disabled plugin and of the
  // capital key are absent.
  EXPECT_EQ(hooks[E::Stop].size(), 3u);
  ASSERT_TRUE(hooks.contains(E::PreToolUse));
  std::vector<std::string> pre;
  for (auto& m : hooks[E::PreToolUse]) pre.push_back(m.hooks.at(0).command);
  // Sorted because the order in which the two spellings are joined is not part of what is promised
  // here.
  std::sort(pre.begin(), pre.end());
  EXPECT_EQ(pre, (std::vector<std::string>{"g-pre", "p2-pre"}));
  for (auto& m : hooks[E::PreToolUse]) {
    // Found by its command for the same reason, to check that matcher, timeout and type survive
    // the conversion.
    if (m.hooks[0].command == "p2-pre") {
      EXPECT_EQ(m.matcher, "Bash");
      EXPECT_EQ(m.hooks[0].timeout, 5u);
      EXPECT_EQ(m.hooks[0].type, "command");
    }
  }
}

TEST(HookNames, EveryAcceptedSpelling) {
  // No event means that the name is dropped without an error. Camel case with a small first letter
  // and snake case are accepted; a capital first letter or a name run together in small letters is
  // not.
  const std::vector<std::pair<std::string, std::optional<E>>> table = {
      {"preToolUse", E::PreToolUse},        {"pre_tool_use", E::PreToolUse},
      {"postToolUse", E::PostToolUse},      {"post_tool_use", E::PostToolUse},
      {"stop", E::Stop},                    {"subagentStop", E::SubagentStop},
      {"subagent_stop", E::SubagentStop},   {"setUpEnvironment", E::SetUpEnvironment},
      {"set_up_environment", E::SetUpEnvironment},
      {"PreToolUse", std::nullopt},         {"Stop", std::nullopt},
      {"pretooluse", std::nullopt},         {"session_start", std::nullopt},
  };
  for (const auto& [name, event] : table) {
    SCOPED_TRACE(name);
    // The list holds one real command, so an empty result can only come from the name.
    ac::HooksMap m{{name, {ac::HookConfig{std::nullopt, {ac::HookCommand{"command", "x", std::nullopt}}}}}};
    auto out = ac::convert_hooks(m);
    if (event) {
      // Must hold before begin is dereferenced on the next line.
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out.begin()->first, *event);
    } else {
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST_F(AgentConfigTest, SavedFilesArePrivate) {
  ac::KestrovaConfig config;
  config.version = 1;
  // A server's environment can hold keys such as this one, which is why the file mode matters. The
  // unset last field also takes part in the round trip below.
  config.mcp_servers.push_back({"srv", "run", {}, {{"API_KEY", "secret"}}, std::nullopt});
  for (const std::string scope : {"global", "project"}) {
    SCOPED_TRACE(scope);
    // Neither the configuration folder nor the project folder exists yet, so saving has to create
    // them.
    auto path = ac::save_agent_config(scope, project.string(), config);
    ASSERT_TRUE(path) << path.error();
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    // The mask removes the file type bits. The comparison is exact: the owner may read and write,
    // and group and others get nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    auto back = ac::load_agent_config(scope, project.string());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, config);
  }
}

}  // namespace

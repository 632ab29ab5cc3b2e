/*
 * Locates, reads and writes the agent configuration of a scope, and builds a session's settings
 * from it. agent_config_path() maps "global" or "project" to a file; read_agent_config() and
 * save_agent_config() go through it, and load_agent_config() turns a missing file into an empty
 * configuration. build_session_agent_settings() loads both scopes, lets project sections win and
 * adds what enabled plugins bring. convert_hooks() translates the resulting hook names into the
 * client's events.
 */
#include "sorvanti/utf8.h"
#include "agent_config/files.h"

#include <fmt/format.h>
#include <cstdlib>
#include <system_error>

#include "sorvanti/text.h"
#include "sorvanti/fsutil.h"

namespace sorvanti::agent_config {
namespace {

namespace fs = std::filesystem;

using sv::text::trim;

using sv::utf8::valid_utf8;

// The user's configuration folder. An empty or relative XDG_CONFIG_HOME is ignored (the base
// directory rules call it invalid; taken as it is, it would name a folder relative to wherever
// the program happens to run).
std::optional<fs::path> config_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) {
    std::string_view v(xdg);
    // Anything else falls through to HOME, as if the variable were not set.
    if (!v.empty() && v.front() == '/' && valid_utf8(v)) return fs::path(std::string(v));
  }
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config";
  return std::nullopt;
}

}  // namespace

// The scope is compared exactly; the read and save functions trim it beforehand. With HOME=/home/u
// and no XDG_CONFIG_HOME, "global" leads to the folder /home/u/.config/sorvanti, while "project"
// uses .sorvanti inside the project. project_dir is trimmed only to test for emptiness and enters
// the path as given.
sv::Result<fs::path> agent_config_path(std::string_view scope, std::string_view project_dir) {
  if (scope == "global") {
    auto dir = config_dir();
    if (!dir) return sv::err("Unable to resolve config directory");
    return *dir / "sorvanti" / std::string(kConfigFileName);
  }
  if (scope == "project") {
    if (trim(project_dir).empty()) return sv::err("projectDir is required");
    return fs::path(std::string(project_dir)) / ".sorvanti" / std::string(kConfigFileName);
  }
  return sv::err("scope must be 'project' or 'global'");
}

sv::Result<AgentConfigFile> read_agent_config(std::string_view scope,
                                              std::string_view project_dir) {
  auto path = agent_config_path(trim(scope), project_dir);
  if (!path) return sv::err(std::move(path).error());
  AgentConfigFile out;
  // Filled in before the file is looked for, so a caller learns the path even when nothing is
  // there yet.
  out.path = *path;
  std::error_code ec;
  // A missing file is a success with no config set, not an error; load_agent_config() relies on
  // this.
  if (!fs::exists(*path, ec) || ec) return out;
  auto text = sv::fsutil::read_file(*path);
  if (!text) return sv::err(fmt::format("Failed to read {}: {}", path->string(), text.error()));
  if (!valid_utf8(*text)) {
    return sv::err(fmt::format("Failed to read {}: stream did not contain valid UTF-8",
                               path->string()));
  }
  auto config = kestrova_config_from_text(*text);
  if (!config) {
    return sv::err(fmt::format("Failed to parse {}: {}", path->string(), config.error()));
  }
  out.exists = true;
  out.config = std::move(config).value();
  return out;
}

sv::Result<KestrovaConfig> load_agent_config(std::string_view scope, std::string_view project_dir) {
  auto file = SV_TRY(read_agent_config(scope, project_dir));
  if (!file.config) return KestrovaConfig{};
  return std::move(*file.config);
}

sv::Result<fs::path> save_agent_config(std::string_view scope, std::string_view project_dir,
                                       const KestrovaConfig& config) {
  auto path = agent_config_path(trim(scope), project_dir);
  if (!path) return sv::err(std::move(path).error());
  const fs::path dir = path->parent_path();
  // The folder has to exist before the file can be written into it, and a failure here leaves any
  // existing file untouched.
  if (auto st = sv::fsutil::create_private_dirs(dir); !st) {
    return sv::err(fmt::format("Failed to create {}: {}", dir.string(), st.error()));
  }
  // 0600 whatever the file held before: it may carry keys and MCP server env values.
  if (auto st = sv::fsutil::atomic_write(*path, to_pretty_json(config)); !st) {
    return sv::err(fmt::format("Failed to write {}: {}", path->string(), st.error()));
  }
  return *path;
}

namespace {

template <class T>
void append(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

SessionAgentSettings build_session_agent_settings(std::string_view project_dir) {
  auto global_r = load_agent_config("global", project_dir);
  // A scope that fails to load counts as empty, so a session can still be built from the other
  // one.
  KestrovaConfig global = global_r ? std::move(global_r).value() : KestrovaConfig{};
  auto project_r = load_agent_config("project", project_dir);
  KestrovaConfig project = project_r ? std::move(project_r).value() : KestrovaConfig{};

  // A non-empty project section replaces the global one as a whole.
  auto& plugins = project.plugins.empty() ? global.plugins : project.plugins;
  // These are references into global or project, both of which live until the function returns.
  // The choice is made per section: one project command hides three global ones, while empty
  // project hooks still let the global hooks through.
  auto& mcp_servers = project.mcp_servers.empty() ? global.mcp_servers : project.mcp_servers;
  auto& commands = project.commands.empty() ? global.commands : project.commands;
  auto& hooks = project.hooks.empty() ? global.hooks : project.hooks;
  auto& agents = project.agents.empty() ? global.agents : project.agents;

  SessionAgentSettings out;
  // Copied, because plugin entries are appended below.
  out.commands = commands;
  out.hooks = hooks;
  out.agents = agents;
  for (const auto& plugin : plugins) {
    if (!plugin.enabled) continue;
    append(out.commands, plugin.commands);
    append(out.agents, plugin.agents);
    // Plugin hooks join the list already held for the same event, after the configured ones; an
    // event not seen before gets a new list.
    for (const auto& [event, list] : plugin.hooks) append(out.hooks[event], list);
  }
  out.mcp_servers = mcp_servers;
  return out;
}

::acp::SessionHooks convert_hooks(const HooksMap& hooks) {
  using E = ::acp::SessionHookEvent;
  // Both spellings of a name map to one event. The string_view keys point at literals, so they
  // stay valid as long as the map.
  static const std::map<std::string_view, E> kNames = {
      {"preToolUse", E::PreToolUse},         {"pre_tool_use", E::PreToolUse},
      {"postToolUse", E::PostToolUse},       {"post_tool_use", E::PostToolUse},
      {"stop", E::Stop},                     {"subagentStop", E::SubagentStop},
      {"subagent_stop", E::SubagentStop},    {"setUpEnvironment", E::SetUpEnvironment},
      {"set_up_environment", E::SetUpEnvironment},
  };
  ::acp::SessionHooks out;
  for (const auto& [name, configs] : hooks) {
    auto it = kNames.find(name);
    // An unknown event name is skipped without an error, and the remaining hooks are still
    // converted.
    if (it == kNames.end()) continue;
    // Entries under both spellings end up in one list: two under "preToolUse" and one under
    // "pre_tool_use" give three matchers for PreToolUse.
    auto& list = out[it->second];
    for (const auto& config : configs) {
      ::acp::SessionHookMatcher m;
      m.matcher = config.matcher;
      for (const auto& h : config.hooks) m.hooks.push_back({h.type, h.command, h.timeout});
      list.push_back(std::move(m));
    }
  }
  return out;
}

}  // namespace sorvanti::agent_config

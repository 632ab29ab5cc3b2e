// Where the agent configuration files lie, how one is read and written, and how the global and
// project scopes and the enabled plugins merge into what a new agent session receives.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_config/records.h"
#include "sorvanti/result.h"
#include "acp/protocol.h"

namespace sorvanti::agent_config {

inline constexpr std::string_view kConfigFileName = "velka.json";

// What reading one scope found.
struct AgentConfigFile {
  std::filesystem::path path;
  bool exists = false;
  std::optional<KestrovaConfig> config;  // present exactly when exists
};

// The file of a scope: "global" ($XDG_CONFIG_HOME, else $HOME/.config, then
// sorvanti/velka.json) or "project" (<projectDir>/.sorvanti/velka.json). Looks at no file.
// Errors: "scope must be 'project' or 'global'", "projectDir is required",
// "Unable to resolve config directory".
sv::Result<std::filesystem::path> agent_config_path(std::string_view scope,
                                                    std::string_view project_dir);

// Reads a scope's file (the scope text is trimmed). Errors: the path errors,
// "Failed to read {}: {}", "Failed to parse {}: {}".
sv::Result<AgentConfigFile> read_agent_config(std::string_view scope, std::string_view project_dir);

// A scope's configuration; the empty configuration when its file is absent.
sv::Result<KestrovaConfig> load_agent_config(std::string_view scope, std::string_view project_dir);

// Writes a scope's file whole in the pretty form, creating its folder. The file is private to
// the user (0600): it may hold provider keys and MCP server environment values.
// Errors: the path errors, "Failed to create {}: {}", "Failed to write {}: {}".
sv::Result<std::filesystem::path> save_agent_config(std::string_view scope,
                                                    std::string_view project_dir,
                                                    const KestrovaConfig& config);

// What a new session gets from the merged configuration.
struct SessionAgentSettings {
  std::vector<CommandConfig> commands;
  std::vector<SubAgentConfig> agents;
  std::vector<McpServerConfig> mcp_servers;  // disabled entries included
  HooksMap hooks;                            // keyed by the event names as written
};

// Merges the global and project scopes for a session whose working folder is project_dir
// (empty: the global scope alone). A scope that cannot be read counts as empty. Never fails.
SessionAgentSettings build_session_agent_settings(std::string_view project_dir);

// Translates configured hook event names ("preToolUse"/"pre_tool_use", ..., "stop") into the
// client's hook events; unknown names are dropped.
::acp::SessionHooks convert_hooks(const HooksMap& hooks);

}  // namespace sorvanti::agent_config

// The agent configuration: which MCP servers, custom commands, hooks and sub-agents a new agent
// session gets, with the user's plugins and model providers beside them. Plain records, read
// strictly from JSON text (the configuration files) or from a parsed value (IPC arguments), and
// written in a pretty form (files) and a compact form (answers to the interface).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvanti/jsonkit.h"
#include "sorvanti/result.h"

namespace sorvanti::agent_config {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

struct ProviderConfig {
  std::map<std::string, std::string> env;
  std::optional<json> metadata;  // free-form; null reads as none
  bool operator==(const ProviderConfig&) const = default;
};

struct McpServerEnv {
  std::string name;
  std::string value;
  bool operator==(const McpServerEnv&) const = default;
};

// The `command` that marks a remote MCP server; its address is the first of `args`.
inline constexpr std::string_view kRemoteMcpCommand = "kestrova-remote-mcp";

struct McpServerConfig {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<McpServerEnv> env;
  std::optional<bool> enabled;  // none counts as enabled
  bool operator==(const McpServerConfig&) const = default;
};

struct CommandConfig {
  std::string name;
  std::string content;
  bool operator==(const CommandConfig&) const = default;
};

struct HookCommand {
  std::string type;
  std::string command;
  std::optional<std::uint64_t> timeout;
  bool operator==(const HookCommand&) const = default;
};

struct HookConfig {
  std::optional<std::string> matcher;
  std::vector<HookCommand> hooks;
  bool operator==(const HookConfig&) const = default;
};

// Hook event name (free text here) to its groups of actions.
using HooksMap = std::map<std::string, std::vector<HookConfig>>;

struct SubAgentConfig {
  std::string agent_type;
  std::string when_to_use;
  std::vector<std::string> allowed_tools;
  std::string system_prompt;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> allowed_mcps;
  std::optional<bool> proactive;
  std::optional<std::string> location;  // "project" or "global" reach a session; kept as read
  std::optional<std::string> model;
  std::optional<bool> is_inherit_tools;
  std::optional<bool> is_inherit_mcps;
  bool operator==(const SubAgentConfig&) const = default;
};

struct PluginConfig {
  std::string name;
  bool enabled = false;
  std::vector<CommandConfig> commands;
  HooksMap hooks;
  std::vector<SubAgentConfig> agents;
  bool operator==(const PluginConfig&) const = default;
};

// The whole configuration of one scope. The default value (version 0, every section empty)
// stands for an absent or unreadable file.
struct KestrovaConfig {
  std::uint32_t version = 0;
  std::map<std::string, ProviderConfig> providers;
  std::vector<PluginConfig> plugins;
  std::vector<McpServerConfig> mcp_servers;
  std::vector<CommandConfig> commands;
  HooksMap hooks;
  std::vector<SubAgentConfig> agents;
  bool operator==(const KestrovaConfig&) const = default;
};

// ---- reading ---------------------------------------------------------------------------------
// Refusals: "missing field `x`", "duplicate field `x`" (text only), "invalid type: ..., expected
// ...", "invalid value: ..., expected ..."; from text with " at line L column C" appended.

sv::Result<KestrovaConfig, std::string> kestrova_config_from_text(std::string_view text);
sv::Result<KestrovaConfig, std::string> kestrova_config_from_value(const json& value);

// Sections of a parsed value (the arguments of session creation).
sv::Result<std::vector<McpServerConfig>, std::string> mcp_servers_from_value(const json& value);
sv::Result<std::vector<CommandConfig>, std::string> commands_from_value(const json& value);
sv::Result<std::vector<SubAgentConfig>, std::string> sub_agents_from_value(const json& value);
sv::Result<HooksMap, std::string> hooks_from_value(const json& value);

// Record readers for composing into other records.
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, ProviderConfig& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, McpServerEnv& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, McpServerConfig& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, CommandConfig& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, HookCommand& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, HookConfig& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, SubAgentConfig& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, PluginConfig& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, KestrovaConfig& out);

// ---- writing ---------------------------------------------------------------------------------
// Every key is written, in declared order; none as null, empty lists as [] and maps as {}.

ordered_json to_json(const ProviderConfig& v);
ordered_json to_json(const McpServerEnv& v);
ordered_json to_json(const McpServerConfig& v);
ordered_json to_json(const CommandConfig& v);
ordered_json to_json(const HookCommand& v);
ordered_json to_json(const HookConfig& v);
ordered_json to_json(const HooksMap& v);
ordered_json to_json(const SubAgentConfig& v);
ordered_json to_json(const PluginConfig& v);
ordered_json to_json(const KestrovaConfig& v);

// Two-space indentation, one member per line, no line break after the closing brace.
std::string to_pretty_json(const KestrovaConfig& config);
// No white space at all.
std::string to_compact_json(const KestrovaConfig& config);

}  // namespace sorvanti::agent_config

#include "agent_config/records.h"

namespace sorvanti::agent_config {

using sv::jsonkit::Ctx;
using sv::jsonkit::Error;
using sv::jsonkit::RecordReader;

Error read_value(Ctx& ctx, const json& v, ProviderConfig& out) {
  RecordReader r("ProviderConfig");
  r.defaulted("env", out.env).optional("metadata", out.metadata);
  return r.read(ctx, v);
}

Error read_value(Ctx& ctx, const json& v, McpServerEnv& out) {
  RecordReader r("McpServerEnv");
  r.required("name", out.name).required("value", out.value);
  return r.read(ctx, v);
}

Error read_value(Ctx& ctx, const json& v, McpServerConfig& out) {
  RecordReader r("McpServerConfig");
  r.required("name", out.name)
      .defaulted("command", out.command)
      .defaulted("args", out.args)
      .defaulted("env", out.env)
      .optional("enabled", out.enabled);
  return r.read(ctx, v);
}

Error read_value(Ctx& ctx, const json& v, CommandConfig& out) {
  RecordReader r("CommandConfig");
  r.required("name", out.name).required("content", out.content);
  return r.read(ctx, v);
}

Error read_value(Ctx& ctx, const json& v, HookCommand& out) {
  RecordReader r("HookCommand");
  r.required("type", out.type).required("command", out.command).optional("timeout", out.timeout);
  return r.read(ctx, v);
}

Error read_value(Ctx& ctx, const json& v, HookConfig& out) {
  RecordReader r("HookConfig");
  r.optional("matcher", out.matcher).defaulted("hooks", out.hooks);
  return r.read(ctx, v);
}

Error read_value(Ctx& ctx, const json& v, SubAgentConfig& out) {
  RecordReader r("SubAgentConfig");
  r.required("agentType", out.agent_type)
      .required("whenToUse", out.when_to_use)
      .required("allowedTools", out.allowed_tools)
      .required("systemPrompt", out.system_prompt)
      .optional("name", out.name)
      .optional("description", out.description)
      .optional("allowedMcps", out.allowed_mcps)
      .optional("proactive", out.proactive)
      .optional("location", out.location)
      .optional("model", out.model)
      .optional("isInheritTools", out.is_inherit_tools)
      .optional("isInheritMcps", out.is_inherit_mcps);
  return r.read(ctx, v);
}

Error read_value(Ctx& ctx, const json& v, PluginConfig& out) {
  RecordReader r("PluginConfig");
  r.required("name", out.name)
      .defaulted("enabled", out.enabled)
      .defaulted("commands", out.commands)
      .defaulted("hooks", out.hooks)
      .defaulted("agents", out.agents);
  return r.read(ctx, v);
}

Error read_value(Ctx& ctx, const json& v, KestrovaConfig& out) {
  RecordReader r("KestrovaConfig");
  r.required("version", out.version)
      .defaulted("providers", out.providers)
      .defaulted("plugins", out.plugins)
      .defaulted("mcpServers", out.mcp_servers)
      .defaulted("commands", out.commands)
      .defaulted("hooks", out.hooks)
      .defaulted("agents", out.agents);
  return r.read(ctx, v);
}

sv::Result<KestrovaConfig, std::string> kestrova_config_from_text(std::string_view text) {
  return sv::jsonkit::from_text<KestrovaConfig>(text);
}

sv::Result<KestrovaConfig, std::string> kestrova_config_from_value(const json& value) {
  return sv::jsonkit::from_value<KestrovaConfig>(value);
}

sv::Result<std::vector<McpServerConfig>, std::string> mcp_servers_from_value(const json& value) {
  return sv::jsonkit::from_value<std::vector<McpServerConfig>>(value);
}

sv::Result<std::vector<CommandConfig>, std::string> commands_from_value(const json& value) {
  return sv::jsonkit::from_value<std::vector<CommandConfig>>(value);
}

sv::Result<std::vector<SubAgentConfig>, std::string> sub_agents_from_value(const json& value) {
  return sv::jsonkit::from_value<std::vector<SubAgentConfig>>(value);
}

sv::Result<HooksMap, std::string> hooks_from_value(const json& value) {
  return sv::jsonkit::from_value<HooksMap>(value);
}

// ---- writing ---------------------------------------------------------------------------------

namespace {

template <class T>
ordered_json opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  return ordered_json(*v);
}

ordered_json strings(const std::vector<std::string>& v) {
  ordered_json a = ordered_json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

template <class T>
ordered_json list(const std::vector<T>& v) {
  ordered_json a = ordered_json::array();
  for (const auto& item : v) a.push_back(to_json(item));
  return a;
}

}  // namespace

ordered_json to_json(const ProviderConfig& v) {
  ordered_json o = ordered_json::object();
  ordered_json env = ordered_json::object();
  for (const auto& [k, val] : v.env) env[k] = val;
  o["env"] = std::move(env);
  // A free-form value keeps the byte order of its members.
  o["metadata"] = v.metadata ? ordered_json::parse(v.metadata->dump()) : ordered_json(nullptr);
  return o;
}

ordered_json to_json(const McpServerEnv& v) {
  ordered_json o = ordered_json::object();
  o["name"] = v.name;
  o["value"] = v.value;
  return o;
}

ordered_json to_json(const McpServerConfig& v) {
  ordered_json o = ordered_json::object();
  o["name"] = v.name;
  o["command"] = v.command;
  o["args"] = strings(v.args);
  o["env"] = list(v.env);
  o["enabled"] = opt(v.enabled);
  return o;
}

ordered_json to_json(const CommandConfig& v) {
  ordered_json o = ordered_json::object();
  o["name"] = v.name;
  o["content"] = v.content;
  return o;
}

ordered_json to_json(const HookCommand& v) {
  ordered_json o = ordered_json::object();
  o["type"] = v.type;
  o["command"] = v.command;
  o["timeout"] = opt(v.timeout);
  return o;
}

ordered_json to_json(const HookConfig& v) {
  ordered_json o = ordered_json::object();
  o["matcher"] = opt(v.matcher);
  o["hooks"] = list(v.hooks);
  return o;
}

ordered_json to_json(const HooksMap& v) {
  ordered_json o = ordered_json::object();
  for (const auto& [event, groups] : v) o[event] = list(groups);
  return o;
}

ordered_json to_json(const SubAgentConfig& v) {
  ordered_json o = ordered_json::object();
  o["agentType"] = v.agent_type;
  o["whenToUse"] = v.when_to_use;
  o["allowedTools"] = strings(v.allowed_tools);
  o["systemPrompt"] = v.system_prompt;
  o["name"] = opt(v.name);
  o["description"] = opt(v.description);
  o["allowedMcps"] = v.allowed_mcps ? strings(*v.allowed_mcps) : ordered_json(nullptr);
  o["proactive"] = opt(v.proactive);
  o["location"] = opt(v.location);
  o["model"] = opt(v.model);
  o["isInheritTools"] = opt(v.is_inherit_tools);
  o["isInheritMcps"] = opt(v.is_inherit_mcps);
  return o;
}

ordered_json to_json(const PluginConfig& v) {
  ordered_json o = ordered_json::object();
  o["name"] = v.name;
  o["enabled"] = v.enabled;
  o["commands"] = list(v.commands);
  o["hooks"] = to_json(v.hooks);
  o["agents"] = list(v.agents);
  return o;
}

ordered_json to_json(const KestrovaConfig& v) {
  ordered_json o = ordered_json::object();
  o["version"] = v.version;
  ordered_json providers = ordered_json::object();
  for (const auto& [name, p] : v.providers) providers[name] = to_json(p);
  o["providers"] = std::move(providers);
  o["plugins"] = list(v.plugins);
  o["mcpServers"] = list(v.mcp_servers);
  o["commands"] = list(v.commands);
  o["hooks"] = to_json(v.hooks);
  o["agents"] = list(v.agents);
  return o;
}

std::string to_pretty_json(const KestrovaConfig& config) {
  return to_json(config).dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::string to_compact_json(const KestrovaConfig& config) {
  return to_json(config).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace sorvanti::agent_config

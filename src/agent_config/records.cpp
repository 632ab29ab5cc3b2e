/*
 * Turns the agent configuration into JSON and back. Each record has one list that ties its JSON
 * keys to its members, and both its read_value and its to_json go through that list, so a value is
 * read back from the key it was written under. Records nest: a configuration holds plugins, which
 * in turn hold commands, hooks and sub-agents, and the read_value overloads cover each level.
 * Callers start from text, from a parsed value or from a single section of one. The constant lists
 * are the only shared state.
 */
#include "agent_config/records.h"

#include "sorvanti/record_fields.h"

namespace sorvanti::agent_config {

using sv::jsonkit::Ctx;
using sv::jsonkit::Error;
using sv::jsonkit::read_record;
using sv::jsonkit::write_record;

namespace {

using namespace sv::jsonkit::fields;

// The field lists: each record's keys in declared order, for its reader and its writer.
const auto kProviderFields = std::tuple{defaulted("env", &ProviderConfig::env),
                                        optional("metadata", &ProviderConfig::metadata)};
const auto kMcpServerEnvFields = std::tuple{required("name", &McpServerEnv::name),
                                            required("value", &McpServerEnv::value)};
// enabled is optional rather than defaulted so that an absent value stays apart from false: none
// counts as enabled and is written back as null.
const auto kMcpServerFields = std::tuple{
    required("name", &McpServerConfig::name), defaulted("command", &McpServerConfig::command),
    defaulted("args", &McpServerConfig::args), defaulted("env", &McpServerConfig::env),
    optional("enabled", &McpServerConfig::enabled)};
const auto kCommandFields = std::tuple{required("name", &CommandConfig::name),
                                       required("content", &CommandConfig::content)};
const auto kHookCommandFields = std::tuple{required("type", &HookCommand::type),
                                           required("command", &HookCommand::command),
                                           optional("timeout", &HookCommand::timeout)};
const auto kHookFields = std::tuple{optional("matcher", &HookConfig::matcher),
                                    defaulted("hooks", &HookConfig::hooks)};
// The first four keys must be there: an entry without whenToUse is refused with "missing field
// `whenToUse`", and the configuration around it is refused too. allowedMcps keeps none and an
// empty list apart, written as null and [].
const auto kSubAgentFields = std::tuple{
    required("agentType", &SubAgentConfig::agent_type),
    required("whenToUse", &SubAgentConfig::when_to_use),
    required("allowedTools", &SubAgentConfig::allowed_tools),
    required("systemPrompt", &SubAgentConfig::system_prompt),
    optional("name", &SubAgentConfig::name),
    optional("description", &SubAgentConfig::description),
    optional("allowedMcps", &SubAgentConfig::allowed_mcps),
    optional("proactive", &SubAgentConfig::proactive),
    optional("location", &SubAgentConfig::location),
    optional("model", &SubAgentConfig::model),
    optional("isInheritTools", &SubAgentConfig::is_inherit_tools),
    optional("isInheritMcps", &SubAgentConfig::is_inherit_mcps)};
// enabled starts as false in the record, so a plugin that does not mention it is off, unlike an
// MCP server.
const auto kPluginFields = std::tuple{
    required("name", &PluginConfig::name), defaulted("enabled", &PluginConfig::enabled),
    defaulted("commands", &PluginConfig::commands), defaulted("hooks", &PluginConfig::hooks),
    defaulted("agents", &PluginConfig::agents)};
// version is the one required key here, so {} is refused, while {"version":1} gives a
// configuration with its sections empty.
const auto kConfigFields = std::tuple{
    required("version", &KestrovaConfig::version), defaulted("providers", &KestrovaConfig::providers),
    defaulted("plugins", &KestrovaConfig::plugins), defaulted("mcpServers", &KestrovaConfig::mcp_servers),
    defaulted("commands", &KestrovaConfig::commands), defaulted("hooks", &KestrovaConfig::hooks),
    defaulted("agents", &KestrovaConfig::agents)};

}  // namespace

// ---- reading ---------------------------------------------------------------------------------

Error read_value(Ctx& ctx, const json& v, ProviderConfig& out) {
  return read_record("ProviderConfig", kProviderFields, ctx, v, out);
}
Error read_value(Ctx& ctx, const json& v, McpServerEnv& out) {
  return read_record("McpServerEnv", kMcpServerEnvFields, ctx, v, out);
}
Error read_value(Ctx& ctx, const json& v, McpServerConfig& out) {
  return read_record("McpServerConfig", kMcpServerFields, ctx, v, out);
}
Error read_value(Ctx& ctx, const json& v, CommandConfig& out) {
  return read_record("CommandConfig", kCommandFields, ctx, v, out);
}
Error read_value(Ctx& ctx, const json& v, HookCommand& out) {
  return read_record("HookCommand", kHookCommandFields, ctx, v, out);
}
Error read_value(Ctx& ctx, const json& v, HookConfig& out) {
  return read_record("HookConfig", kHookFields, ctx, v, out);
}
Error read_value(Ctx& ctx, const json& v, SubAgentConfig& out) {
  return read_record("SubAgentConfig", kSubAgentFields, ctx, v, out);
}
Error read_value(Ctx& ctx, const json& v, PluginConfig& out) {
  return read_record("PluginConfig", kPluginFields, ctx, v, out);
}
Error read_value(Ctx& ctx, const json& v, KestrovaConfig& out) {
  return read_record("KestrovaConfig", kConfigFields, ctx, v, out);
}

// Reading from the text itself lets a refusal name the line and column and catch a repeated key. A
// parsed value holds one entry per key, so kestrova_config_from_value can do neither.
sv::Result<KestrovaConfig, std::string> kestrova_config_from_text(std::string_view text) {
  return sv::jsonkit::from_text<KestrovaConfig>(text);
}

sv::Result<KestrovaConfig, std::string> kestrova_config_from_value(const json& value) {
  return sv::jsonkit::from_value<KestrovaConfig>(value);
}

// The value is the bare array, not a configuration around it, so no version is asked for.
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

ordered_json to_json(const ProviderConfig& v) { return write_record(kProviderFields, v); }
ordered_json to_json(const McpServerEnv& v) { return write_record(kMcpServerEnvFields, v); }
ordered_json to_json(const McpServerConfig& v) { return write_record(kMcpServerFields, v); }
ordered_json to_json(const CommandConfig& v) { return write_record(kCommandFields, v); }
ordered_json to_json(const HookCommand& v) { return write_record(kHookCommandFields, v); }
ordered_json to_json(const HookConfig& v) { return write_record(kHookFields, v); }
// The hooks map has no field list, since its keys are event names taken from the data. As a
// std::map it gives them in sorted order, not in the order of the file.
ordered_json to_json(const HooksMap& v) { return sv::jsonkit::write_value(v); }
ordered_json to_json(const SubAgentConfig& v) { return write_record(kSubAgentFields, v); }
ordered_json to_json(const PluginConfig& v) { return write_record(kPluginFields, v); }
ordered_json to_json(const KestrovaConfig& v) { return write_record(kConfigFields, v); }

std::string to_pretty_json(const KestrovaConfig& config) {
  // The replace handler puts U+FFFD in place of bytes that are not valid UTF-8, where the default
  // one would make dump throw; such a string does not read back as it was. Valid non-ASCII text is
  // written unescaped, because the third argument is false.
  return to_json(config).dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::string to_compact_json(const KestrovaConfig& config) {
  // An indent of -1 puts everything on one line, and the fill character then has no effect.
  return to_json(config).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace sorvanti::agent_config

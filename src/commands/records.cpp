/*
 * Turns the JSON arguments of commands into typed request records. Each record has a constant
 * table that pairs its JSON keys with the members they fill and marks each key required or
 * optional. The read_value overload for the record hands that table, the record's name, the
 * context and the JSON value to read_record, and returns its Error unchanged. The type of `out`
 * picks the overload and with it the table, so a new record needs both of them here besides its
 * declarations in the header.
 */
#include "commands/records.h"

#include "sorvanti/record_fields.h"

namespace sorvanti::commands {

using sv::jsonkit::Ctx;
using sv::jsonkit::Error;
using sv::jsonkit::read_record;

namespace {

using namespace sv::jsonkit::fields;

// Required keys are bound to plain members and optional ones to std::optional members, here and in
// the tables below. Moving a key from one kind to the other means changing the member's type in
// the header too.
const auto kEngineWorkspaceStartRequestFields = std::tuple{
    required("workspaceId", &EngineWorkspaceStartRequest::workspace_id),
    required("workspacePath", &EngineWorkspaceStartRequest::workspace_path),
    optional("mode", &EngineWorkspaceStartRequest::mode),
    optional("baseUrl", &EngineWorkspaceStartRequest::base_url)};
const auto kSessionCreateRequestFields = std::tuple{
    required("directory", &SessionCreateRequest::directory),
    optional("title", &SessionCreateRequest::title),
    optional("baseUrl", &SessionCreateRequest::base_url),
    optional("workspaceId", &SessionCreateRequest::workspace_id),
    optional("mcpServers", &SessionCreateRequest::mcp_servers),
    optional("hooks", &SessionCreateRequest::hooks),
    optional("commands", &SessionCreateRequest::commands),
    optional("agents", &SessionCreateRequest::agents),
    optional("settings", &SessionCreateRequest::settings)};
// No key is required here, so which combination of them makes sense is left to the command.
const auto kVelkaConnectRequestFields = std::tuple{
    optional("url", &VelkaConnectRequest::url),
    optional("directory", &VelkaConnectRequest::directory),
    optional("sessionId", &VelkaConnectRequest::session_id),
    optional("workspaceId", &VelkaConnectRequest::workspace_id)};
// `value` is bound to a raw json member, so this table fixes no type for a setting.
const auto kConfigSetRequestFields = std::tuple{
    required("sessionId", &ConfigSetRequest::session_id),
    required("key", &ConfigSetRequest::key),
    required("value", &ConfigSetRequest::value)};
const auto kInstallMarketSkillInputFields = std::tuple{
    required("projectDir", &InstallMarketSkillInput::project_dir),
    required("skillName", &InstallMarketSkillInput::skill_name),
    required("downloadUrl", &InstallMarketSkillInput::download_url)};
// Both numbers are optional, which keeps an offset or limit of 0 distinct from one that was not
// given.
const auto kLogReadRequestFields = std::tuple{
    required("filename", &LogReadRequest::filename),
    optional("offset", &LogReadRequest::offset),
    optional("limit", &LogReadRequest::limit)};
const auto kLogWriteRequestFields = std::tuple{
    required("level", &LogWriteRequest::level),
    required("message", &LogWriteRequest::message),
    optional("context", &LogWriteRequest::context)};

}  // namespace

Error read_value(Ctx& ctx, const json& v, EngineWorkspaceStartRequest& out) {
  return read_record("EngineWorkspaceStartRequest", kEngineWorkspaceStartRequestFields, ctx, v, out);
}

Error read_value(Ctx& ctx, const json& v, SessionCreateRequest& out) {
  return read_record("SessionCreateRequest", kSessionCreateRequestFields, ctx, v, out);
}

Error read_value(Ctx& ctx, const json& v, VelkaConnectRequest& out) {
  return read_record("VelkaConnectRequest", kVelkaConnectRequestFields, ctx, v, out);
}

Error read_value(Ctx& ctx, const json& v, ConfigSetRequest& out) {
  return read_record("ConfigSetRequest", kConfigSetRequestFields, ctx, v, out);
}

Error read_value(Ctx& ctx, const json& v, InstallMarketSkillInput& out) {
  return read_record("InstallMarketSkillInput", kInstallMarketSkillInputFields, ctx, v, out);
}

Error read_value(Ctx& ctx, const json& v, LogReadRequest& out) {
  return read_record("LogReadRequest", kLogReadRequestFields, ctx, v, out);
}

Error read_value(Ctx& ctx, const json& v, LogWriteRequest& out) {
  return read_record("LogWriteRequest", kLogWriteRequestFields, ctx, v, out);
}

}  // namespace sorvanti::commands

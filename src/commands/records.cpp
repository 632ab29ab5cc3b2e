#include "commands/records.h"

namespace sorvanti::commands {

using sv::jsonkit::Ctx;
using sv::jsonkit::Error;
using sv::jsonkit::RecordReader;

Error read_value(Ctx& ctx, const json& v, EngineWorkspaceStartRequest& out) {
  RecordReader r("EngineWorkspaceStartRequest");
  r.required("workspaceId", out.workspace_id)
      .required("workspacePath", out.workspace_path)
      .optional("mode", out.mode)
      .optional("baseUrl", out.base_url);
  return r.read(ctx, v);
}

Error read_value(Ctx& ctx, const json& v, SessionCreateRequest& out) {
  RecordReader r("SessionCreateRequest");
  r.required("directory", out.directory)
      .optional("title", out.title)
      .optional("baseUrl", out.base_url)
      .optional("mcpServers", out.mcp_servers)
      .optional("hooks", out.hooks)
      .optional("commands", out.commands)
      .optional("agents", out.agents)
      .optional("settings", out.settings);
  return r.read(ctx, v);
}

Error read_value(Ctx& ctx, const json& v, VelkaConnectRequest& out) {
  RecordReader r("VelkaConnectRequest");
  r.optional("url", out.url).optional("directory", out.directory).optional("sessionId", out.session_id);
  return r.read(ctx, v);
}

Error read_value(Ctx& ctx, const json& v, ConfigSetRequest& out) {
  RecordReader r("ConfigSetRequest");
  r.required("sessionId", out.session_id).required("key", out.key).required("value", out.value);
  return r.read(ctx, v);
}

Error read_value(Ctx& ctx, const json& v, CreateTaskInput& out) {
  RecordReader r("CreateTaskInput");
  r.required("name", out.name)
      .required("workspaceId", out.workspace_id)
      .required("workspacePath", out.workspace_path)
      .required("workspaceName", out.workspace_name)
      .required("userPrompt", out.user_prompt)
      .required("frequency", out.frequency)
      .required("timeHour", out.time_hour)
      .required("timeMinute", out.time_minute)
      .optional("weekdays", out.weekdays)
      .optional("dayOfMonth", out.day_of_month)
      .required("retryEnabled", out.retry_enabled)
      .required("retryCount", out.retry_count);
  return r.read(ctx, v);
}

Error read_value(Ctx& ctx, const json& v, UpdateTaskInput& out) {
  RecordReader r("UpdateTaskInput");
  r.optional("name", out.name)
      .optional("userPrompt", out.user_prompt)
      .optional("frequency", out.frequency)
      .optional("timeHour", out.time_hour)
      .optional("timeMinute", out.time_minute)
      .optional("weekdays", out.weekdays)
      .optional("dayOfMonth", out.day_of_month)
      .optional("status", out.status)
      .optional("executionStatus", out.execution_status)
      .optional("retryEnabled", out.retry_enabled)
      .optional("retryCount", out.retry_count)
      .optional("read", out.read)
      .optional("currentRetryCount", out.current_retry_count)
      .optional("failCount", out.fail_count)
      .optional("runCount", out.run_count)
      .tristate("lastRunAt", out.last_run_at)
      .tristate("latestSessionId", out.latest_session_id);
  return r.read(ctx, v);
}

Error read_value(Ctx& ctx, const json& v, InstallMarketSkillInput& out) {
  RecordReader r("InstallMarketSkillInput");
  r.required("projectDir", out.project_dir)
      .required("skillName", out.skill_name)
      .required("downloadUrl", out.download_url);
  return r.read(ctx, v);
}

Error read_value(Ctx& ctx, const json& v, LogReadRequest& out) {
  RecordReader r("LogReadRequest");
  r.required("filename", out.filename).optional("offset", out.offset).optional("limit", out.limit);
  return r.read(ctx, v);
}

Error read_value(Ctx& ctx, const json& v, LogWriteRequest& out) {
  RecordReader r("LogWriteRequest");
  r.required("level", out.level).required("message", out.message).optional("context", out.context);
  return r.read(ctx, v);
}

}  // namespace sorvanti::commands

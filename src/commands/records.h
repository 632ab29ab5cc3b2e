// Records that commands take as one argument. Read only; nothing writes them back.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_config/records.h"
#include "scheduler/records.h"
#include "sorvanti/jsonkit.h"

namespace sorvanti::commands {

using json = nlohmann::json;

struct EngineWorkspaceStartRequest {
  std::string workspace_id;
  std::string workspace_path;
  std::optional<std::string> mode;  // exactly "remote" for a remote workspace
  std::optional<std::string> base_url;
};

struct SessionCreateRequest {
  std::string directory;
  std::optional<std::string> title;
  std::optional<std::string> base_url;
  std::optional<std::string> workspace_id;  // a local workspace: its engine agent, not base_url
  std::optional<std::vector<agent_config::McpServerConfig>> mcp_servers;
  std::optional<agent_config::HooksMap> hooks;
  std::optional<std::vector<agent_config::CommandConfig>> commands;
  std::optional<std::vector<agent_config::SubAgentConfig>> agents;
  std::optional<json> settings;
};

struct VelkaConnectRequest {
  std::optional<std::string> url;
  std::optional<std::string> directory;
  std::optional<std::string> session_id;
  std::optional<std::string> workspace_id;  // a local workspace: its engine agent, not url
};

struct ConfigSetRequest {
  std::string session_id;
  std::string key;
  json value;  // null is a value
};

// The scheduler's command inputs are its own records.
using scheduler::CreateTaskInput;
using scheduler::UpdateTaskInput;

struct InstallMarketSkillInput {
  std::string project_dir;
  std::string skill_name;
  std::string download_url;
};

struct LogReadRequest {
  std::string filename;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
};

struct LogWriteRequest {
  std::string level;
  std::string message;
  std::optional<json> context;
};

sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, EngineWorkspaceStartRequest& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, SessionCreateRequest& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, VelkaConnectRequest& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, ConfigSetRequest& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, InstallMarketSkillInput& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, LogReadRequest& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, LogWriteRequest& out);

}  // namespace sorvanti::commands

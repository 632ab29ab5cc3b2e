// Records that commands take as one argument. Read only; nothing writes them back.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_config/records.h"
#include "sorvanti/jsonkit.h"

namespace sorvanti::commands {

using json = nlohmann::json;
using sv::jsonkit::Tristate;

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
};

struct ConfigSetRequest {
  std::string session_id;
  std::string key;
  json value;  // null is a value
};

// The texts of the scheduler's enumerations, as the interface sends them.
inline const std::vector<std::string_view> kFrequencies = {"daily", "weekly", "monthly"};
inline const std::vector<std::string_view> kTaskStatuses = {"active", "paused", "failed"};
inline const std::vector<std::string_view> kExecutionStatuses = {"scheduled", "in_progress",
                                                                 "completed"};

// A text checked against one of the sets above.
template <const std::vector<std::string_view>* Allowed>
struct Variant {
  std::string value;
  bool operator==(const Variant&) const = default;
};
using Frequency = Variant<&kFrequencies>;
using TaskStatus = Variant<&kTaskStatuses>;
using ExecutionStatus = Variant<&kExecutionStatuses>;

template <const std::vector<std::string_view>* Allowed>
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, Variant<Allowed>& out) {
  return sv::jsonkit::read_variant(ctx, v, *Allowed, out.value);
}

struct CreateTaskInput {
  std::string name;
  std::string workspace_id;
  std::string workspace_path;
  std::string workspace_name;
  std::string user_prompt;
  Frequency frequency;
  std::int32_t time_hour = 0;
  std::int32_t time_minute = 0;
  std::optional<std::vector<std::int32_t>> weekdays;
  std::optional<std::int32_t> day_of_month;
  bool retry_enabled = false;
  std::int32_t retry_count = 0;
};

// Every field none: the task keeps its value. The last two tell an absent key (keep) from null
// (becomes null).
struct UpdateTaskInput {
  std::optional<std::string> name;
  std::optional<std::string> user_prompt;
  std::optional<Frequency> frequency;
  std::optional<std::int32_t> time_hour;
  std::optional<std::int32_t> time_minute;
  std::optional<std::vector<std::int32_t>> weekdays;
  std::optional<std::int32_t> day_of_month;
  std::optional<TaskStatus> status;
  std::optional<ExecutionStatus> execution_status;
  std::optional<bool> retry_enabled;
  std::optional<std::int32_t> retry_count;
  std::optional<bool> read;
  std::optional<std::int32_t> current_retry_count;
  std::optional<std::int32_t> fail_count;
  std::optional<std::int32_t> run_count;
  Tristate<std::int64_t> last_run_at;
  Tristate<std::string> latest_session_id;
};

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
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, CreateTaskInput& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, UpdateTaskInput& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, InstallMarketSkillInput& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, LogReadRequest& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, LogWriteRequest& out);

}  // namespace sorvanti::commands

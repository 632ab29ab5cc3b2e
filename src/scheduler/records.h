// The scheduler's records: tasks (one repeatable prompt for one workspace), runs of tasks, and the
// inputs of the task commands. Files, command answers and the page all use the same JSON form:
//   - keys camelCase, written in the order of the fields below;
//   - optional keys are left out when empty, never written as null; null reads as absent;
//   - unknown keys are skipped; a repeated key is refused ("duplicate field `x`", JSON text);
//   - a missing required key is refused ("missing field `x`");
//   - enumerations are the lower-case texts only ("unknown variant `Active`, expected one of ...");
//   - whole numbers only, within the field's range ("invalid type: floating point `9.5`, ...").
//
//   auto task = sv::jsonkit::from_text<ScheduledTask>(text);   // or from_value
//   nlohmann::ordered_json j = to_json(*task);                   // keys in declared order
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvanti/jsonkit.h"

namespace sorvanti::scheduler {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

enum class Frequency { Daily, Weekly, Monthly };
enum class TaskStatus { Active, Paused, Failed };
enum class ExecutionStatus { Scheduled, InProgress, Completed };
enum class InstanceStatus { Running, Success, Failed };
enum class TriggerType { Manual, Cron };

// The JSON texts ("daily", "in_progress", ...).
std::string_view to_text(Frequency v);
std::string_view to_text(TaskStatus v);
std::string_view to_text(ExecutionStatus v);
std::string_view to_text(InstanceStatus v);
std::string_view to_text(TriggerType v);
// Display names for log lines and the calendar: "Active", "Success", "Manual", ...
std::string_view display_name(TaskStatus v);
std::string_view display_name(InstanceStatus v);
std::string_view display_name(TriggerType v);

struct ScheduledTask {
  std::string id;
  std::string name;
  std::string workspace_id;
  std::string workspace_path;
  std::string workspace_name;
  std::string user_prompt;
  Frequency frequency = Frequency::Daily;
  std::int32_t time_hour = 0;
  std::int32_t time_minute = 0;
  std::optional<std::vector<std::int32_t>> weekdays;  // 0 = Sunday ... 6 = Saturday
  std::optional<std::int32_t> day_of_month;
  std::string cron_expression;  // built from the schedule fields, never taken from input
  TaskStatus status = TaskStatus::Active;
  ExecutionStatus execution_status = ExecutionStatus::Scheduled;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_run_at;
  std::optional<std::int64_t> next_run_at;
  std::optional<std::string> latest_session_id;
  std::int64_t run_count = 0;
  std::int64_t fail_count = 0;
  bool retry_enabled = false;
  std::int32_t retry_count = 0;
  std::int32_t current_retry_count = 0;
  bool read = true;

  bool operator==(const ScheduledTask&) const = default;
};

// The task's settings when a run started.
struct ScheduleConfig {
  std::string name;
  std::string workspace_id;
  std::string workspace_path;
  std::string workspace_name;
  std::string user_prompt;
  std::string cron_expression;

  bool operator==(const ScheduleConfig&) const = default;
};

// One run of a task.
struct TaskInstance {
  std::string id;
  std::string task_id;  // the task may since have been deleted
  std::string instance_name;  // "YYYY-MM-DD - {task name}", local date
  ScheduleConfig config_snapshot;
  InstanceStatus status = InstanceStatus::Running;
  std::optional<std::string> session_id;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> error_message;
  std::int32_t retry_number = 0;
  TriggerType trigger_type = TriggerType::Manual;

  bool operator==(const TaskInstance&) const = default;
};

// The `input` of scheduler_create.
struct CreateTaskInput {
  std::string name;
  std::string workspace_id;
  std::string workspace_path;
  std::string workspace_name;
  std::string user_prompt;
  Frequency frequency = Frequency::Daily;
  std::int32_t time_hour = 0;
  std::int32_t time_minute = 0;
  std::optional<std::vector<std::int32_t>> weekdays;
  std::optional<std::int32_t> day_of_month;
  bool retry_enabled = false;
  std::int32_t retry_count = 0;
};

// The `updates` of scheduler_update: an absent or null key leaves the field as it is. The last
// five keys are read (and refused when ill-typed) but change nothing.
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
  // These two tell an absent key from null; neither changes anything.
  sv::jsonkit::Tristate<std::int64_t> last_run_at;
  sv::jsonkit::Tristate<std::string> latest_session_id;
};

// A partial change of one run, made inside the program only: a field with a value replaces the
// run's field, an empty one leaves it.
struct InstanceUpdate {
  std::optional<InstanceStatus> status;
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> session_id;
  std::optional<std::string> error_message;
};

// Enumerations as their JSON texts (records use these for their fields).
ordered_json to_json(Frequency v);
ordered_json to_json(TaskStatus v);
ordered_json to_json(ExecutionStatus v);
ordered_json to_json(InstanceStatus v);
ordered_json to_json(TriggerType v);

ordered_json to_json(const ScheduledTask& task);
ordered_json to_json(const ScheduleConfig& config);
ordered_json to_json(const TaskInstance& instance);
// Their keys, in written order (those left out when they have none included).
std::vector<std::string> record_keys(const ScheduledTask*);
std::vector<std::string> record_keys(const TaskInstance*);

sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, Frequency& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, TaskStatus& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, ExecutionStatus& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, InstanceStatus& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, TriggerType& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, ScheduledTask& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, ScheduleConfig& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, TaskInstance& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, CreateTaskInput& out);
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const json& v, UpdateTaskInput& out);

}  // namespace sorvanti::scheduler

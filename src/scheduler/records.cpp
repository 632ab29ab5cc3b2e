/*
 * Maps the scheduler's records to and from JSON through one table per record, which pairs each key
 * with a struct member. Reading and writing a record share its table, so a change there acts in
 * both directions. Enumerations go through lists of texts indexed by the enumerator's value:
 * to_text looks the text up, to_json wraps it, and read_value hands the same list to read_enum.
 * Tasks and runs are written through a helper that drops null keys, while the two command inputs
 * are only ever read.
 */
#include "scheduler/records.h"

#include <array>

#include "sorvanti/record_fields.h"

namespace sorvanti::scheduler {

using sv::jsonkit::Ctx;
using sv::jsonkit::Error;
using sv::jsonkit::read_enum;
using sv::jsonkit::read_record;
using sv::jsonkit::write_record;

namespace {

using namespace sv::jsonkit::fields;

// The position of a text is the value of its enumerator, so Frequency::Weekly, which is 1, gives
// "weekly". These lists must keep the order of the enums in records.h, and a new enumerator needs
// its text here as well: the lookups have no bounds check and would read past the end.
const std::vector<std::string_view> kFrequencyTexts = {"daily", "weekly", "monthly"};
const std::vector<std::string_view> kTaskStatusTexts = {"active", "paused", "failed"};
// Saved files hold these texts, so changing one makes files written earlier unreadable.
const std::vector<std::string_view> kExecutionStatusTexts = {"scheduled", "in_progress", "completed"};
const std::vector<std::string_view> kInstanceStatusTexts = {"running", "success", "failed"};
const std::vector<std::string_view> kTriggerTypeTexts = {"manual", "cron"};

// The order of the entries is the order of the written keys. An entry is optional exactly where
// the member is a std::optional. A key added as required makes every task saved without it fail to
// read, so a later addition has to be optional if older files must still load.
const auto kScheduledTaskFields = std::tuple{
    required("id", &ScheduledTask::id),
    required("name", &ScheduledTask::name),
    required("workspaceId", &ScheduledTask::workspace_id),
    required("workspacePath", &ScheduledTask::workspace_path),
    required("workspaceName", &ScheduledTask::workspace_name),
    required("userPrompt", &ScheduledTask::user_prompt),
    required("frequency", &ScheduledTask::frequency),
    required("timeHour", &ScheduledTask::time_hour),
    required("timeMinute", &ScheduledTask::time_minute),
    optional("weekdays", &ScheduledTask::weekdays),
    optional("dayOfMonth", &ScheduledTask::day_of_month),
    required("cronExpression", &ScheduledTask::cron_expression),
    required("status", &ScheduledTask::status),
    required("executionStatus", &ScheduledTask::execution_status),
    required("createdAt", &ScheduledTask::created_at),
    optional("lastRunAt", &ScheduledTask::last_run_at),
    optional("nextRunAt", &ScheduledTask::next_run_at),
    optional("latestSessionId", &ScheduledTask::latest_session_id),
    required("runCount", &ScheduledTask::run_count),
    required("failCount", &ScheduledTask::fail_count),
    required("retryEnabled", &ScheduledTask::retry_enabled),
    required("retryCount", &ScheduledTask::retry_count),
    required("currentRetryCount", &ScheduledTask::current_retry_count),
    required("read", &ScheduledTask::read)};

// Without an optional entry here, nothing in this record can come out as null.
// write_without_absent relies on that when a snapshot sits inside a run.
const auto kScheduleConfigFields = std::tuple{
    required("name", &ScheduleConfig::name),
    required("workspaceId", &ScheduleConfig::workspace_id),
    required("workspacePath", &ScheduleConfig::workspace_path),
    required("workspaceName", &ScheduleConfig::workspace_name),
    required("userPrompt", &ScheduleConfig::user_prompt),
    required("cronExpression", &ScheduleConfig::cron_expression)};

const auto kTaskInstanceFields = std::tuple{
    required("id", &TaskInstance::id),
    required("taskId", &TaskInstance::task_id),
    required("instanceName", &TaskInstance::instance_name),
    required("configSnapshot", &TaskInstance::config_snapshot),
    required("status", &TaskInstance::status),
    optional("sessionId", &TaskInstance::session_id),
    required("startedAt", &TaskInstance::started_at),
    optional("completedAt", &TaskInstance::completed_at),
    optional("errorMessage", &TaskInstance::error_message),
    required("retryNumber", &TaskInstance::retry_number),
    required("triggerType", &TaskInstance::trigger_type)};

// The cron expression, the status and the counters have no entry, so a caller cannot set them:
// such keys are skipped as unknown. The table carries no bounds for the schedule numbers either; a
// timeHour of 25 fits its type, and check_schedule is what refuses it.
const auto kCreateTaskInputFields = std::tuple{
    required("name", &CreateTaskInput::name),
    required("workspaceId", &CreateTaskInput::workspace_id),
    required("workspacePath", &CreateTaskInput::workspace_path),
    required("workspaceName", &CreateTaskInput::workspace_name),
    required("userPrompt", &CreateTaskInput::user_prompt),
    required("frequency", &CreateTaskInput::frequency),
    required("timeHour", &CreateTaskInput::time_hour),
    required("timeMinute", &CreateTaskInput::time_minute),
    optional("weekdays", &CreateTaskInput::weekdays),
    optional("dayOfMonth", &CreateTaskInput::day_of_month),
    required("retryEnabled", &CreateTaskInput::retry_enabled),
    required("retryCount", &CreateTaskInput::retry_count)};

// With no required entry, an empty object is a valid update. The task's id, its workspace and its
// cron expression are not listed, so an update cannot reach them.
const auto kUpdateTaskInputFields = std::tuple{
    optional("name", &UpdateTaskInput::name),
    optional("userPrompt", &UpdateTaskInput::user_prompt),
    optional("frequency", &UpdateTaskInput::frequency),
    optional("timeHour", &UpdateTaskInput::time_hour),
    optional("timeMinute", &UpdateTaskInput::time_minute),
    optional("weekdays", &UpdateTaskInput::weekdays),
    optional("dayOfMonth", &UpdateTaskInput::day_of_month),
    optional("status", &UpdateTaskInput::status),
    optional("executionStatus", &UpdateTaskInput::execution_status),
    optional("retryEnabled", &UpdateTaskInput::retry_enabled),
    optional("retryCount", &UpdateTaskInput::retry_count),
    optional("read", &UpdateTaskInput::read),
    optional("currentRetryCount", &UpdateTaskInput::current_retry_count),
    optional("failCount", &UpdateTaskInput::fail_count),
    optional("runCount", &UpdateTaskInput::run_count),
    tristate("lastRunAt", &UpdateTaskInput::last_run_at),
    tristate("latestSessionId", &UpdateTaskInput::latest_session_id)};

// The writer gives every key; an optional without a value is left out instead of written as
// null (no required field of these records can be null).
template <class Record, class Fields>
ordered_json write_without_absent(const Fields& fields, const Record& record) {
  ordered_json j = write_record(fields, record);
  // There is no increment in the loop head because erase already answers the position after the
  // removed key. Stepping once more would jump over a neighbour: with weekdays and dayOfMonth both
  // null, the second would stay. The end is asked for on each pass, since erasing from an
  // ordered_json invalidates the old one.
  for (auto it = j.begin(); it != j.end();) {
    // Only the keys at the top level are looked at. A null deeper down, such as inside
    // configSnapshot, would be kept.
    it = it->is_null() ? j.erase(it) : std::next(it);
  }
  return j;
}

}  // namespace

// The value must be a declared enumerator; one cast from an unchecked number would index outside
// the list. The answered view points at a string literal and so stays valid for the whole run of
// the program.
std::string_view to_text(Frequency v) { return kFrequencyTexts[static_cast<std::size_t>(v)]; }
std::string_view to_text(TaskStatus v) { return kTaskStatusTexts[static_cast<std::size_t>(v)]; }
std::string_view to_text(ExecutionStatus v) {
  return kExecutionStatusTexts[static_cast<std::size_t>(v)];
}
std::string_view to_text(InstanceStatus v) {
  return kInstanceStatusTexts[static_cast<std::size_t>(v)];
}
std::string_view to_text(TriggerType v) { return kTriggerTypeTexts[static_cast<std::size_t>(v)]; }

// These names are for people only and are not accepted back by read_value: TaskStatus::Paused is
// "Paused" here but "paused" in JSON. As with the JSON texts, their order must follow the enum.
std::string_view display_name(TaskStatus v) {
  static constexpr std::array<std::string_view, 3> names = {"Active", "Paused", "Failed"};
  return names[static_cast<std::size_t>(v)];
}
std::string_view display_name(InstanceStatus v) {
  static constexpr std::array<std::string_view, 3> names = {"Running", "Success", "Failed"};
  return names[static_cast<std::size_t>(v)];
}
std::string_view display_name(TriggerType v) {
  static constexpr std::array<std::string_view, 2> names = {"Manual", "Cron"};
  return names[static_cast<std::size_t>(v)];
}

// The view is copied into a std::string so that the JSON value owns its text.
ordered_json to_json(Frequency v) { return std::string(to_text(v)); }
ordered_json to_json(TaskStatus v) { return std::string(to_text(v)); }
ordered_json to_json(ExecutionStatus v) { return std::string(to_text(v)); }
ordered_json to_json(InstanceStatus v) { return std::string(to_text(v)); }
ordered_json to_json(TriggerType v) { return std::string(to_text(v)); }

// Only null is dropped, so false, 0 and empty strings are still written. A task without a next run
// has no nextRunAt key, while a weekdays list that is present but empty is written as an empty
// array.
ordered_json to_json(const ScheduledTask& t) { return write_without_absent(kScheduledTaskFields, t); }
ordered_json to_json(const ScheduleConfig& c) { return write_record(kScheduleConfigFields, c); }
ordered_json to_json(const TaskInstance& r) { return write_without_absent(kTaskInstanceFields, r); }

// The pointer is never read and only selects the overload, so a null pointer of the right type
// will do. The keys come from the table and need no record.
std::vector<std::string> record_keys(const ScheduledTask*) { return sv::jsonkit::field_keys(kScheduledTaskFields); }
std::vector<std::string> record_keys(const TaskInstance*) { return sv::jsonkit::field_keys(kTaskInstanceFields); }

Error read_value(Ctx& ctx, const json& v, Frequency& out) {
  return read_enum(ctx, v, kFrequencyTexts, out);
}
Error read_value(Ctx& ctx, const json& v, TaskStatus& out) {
  return read_enum(ctx, v, kTaskStatusTexts, out);
}
Error read_value(Ctx& ctx, const json& v, ExecutionStatus& out) {
  return read_enum(ctx, v, kExecutionStatusTexts, out);
}
Error read_value(Ctx& ctx, const json& v, InstanceStatus& out) {
  return read_enum(ctx, v, kInstanceStatusTexts, out);
}
Error read_value(Ctx& ctx, const json& v, TriggerType& out) {
  return read_enum(ctx, v, kTriggerTypeTexts, out);
}

Error read_value(Ctx& ctx, const json& v, ScheduledTask& out) {
  return read_record("ScheduledTask", kScheduledTaskFields, ctx, v, out);
}
Error read_value(Ctx& ctx, const json& v, ScheduleConfig& out) {
  return read_record("ScheduleConfig", kScheduleConfigFields, ctx, v, out);
}
Error read_value(Ctx& ctx, const json& v, TaskInstance& out) {
  return read_record("TaskInstance", kTaskInstanceFields, ctx, v, out);
}
Error read_value(Ctx& ctx, const json& v, CreateTaskInput& out) {
  return read_record("CreateTaskInput", kCreateTaskInputFields, ctx, v, out);
}
Error read_value(Ctx& ctx, const json& v, UpdateTaskInput& out) {
  return read_record("UpdateTaskInput", kUpdateTaskInputFields, ctx, v, out);
}

}  // namespace sorvanti::scheduler

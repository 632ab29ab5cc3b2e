// The scheduler: the rows of this area. Each command runs as a task on the runtime; file work
// goes to the blocking pool. Texts they answer besides the storage errors of the scheduler files:
//   "Task not found: {id}"                        scheduler_update, scheduler_mark_read,
//                                                 scheduler_manual_trigger
//   "timeHour must be between 0 and 23, got 25"   scheduler_create, scheduler_update (and the
//                                                 like for timeMinute, dayOfMonth, weekdays)
//   "Scheduler engine not available"              scheduler_manual_trigger during start-up
//   "The task's workspace folder no longer exists: {path}"
//                                                 scheduler_manual_trigger
//   "Instance not found: {id}"                    scheduler_stop_instance
//   "Instance is not running: Success|Failed"     scheduler_stop_instance
#include <boost/asio/awaitable.hpp>

#include <filesystem>

#include "commands/areas.h"
#include "commands/records.h"
#include "scheduler/blocking.h"
#include "scheduler/jobs.h"
#include "scheduler/files.h"
#include "scheduler/run_sessions.h"
#include "scheduler/schedule.h"
#include "sorvanti/clock.h"
#include "sorvanti/log.h"
#include "sorvanti/uuid.h"

namespace sorvanti::commands {
namespace {

constexpr std::string_view kLogTarget = "sorvanti::commands::scheduler";
// stop_run stores this text in the run's record, so it is data that is kept and not only a log
// message.
constexpr std::string_view kStoppedByUser = "Manually stopped by user";

namespace asio = boost::asio;
using namespace sorvanti::scheduler;
using Text = std::string;
using AppPtr = std::shared_ptr<fw::AppHandle>;

// The whole task arrives under the single key "input"; its inner keys belong to CreateTaskInput
// and are not listed among this command's argument keys.
struct CreateRequest {
  CreateTaskInput input;
  static auto fields() { return std::tuple{arg("input", &CreateRequest::input)}; }
};

struct TaskIdRequest {
  Text task_id;
  static auto fields() { return std::tuple{arg("taskId", &TaskIdRequest::task_id)}; }
};

// Fields are read in the order listed, so a bad taskId is refused before anything in `updates` is
// looked at.
struct UpdateRequest {
  Text task_id;
  UpdateTaskInput updates;
  static auto fields() {
    return std::tuple{arg("taskId", &UpdateRequest::task_id), arg("updates", &UpdateRequest::updates)};
  }
};

// An absent or null taskId is no error: it asks for the runs of all tasks.
struct ListInstancesRequest {
  std::optional<Text> task_id;
  static auto fields() { return std::tuple{arg("taskId", &ListInstancesRequest::task_id)}; }
};

struct InstanceIdRequest {
  Text instance_id;
  static auto fields() { return std::tuple{arg("instanceId", &InstanceIdRequest::instance_id)}; }
};

// ---- file work, run on the blocking pool -----------------------------------------------------

SchedResult<std::optional<ScheduledTask>> get_task(const fw::AppHandle& app, const std::string& id) {
  // A failed read returns its error from here, so the empty optional at the end means only that
  // the file was read and no task has this id. Callers test the two cases separately.
  auto tasks = SV_TRY(load_tasks(app));
  for (auto& t : tasks) {
    if (t.id == id) return std::optional<ScheduledTask>(std::move(t));
  }
  return std::optional<ScheduledTask>{};
}

// Same contract as get_task: an error when the runs cannot be loaded, an empty optional when no
// run has the id.
SchedResult<std::optional<TaskInstance>> find_task_instance(const fw::AppHandle& app,
                                                            const std::string& id) {
  auto runs = SV_TRY(load_instances(app));
  for (auto& r : runs) {
    if (r.id == id) return std::optional<TaskInstance>(std::move(r));
  }
  return std::optional<TaskInstance>{};
}

// The lock covers load, change and save together. Without it two creations could both load [A],
// one save [A, B] and the other [A, C], and B would be lost.
sv::Result<void, SchedulerError> append_task(const fw::AppHandle& app, const ScheduledTask& task) {
  auto lock = lock_task_file();
  auto tasks = SV_TRY(load_tasks(app));
  tasks.push_back(task);
  return save_tasks(app, tasks);
}

// An id that matches nothing erases nothing; the list is saved as it was and the call succeeds, so
// deleting a task twice is no error.
sv::Result<void, SchedulerError> remove_task(const fw::AppHandle& app, const std::string& id) {
  auto lock = lock_task_file();
  auto tasks = SV_TRY(load_tasks(app));
  std::erase_if(tasks, [&](const ScheduledTask& t) { return t.id == id; });
  return save_tasks(app, tasks);
}

// A run stopped by hand ends as Failed, with the current time and the stop text; what tells it
// from a run that failed by itself is that text.
SchedResult<TaskInstance> stop_run(const fw::AppHandle& app, const std::string& id) {
  return update_instance(app, id,
                         InstanceUpdate{InstanceStatus::Failed, static_cast<std::int64_t>(sv::now_millis()),
                                        std::nullopt, std::string(kStoppedByUser)});
}

// ---- answers ---------------------------------------------------------------------------------

template <class T>
nlohmann::ordered_json list_answer(const std::vector<T>& items) {
  // Starts as an explicit array, because a default json value is null: an empty list must answer
  // [] and not null.
  auto out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// Builds the full record from the caller's input. Id, creation time, counters and both statuses
// are set here and cannot be chosen by the caller. The schedule is not checked here, so
// check_schedule has to come first.
ScheduledTask new_task(const CreateTaskInput& in) {
  ScheduledTask t;
  t.id = sv::uuid_v4();
  t.name = in.name;
  t.workspace_id = in.workspace_id;
  t.workspace_path = in.workspace_path;
  t.workspace_name = in.workspace_name;
  t.user_prompt = in.user_prompt;
  t.frequency = in.frequency;
  t.time_hour = in.time_hour;
  t.time_minute = in.time_minute;
  t.weekdays = in.weekdays;
  t.day_of_month = in.day_of_month;
  // Computed from the task itself, so frequency, time, weekdays and day of month must already be
  // copied in above.
  t.cron_expression = build_cron_expression(t);
  t.status = TaskStatus::Active;
  t.execution_status = ExecutionStatus::Scheduled;
  t.created_at = static_cast<std::int64_t>(sv::now_millis());
  t.run_count = 0;
  t.fail_count = 0;
  t.retry_enabled = in.retry_enabled;
  t.retry_count = in.retry_count;
  t.current_retry_count = 0;
  // A new task starts as read, since it has no result yet that the user could have missed.
  t.read = true;
  return t;
}

// Out-of-range values the update carries (the stored ones are not judged again).
sv::Status check_update(const UpdateTaskInput& u) {
  // An absent hour or minute is replaced by 0, which is in range, so only a value that was sent
  // can be refused. An update with just timeHour 25 is checked as (25, 0) and refused; one that
  // carries only a name is checked as (0, 0) and passes.
  return check_schedule(u.time_hour.value_or(0), u.time_minute.value_or(0), u.weekdays, u.day_of_month);
}

// Sets `read` and nothing else, so the update leaves the task's schedule and status alone.
UpdateTaskInput mark_read_update() {
  UpdateTaskInput u;
  u.read = true;
  return u;
}

// Goes through SchedulerError rather than a format string of its own, so that the wording matches
// the error the file functions give for a missing task.
std::string task_not_found(const std::string& id) {
  return SchedulerError{SchedulerError::Kind::TaskNotFound, id}.text();
}

// Built outside the coroutines: g++ 12 miscompiles string literals in braced initialisers inside
// coroutine bodies.
void log_interrupt_failure(const std::string& session_id, const std::string& error) {
  // Checked first, so that the field list is not built when errors are not logged for this target.
  if (!sv::log::enabled(sv::log::Level::Error, kLogTarget)) return;
  sv::log::write(sv::log::Level::Error, kLogTarget, __LINE__,
                 "Failed to interrupt session, will mark instance as failed anyway",
                 {{"session_id", session_id}, {"error", error}});
}

void log_status_change(const ScheduledTask& updated, TaskStatus before) {
  SV_INFO("Task status changed: {} ({} \u2192 {})", updated.name, display_name(before),
          display_name(updated.status));
}

// ---- the commands ----------------------------------------------------------------------------

asio::awaitable<Outcome> scheduler_create(AppPtr app, CreateRequest request) {
  const CreateTaskInput& input = request.input;
  // Checked before anything is stored: a refused schedule leaves neither a task in the file nor a
  // job in the engine.
  if (auto ok = check_schedule(input.time_hour, input.time_minute, input.weekdays, input.day_of_month);
      !ok) {
    co_return sv::err(std::move(ok).error());
  }
  ScheduledTask task = new_task(input);
  // The file comes first and the job second, so a job is never registered for a task that could
  // not be saved.
  auto saved = co_await on_blocking_pool<&append_task>(app, task);
  if (!saved) co_return sv::err(saved.error().text());

  // Without an engine the task is only stored. A failed registration is logged and not answered as
  // an error, because the task is already in the file and the caller needs its record and new id.
  if (auto engine = app->try_state<SchedulerEngine>()) {
    auto guard = co_await engine->lock();
    if (auto r = register_task_job(*engine, task, *app); !r) {
      SV_ERROR("Failed to register task with scheduler: {}", r.error());
    }
  }
  co_return to_json(task);
}

asio::awaitable<Outcome> scheduler_list(AppPtr app, NoRequest) {
  auto tasks = co_await on_blocking_pool<&load_tasks>(app);
  if (!tasks) co_return sv::err(tasks.error().text());
  co_return list_answer(*tasks);
}

asio::awaitable<Outcome> scheduler_get(AppPtr app, TaskIdRequest request) {
  auto task = co_await on_blocking_pool<&get_task>(app, request.task_id);
  if (!task) co_return sv::err(task.error().text());
  // `task` is a result holding an optional: !task is a failed read, !*task an unknown id, **task
  // the record. An unknown id answers null here, while scheduler_update and
  // scheduler_manual_trigger refuse it.
  if (!*task) co_return nlohmann::ordered_json(nullptr);
  co_return to_json(**task);
}

asio::awaitable<Outcome> scheduler_update(AppPtr app, UpdateRequest request) {
  const std::string& id = request.task_id;
  if (auto ok = check_update(request.updates); !ok) co_return sv::err(std::move(ok).error());
  // Read before the update because the old status decides below whether there is a job to take
  // down; `updated` shows only the new one.
  auto old = co_await on_blocking_pool<&get_task>(app, id);
  if (!old) co_return sv::err(old.error().text());
  if (!*old) co_return sv::err(task_not_found(id));
  auto updated = co_await on_blocking_pool<&update_task>(app, id, request.updates);
  if (!updated) co_return sv::err(updated.error().text());

  if (auto engine = app->try_state<SchedulerEngine>()) {
    auto guard = co_await engine->lock();
    const TaskStatus before = (*old)->status;
    const TaskStatus after = updated->status;
    if (before != after) log_status_change(*updated, before);
    // The job is replaced even when the status stays Active, since the update may have changed the
    // time or days. Active to Active unregisters and registers again, leaving Active only
    // unregisters, and becoming Active only registers.
    if (before == TaskStatus::Active) {
      SV_INFO("Unregistering task from cron scheduler: {}", id);
      (void)unregister_task_job(*engine, id);
    }
    if (after == TaskStatus::Active) {
      SV_INFO("Registering task to cron scheduler: {}", id);
      // Uses the updated record, so the job follows the new schedule. A failure is only logged:
      // the change is already saved and is still answered.
      if (auto r = register_task_job(*engine, *updated, *app); !r) {
        SV_ERROR("Failed to re-register task with scheduler: {}", r.error());
      }
    }
  }
  co_return to_json(*updated);
}

asio::awaitable<Outcome> scheduler_delete(AppPtr app, TaskIdRequest request) {
  // The job goes first. The engine's lock is held across the file change too, so that the
  // start task's final comparison with the file cannot bring the job back in between.
  std::optional<sv::AsyncMutex::Guard> guard;
  // The guard is declared outside this block so that it lives until the command returns. The
  // result of unregistering is ignored, as a task that is not Active need not have a job.
  if (auto engine = app->try_state<SchedulerEngine>()) {
    guard = co_await engine->lock();
    (void)unregister_task_job(*engine, request.task_id);
  }
  auto removed = co_await on_blocking_pool<&remove_task>(app, request.task_id);
  if (!removed) co_return sv::err(removed.error().text());
  co_return nlohmann::ordered_json(nullptr);
}

// Leaves the engine alone, because the read mark has no bearing on the schedule. An unknown id
// comes back as the error of update_task.
asio::awaitable<Outcome> scheduler_mark_read(AppPtr app, TaskIdRequest request) {
  auto updated = co_await on_blocking_pool<&update_task>(app, request.task_id, mark_read_update());
  if (!updated) co_return sv::err(updated.error().text());
  co_return nlohmann::ordered_json(nullptr);
}

// A run starts the workspace's agent in the task's folder: without the folder it can only fail,
// after the agent's start-up attempts, where nobody sees it. The trigger says so at once instead.
bool folder_exists(const fw::AppHandle&, const std::string& path) {
  // With an error code a path that is missing or cannot be examined gives false instead of
  // throwing. The unused application parameter is there because on_blocking_pool passes the
  // application first to the functions run through it.
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

std::string folder_gone(const std::string& path) {
  return fmt::format("The task's workspace folder no longer exists: {}", path);
}

// Checks go from the task to its folder to the engine, and the first that fails is the answer. The
// engine is looked up only after the file work, so during start-up a missing task or folder is
// still reported as such.
asio::awaitable<Outcome> scheduler_manual_trigger(AppPtr app, TaskIdRequest request) {
  auto task = co_await on_blocking_pool<&get_task>(app, request.task_id);
  if (!task) co_return sv::err(task.error().text());
  if (!*task) co_return sv::err(task_not_found(request.task_id));
  const std::string path = (**task).workspace_path;
  const bool present = co_await on_blocking_pool<&folder_exists>(app, path);
  if (!present) co_return sv::err(folder_gone(path));
  auto engine = app->try_state<SchedulerEngine>();
  if (!engine) co_return sv::err(std::string("Scheduler engine not available"));
  // Held until trigger_manual has answered, so the job changes of create, update and delete, which
  // take the same lock, wait for it.
  auto guard = co_await engine->lock();
  // The task is moved in here and must not be used afterwards. The error of trigger_manual is
  // passed on as it is, unlike the file errors, which need text().
  auto started = co_await trigger_manual(*engine, std::move(**task), app);
  if (!started) co_return sv::err(std::move(started).error());
  co_return nlohmann::ordered_json(nullptr);
}

asio::awaitable<Outcome> scheduler_list_instances(AppPtr app, ListInstancesRequest request) {
  // One task's runs come from the index of the runs as read: the cost follows the answer.
  std::optional<SchedResult<std::vector<TaskInstance>>> runs;
  // The two loaders give the same result type, so either one fills `runs` and the error check and
  // the answer below are shared.
  if (request.task_id) {
    runs.emplace(co_await on_blocking_pool<&load_instances_of_task>(app, *request.task_id));
  } else {
    runs.emplace(co_await on_blocking_pool<&load_instances>(app));
  }
  if (!*runs) co_return sv::err(runs->error().text());
  co_return list_answer(**runs);
}

// An unknown id answers null, whereas scheduler_stop_instance treats it as an error.
asio::awaitable<Outcome> scheduler_get_instance(AppPtr app, InstanceIdRequest request) {
  auto run = co_await on_blocking_pool<&find_task_instance>(app, request.instance_id);
  if (!run) co_return sv::err(run.error().text());
  if (!*run) co_return nlohmann::ordered_json(nullptr);
  co_return to_json(**run);
}

asio::awaitable<Outcome> scheduler_stop_instance(AppPtr app, InstanceIdRequest request) {
  const std::string& id = request.instance_id;
  auto run = co_await on_blocking_pool<&find_task_instance>(app, id);
  if (!run) co_return sv::err(run.error().text());
  if (!*run) co_return sv::err(fmt::format("Instance not found: {}", id));
  // A run already seen as ended is refused, so that its recorded result is not replaced by Failed.
  // For a run that succeeded the answer is "Instance is not running: Success".
  if ((*run)->status != InstanceStatus::Running) {
    co_return sv::err(fmt::format("Instance is not running: {}", display_name((*run)->status)));
  }
  // A run without a session id has nothing to interrupt and goes straight to being marked.
  if (const auto& session_id = (*run)->session_id) {
    SV_INFO("Interrupting session: {}", *session_id);
    auto outcome = co_await interrupt_run_session(app, *session_id);
    // The outcome only decides what is logged. Each case goes on to stop_run, so a session that is
    // gone, not connected or failing to respond cannot leave the record stuck at Running.
    switch (outcome.kind) {
      case InterruptOutcome::Kind::NotFound:
        SV_WARN("Session {} not found in manager, skipping interrupt", *session_id);
        break;
      case InterruptOutcome::Kind::NotConnected:
        SV_WARN("Session {} not connected, skipping interrupt", *session_id);
        break;
      case InterruptOutcome::Kind::Sent:
        SV_INFO("Session {} interrupted successfully", *session_id);
        break;
      case InterruptOutcome::Kind::Failed:
        log_interrupt_failure(*session_id, outcome.error);
        break;
    }
  }
  // Comes after the interrupt attempt, and its failure does make the command fail: the stop counts
  // only once the record is saved.
  auto stopped = co_await on_blocking_pool<&stop_run>(app, id);
  if (!stopped) co_return sv::err(stopped.error().text());
  SV_INFO("Instance {} stopped successfully", id);
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace

// Each body takes a shared application pointer and returns an awaitable, which makes its row a
// task row. The list and get commands share one key list, as a list names the keys of its records.
// Rows without answers() belong to commands that answer null on success. The keys come from
// listed_keys, which also names keys left out of an answer when they have no value.
std::vector<CommandRow> scheduler_rows() {
  constexpr auto task = &listed_keys<ScheduledTask>;
  constexpr auto run = &listed_keys<TaskInstance>;
  return {
      built<&scheduler_create>("scheduler_create").answers(task),
      built<&scheduler_list>("scheduler_list").answers(task),
      built<&scheduler_get>("scheduler_get").answers(task),
      built<&scheduler_update>("scheduler_update").answers(task),
      built<&scheduler_delete>("scheduler_delete"),
      built<&scheduler_mark_read>("scheduler_mark_read"),
      built<&scheduler_manual_trigger>("scheduler_manual_trigger"),
      built<&scheduler_list_instances>("scheduler_list_instances").answers(run),
      built<&scheduler_get_instance>("scheduler_get_instance").answers(run),
      built<&scheduler_stop_instance>("scheduler_stop_instance"),
  };
}

}  // namespace sorvanti::commands

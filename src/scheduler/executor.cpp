/*
 * Carries one run of a scheduled task from finding an agent instance to sending the prompt. The
 * order matters: the session comes before the run record, which stores its id, and the record
 * comes before the event and the prompt, so both refer to a run already on file. A failure before
 * the record is written leaves no run behind; a prompt that fails marks the stored run as failed.
 * The caller gets the result as a status in either case.
 */
#include "scheduler/executor.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ctime>

#include "scheduler/blocking.h"
#include "scheduler/jobs.h"
#include "scheduler/files.h"
#include "scheduler/run_sessions.h"
#include "sorvanti/log.h"
#include "sorvanti/clock.h"
#include "sorvanti/uuid.h"
#include "engine/instance.h"

namespace sorvanti::scheduler {

namespace {
constexpr std::string_view kLogTarget = "sorvanti::scheduler::executor";
constexpr int kAttempts = 3;

namespace asio = boost::asio;

std::int64_t now_ms() { return static_cast<std::int64_t>(sv::now_millis()); }

// The first source present wins: the running engine's options, then options registered with the
// application, then the built-in default.
std::chrono::milliseconds retry_gap(fw::AppHandle& app) {
  if (auto engine = app.try_state<SchedulerEngine>()) return engine->options().instance_retry_gap;
  if (auto options = app.try_state<SchedulerOptions>()) return options->instance_retry_gap;
  return SchedulerOptions{}.instance_retry_gap;
}

// A healthy instance of the task's workspace, or the last reason there is none.
asio::awaitable<sv::Result<velka::InstanceInfo>> obtain_instance(std::shared_ptr<fw::AppHandle> app,
                                                                 const ScheduledTask& task) {
  // Without the registry no attempt can succeed, so this fails at once instead of waiting through
  // the retries.
  auto registry = app->try_state<velka::VelkaInstanceManager>();
  if (!registry) co_return sv::err(std::string("the agent instance registry is not available"));
  std::string last_error;
  auto gap = retry_gap(*app);
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    SV_INFO("[Executor] Attempting to get Velka instance for workspace {} (attempt {}/{})",
            task.workspace_id, attempt, kAttempts);
    // Looked up again in each round, as an instance may have become healthy during the pause. A
    // lookup error is not kept: creation follows, and its failure is the one reported.
    auto existing = co_await velka::get_instance(*registry, task.workspace_id);
    if (existing && existing->healthy) {
      SV_INFO("[Executor] Found existing healthy instance at {}:{}", existing->host, existing->port);
      co_return std::move(*existing);
    }
    if (existing) SV_WARN("[Executor] Existing instance is unhealthy, will try to create new one");
    auto created = co_await velka::get_or_create_instance(*registry, *app, task.workspace_id,
                                                          task.workspace_path, false, std::nullopt);
    if (created && created->healthy) {
      SV_INFO("[Executor] Created healthy instance at {}:{}", created->host, created->port);
      co_return std::move(*created);
    }
    last_error = created ? fmt::format("Created instance is unhealthy (attempt {}/{})", attempt, kAttempts)
                         : fmt::format("Failed to create instance: {} (attempt {}/{})", created.error(),
                                       attempt, kAttempts);
    SV_WARN("[Executor] {}", last_error);
    // No pause after the last attempt, so three attempts wait twice.
    if (attempt < kAttempts) {
      SV_INFO("[Executor] Waiting {} seconds before retry...",
              std::chrono::duration_cast<std::chrono::seconds>(gap).count());
      asio::steady_timer timer(co_await asio::this_coro::executor, gap);
      // as_tuple hands a wait error back as a value instead of throwing it, so a cancelled wait
      // just goes on to the next attempt.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  co_return sv::err(std::move(last_error));
}

SchedResult<TaskInstance> mark_failed(const fw::AppHandle& app, const std::string& run_id,
                                      const std::string& error) {
  // The empty optional leaves its field as it is, so the record keeps the session id it was stored
  // with.
  return update_instance(app, run_id, InstanceUpdate{InstanceStatus::Failed, now_ms(), std::nullopt, error});
}

// Built outside the coroutine: g++ 12 miscompiles string literals in braced initialisers inside
// coroutine bodies.
nlohmann::json instance_created_payload(const TaskInstance& run) {
  return nlohmann::json{{"instanceId", run.id}, {"taskId", run.task_id}};
}

}  // namespace

std::string run_name(std::int64_t millis, const std::string& task_name) {
  std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  // localtime_r fills this local value, whereas localtime would share one static buffer between
  // threads.
  std::tm local{};
  ::localtime_r(&seconds, &local);
  // YYYY-MM-DD takes ten characters and the terminator.
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  return fmt::format("{} - {}", date, task_name);
}

sv::Status prompt_failure_result(const ScheduledTask& task, const TaskInstance& run,
                                 const std::string& error) {
  // The run failed whatever happens next: its record says so and so does the answer. With
  // retries left, the task simply runs again at its next scheduled time.
  if (task.retry_enabled && run.retry_number < task.retry_count) {
    // Runs made by execute_scheduled_task start at retry_number 0, so a retry_count of 3 logs
    // "1/3" here. Nothing is scheduled at this point; the two branches differ in wording and log
    // level only.
    SV_INFO("[Executor] Will retry task at next scheduled time ({}/{}): {}", run.retry_number + 1,
            task.retry_count, task.name);
    return sv::err(fmt::format("Failed to send prompt: {} (will retry at the next scheduled time)", error));
  }
  SV_ERROR("[Executor] Task instance failed permanently: {} (retries: {}/{})", run.instance_name,
           run.retry_number, task.retry_count);
  return sv::err(fmt::format("Task instance failed after {} retries: {}", task.retry_count, error));
}

// Takes app and task by value so that the coroutine's frame owns them across its suspensions;
// obtain_instance may then borrow the task by reference.
asio::awaitable<sv::Status> execute_scheduled_task(std::shared_ptr<fw::AppHandle> app,
                                                   ScheduledTask task, TriggerType trigger) {
  SV_INFO("[Executor] Starting task: {} ({})", task.name, task.id);

  auto instance = co_await obtain_instance(app, task);
  if (!instance) {
    co_return sv::err(fmt::format("Failed to start Velka instance for workspace {} after {} attempts: {}",
                                  task.workspace_id, kAttempts, instance.error()));
  }
  std::string address = fmt::format("ws://{}:{}/acp", instance->host, instance->port);
  SV_INFO("[Executor] Using Velka instance at {}", address);

  auto session = co_await open_run_session(app, task.workspace_path,
                                           fmt::format("Scheduled: {}", task.name), address, task.workspace_id);
  if (!session) {
    SV_ERROR("[Executor] Failed to create session: {}", session.error());
    co_return sv::err(fmt::format("Failed to create session: {}", session.error()));
  }
  const std::string session_id = *session;
  SV_INFO("[Executor] Created session: {}", session_id);

  TaskInstance run;
  run.id = sv::uuid_v4();
  run.task_id = task.id;
  run.instance_name = run_name(now_ms(), task.name);
  // A copy of the settings at this moment, so later edits of the task do not change what this run
  // shows.
  run.config_snapshot = ScheduleConfig{task.name,          task.workspace_id, task.workspace_path,
                                       task.workspace_name, task.user_prompt,  task.cron_expression};
  run.status = InstanceStatus::Running;
  run.session_id = session_id;
  run.retry_number = 0;
  run.trigger_type = trigger;
  run.started_at = now_ms();
  // A run that cannot be recorded ends here, before its prompt is sent.
  auto stored = co_await on_blocking_pool<&append_instance>(app, run);
  if (!stored) {
    SV_ERROR("[Executor] Failed to create task instance: {}", stored.error().text());
    co_return sv::err(fmt::format("Failed to create task instance: {}", stored.error().text()));
  }
  SV_INFO("[Executor] Created task instance: {} ({}) with session_id: {}", run.instance_name, run.id,
          session_id);
  app->emit("scheduler:instance-created", instance_created_payload(run));

  auto sent = co_await send_run_prompt(app, session_id, task.user_prompt);
  if (sent) {
    SV_INFO("[Executor] Prompt sent successfully for task instance: {}. Instance remains in 'running' "
            "state. Session ID: {}",
            run.instance_name, session_id);
    co_return sv::Status{};
  }
  const std::string error = sent.error();
  SV_ERROR("[Executor] Failed to send prompt: {}", error);
  SV_WARN("[Executor] Task instance failed: {} - {}", run.instance_name, error);
  auto marked = co_await on_blocking_pool<&mark_failed>(app, run.id, error);
  // A failed update is only logged, so the caller still gets the prompt's error.
  if (!marked) SV_ERROR("[Executor] Failed to update instance to failed: {}", marked.error().text());
  co_return prompt_failure_result(task, run, error);
}

}  // namespace sorvanti::scheduler

/*
 * Keeps one cron job per active task and starts manual runs one at a time per task. At start the
 * cron engine is created and started, the active tasks of the task file become jobs, the engine is
 * published, and the jobs are compared with the file again under the engine's lock. A firing and a
 * manual trigger both end in bounded_execute, which stops waiting at the run limit while the run
 * itself goes on. Manual runs also pass through the shared ExecutingTasks map: an entry marks a
 * task as busy, its list holds the waiting triggers, and QueueRelease hands the task on when a
 * run's wait ends.
 */
#include "scheduler/jobs.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

#include "scheduler/blocking.h"
#include "scheduler/cron.h"
#include "scheduler/executor.h"
#include "scheduler/files.h"
#include "sorvanti/log.h"
#include "sorvanti/own_strand.h"

namespace sorvanti::scheduler {

namespace {
constexpr std::string_view kLogTarget = "sorvanti::scheduler::engine";
constexpr std::string_view kFallbackZone = "Asia/Shanghai";

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
}  // namespace

// The clock is read from options_, not from the parameter, which has been moved from by then. This
// relies on options_ being declared before cron_ in the class, since members are built in
// declaration order.
SchedulerEngine::SchedulerEngine(asio::any_io_executor executor, SchedulerOptions options)
    : options_(std::move(options)), cron_(std::move(executor), options_.clock) {}

// Returns copies made under the jobs lock, so a caller can register or unregister tasks while
// walking the result.
std::map<std::string, ScheduledTask> SchedulerEngine::registered_tasks() const {
  std::lock_guard lock(jobs_mutex_);
  std::map<std::string, ScheduledTask> out;
  for (const auto& [id, entry] : jobs_) out.emplace(id, entry.task);
  return out;
}

// ---- jobs ----------------------------------------------------------------------------------

const date::time_zone* job_zone() {
  // The zone is looked up again at each registration, so a change of the system zone reaches a
  // task only when its job is next registered.
  std::string name = system_zone_name();
  SV_DEBUG("System timezone detected: {}", name);
  try {
    const date::time_zone* zone = date::locate_zone(name);
    SV_INFO("Using system timezone: {}", zone->name());
    return zone;
  } catch (const std::exception& e) {
    SV_WARN("Failed to parse timezone '{}': {}, falling back to {}", name, e.what(), kFallbackZone);
  }
  // Reached only when the system zone's name is not in the database. If the fallback is missing
  // too, the result is null, which register_task_job turns into an error. The pointer belongs to
  // the zone database and must not be deleted.
  try {
    return date::locate_zone(kFallbackZone);
  } catch (const std::exception& e) {
    SV_ERROR("The time zone database lacks {}: {}", kFallbackZone, e.what());
    return nullptr;
  }
}

// Works in the order parse, add, record, remove. A bad expression, a missing zone or a failed add
// returns before the job map is touched, so a task that had a job keeps it. Only the cron
// expression stored in the task is used; the schedule is not converted here.
sv::Status register_task_job(SchedulerEngine& engine, const ScheduledTask& task, fw::AppHandle& app) {
  const date::time_zone* zone = job_zone();
  SV_INFO("Registering task: {} with cron: {} (Timezone: {})", task.name, task.cron_expression,
          zone ? zone->name() : std::string("none"));
  auto expression = CronExpression::parse(task.cron_expression);
  if (!expression) return sv::err(fmt::format("Failed to create job: {}", expression.error()));
  if (!zone) return sv::err("Failed to create job: no time zone database");

  // The job holds the task as it is now and only a weak handle of the application, which owns
  // the engine.
  std::weak_ptr<fw::AppHandle> weak_app = app.weak_from_this();
  // The task is captured by value, so an edit in the task file does not reach this job until the
  // task is registered again; reconcile_jobs finds such differences. A firing after the
  // application is gone does nothing.
  auto action = [weak_app, task] {
    if (auto strong = weak_app.lock()) {
      // Fetched before the spawn because that call moves the handle away, and the order in which
      // arguments are evaluated is not fixed.
      auto executor = strong->executor();
      asio::co_spawn(executor, run_cron_job(task, std::move(strong)), asio::detached);
    }
  };
  auto job_id = engine.cron_scheduler().add(*expression, zone, std::move(action));
  if (!job_id) return sv::err(fmt::format("Failed to add job to scheduler: {}", job_id.error()));

  std::optional<std::string> replaced;
  {
    std::lock_guard lock(engine.jobs_mutex_);
    // Creates an empty entry for a task seen for the first time; its empty job id then means that
    // there is nothing to replace. For a task whose job was J1 and whose new one is J2, the entry
    // becomes J2 and J1 is kept aside for removal once the lock is released.
    auto& entry = engine.jobs_[task.id];
    if (!entry.job_id.empty()) replaced = entry.job_id;
    entry = SchedulerEngine::JobEntry{*job_id, task};
  }
  // A task has one job: the one it had before goes, or it would go on firing unseen.
  if (replaced) {
    SV_INFO("Replacing the earlier job of task {} (job_uuid: {})", task.id, *replaced);
    (void)engine.cron_scheduler().remove(*replaced);
  }
  SV_INFO("Task registered successfully: {} (job_uuid: {})", task.id, *job_id);
  return {};
}

// The map entry is taken out under the jobs lock and the cron job is removed after the lock is
// released, which keeps that lock to map access only.
sv::Status unregister_task_job(SchedulerEngine& engine, const std::string& task_id) {
  std::string job_id;
  {
    std::lock_guard lock(engine.jobs_mutex_);
    auto it = engine.jobs_.find(task_id);
    if (it != engine.jobs_.end()) {
      job_id = it->second.job_id;
      engine.jobs_.erase(it);
    }
  }
  if (job_id.empty()) {
    SV_WARN("Task not found in scheduler: {}", task_id);
    return {};
  }
  SV_INFO("Unregistering task: {} (job_uuid: {})", task_id, job_id);
  auto removed = engine.cron_scheduler().remove(job_id);
  if (!removed) return sv::err(fmt::format("Failed to remove job from scheduler: {}", removed.error()));
  SV_INFO("Task unregistered successfully: {}", task_id);
  return {};
}

// Example: with jobs for A and B, and a list where A is active but edited, B is paused and C is
// active, B loses its job, A's job is replaced and C gets its first one. A task equal to its
// registered copy keeps its job untouched.
void reconcile_jobs(SchedulerEngine& engine, const std::vector<ScheduledTask>& tasks,
                    fw::AppHandle& app) {
  auto registered = engine.registered_tasks();
  // Points into the caller's list, which must stay unchanged during the call. Of several active
  // records with the same id the first one counts.
  std::map<std::string, const ScheduledTask*> active;
  for (const auto& task : tasks) {
    if (task.status == TaskStatus::Active && !active.count(task.id)) active.emplace(task.id, &task);
  }
  for (const auto& [id, task] : registered) {
    if (!active.count(id)) (void)unregister_task_job(engine, id);
  }
  for (const auto& [id, task] : active) {
    auto it = registered.find(id);
    if (it != registered.end() && it->second == *task) continue;
    // A task that cannot be registered is logged and passed over, so one bad cron expression does
    // not keep the others from getting their jobs.
    if (auto r = register_task_job(engine, *task, app); !r) {
      SV_ERROR("Failed to register task {}: {}", task->name, r.error());
    }
  }
}

// ---- start ---------------------------------------------------------------------------------

namespace {

SchedResult<std::vector<ScheduledTask>> application_ended() {
  return sv::err(SchedulerError{SchedulerError::Kind::Storage, "the application has ended"});
}

// Gives load_tasks_on_pool an awaitable to return in this case, as it is not a coroutine and
// cannot co_return the error itself.
asio::awaitable<SchedResult<std::vector<ScheduledTask>>> no_tasks_after_exit() {
  co_return application_ended();
}

// Not a coroutine: the application given is moved into the job, so the awaiting task holds none
// of it while it waits. An application already gone loads nothing.
asio::awaitable<SchedResult<std::vector<ScheduledTask>>> load_tasks_on_pool(
    std::shared_ptr<fw::AppHandle> app) {
  if (!app) return no_tasks_after_exit();
  return on_blocking_pool<&load_tasks>(std::move(app));
}

}  // namespace

// The application is held only between the waits: a wait whose completion is still queued when
// the runtime stops must not keep the application, which owns that runtime, alive at exit.
asio::awaitable<void> run_scheduler_start(std::weak_ptr<fw::AppHandle> weak_app) {
  std::shared_ptr<SchedulerEngine> engine;
  if (auto app = weak_app.lock()) {
    SchedulerOptions options;
    // Options must be managed before this point to have an effect; the engine keeps its own copy
    // from here on.
    if (auto given = app->try_state<SchedulerOptions>()) options = *given;
    try {
      engine = std::make_shared<SchedulerEngine>(app->executor(), options);
    } catch (const std::exception& e) {
      SV_ERROR("Failed to create scheduler engine: Failed to create scheduler: {}", e.what());
      co_return;
    }
  } else {
    co_return;
  }
  SV_INFO("SchedulerEngine created successfully");
  // The cron engine runs before it has any job. When it cannot start, the task ends without
  // publishing, so commands go on finding no engine.
  if (auto started = engine->cron_scheduler().start(); !started) {
    SV_ERROR("Failed to start scheduler: Failed to start scheduler: {}", started.error());
    co_return;
  }

  auto tasks = co_await load_tasks_on_pool(weak_app.lock());
  if (auto app = weak_app.lock()) {
    // A failed load is only logged: the engine is still published, without jobs, and the
    // comparison further down reads the file a second time and can register the tasks then.
    if (!tasks) {
      SV_ERROR("Failed to load tasks: {}", tasks.error().text());
    } else {
      std::vector<const ScheduledTask*> active;
      for (const auto& task : *tasks) {
        if (task.status == TaskStatus::Active) active.push_back(&task);
      }
      SV_INFO("Loading {} active scheduled tasks", active.size());
      SV_INFO("Reloading {} scheduled tasks", active.size());
      for (const auto* task : active) {
        // Done without the engine's lock, because the engine is not published yet and no command
        // can reach it.
        if (auto r = register_task_job(*engine, *task, *app); !r) {
          SV_ERROR("Failed to register task {}: {}", task->name, r.error());
        }
      }
    }
    // From here on commands can find the engine, so later changes to its jobs need its lock. If
    // another engine is already managed, the last owner of this one goes with the return.
    if (!app->manage<SchedulerEngine>(engine)) {
      SV_ERROR("A scheduler engine is already registered; this one is dropped");
      co_return;
    }
  } else {
    co_return;
  }
  SV_INFO("Scheduler engine initialized and started");

  // Commands that ran before the engine was published changed only the task file. Bring the
  // jobs in line with it now, under the engine's lock, so that no task created, changed, paused
  // or deleted meanwhile is left without its job, with a stale one, or firing twice.
  auto guard = co_await engine->lock();
  // The file is read after the lock is obtained. Read before it, the list could miss a command
  // that changed both file and jobs in between, and the comparison would undo that change.
  auto now_tasks = co_await load_tasks_on_pool(weak_app.lock());
  auto app = weak_app.lock();
  if (!app) co_return;
  if (!now_tasks) {
    SV_WARN("Could not compare the jobs with the task file: {}", now_tasks.error().text());
    co_return;
  }
  reconcile_jobs(*engine, *now_tasks, *app);
}

// The start task receives a weak pointer, made from this shared one, so spawning it does not
// prolong the application's life. An exception leaving the task ends up in the log.
void start_scheduler_engine(std::shared_ptr<fw::AppHandle> app) {
  if (!app) return;
  auto executor = app->executor();
  asio::co_spawn(executor, run_scheduler_start(std::move(app)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      SV_ERROR("The scheduler start task failed: {}", ex.what());
    }
  });
}

// ---- runs ----------------------------------------------------------------------------------

namespace {

// Shared by the run and its waiter, since the run may outlast the wait and still has to store its
// result somewhere. An empty status means that the run has not ended. The channel has room for one
// message, so an end that comes before the wait begins is kept.
struct RunOutcome {
  explicit RunOutcome(asio::any_io_executor ex) : done(ex, 1) {}
  std::mutex mutex;
  std::optional<sv::Status> status;
  WakeChannel done;
};

// Waits for the run's end at most `limit` (on a strand of its own: see sorvanti/own_strand.h).
asio::awaitable<void> done_within(std::shared_ptr<RunOutcome> outcome, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Does not report which side won; the caller looks at the stored status instead.
  co_await (outcome->done.async_receive(asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

// Runs the executor as a task of its own and waits for it at most `limit`. After the limit the
// run goes on in the background, but its caller no longer waits for it.
asio::awaitable<sv::Status> bounded_execute(std::shared_ptr<fw::AppHandle> app, ScheduledTask task,
                                            TriggerType trigger, std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  auto outcome = std::make_shared<RunOutcome>(executor);
  asio::co_spawn(executor, execute_scheduled_task(app, task, trigger),
                 [outcome](std::exception_ptr e, sv::Status status) {
                   // The status is stored before the channel is signalled, so a waiter woken by
                   // the signal finds it filled. An exception from the run becomes an error status
                   // with its text.
                   std::lock_guard lock(outcome->mutex);
                   if (e) {
                     std::string what = "unknown failure";
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       what = ex.what();
                     } catch (...) {
                     }
                     outcome->status = sv::Status(sv::err(what));
                   } else {
                     outcome->status = std::move(status);
                   }
                   outcome->done.try_send(boost::system::error_code{});
                 });
  co_await sv::on_own_strand(executor, done_within(outcome, limit));
  std::lock_guard lock(outcome->mutex);
  // The stored status decides, not the timer: a run that ends just as the limit passes still
  // yields its own result. With a limit of 300000 ms and no status yet, the error reads "the run
  // did not finish within 300000 ms".
  if (outcome->status) co_return *outcome->status;
  co_return sv::err(fmt::format("the run did not finish within {} ms", limit.count()));
}

// What the end of a manual run does to the queue, also when the run ends by an exception or the
// task is torn down: the next waiting trigger is woken, or the task becomes idle.
class QueueRelease {
 public:
  QueueRelease(std::shared_ptr<ExecutingTasks> executing, std::string task_id)
      : executing_(std::move(executing)), task_id_(std::move(task_id)) {}
  QueueRelease(const QueueRelease&) = delete;
  QueueRelease& operator=(const QueueRelease&) = delete;
  ~QueueRelease() {
    std::unique_ptr<WakeSignal> next;
    {
      std::lock_guard lock(executing_->mutex);
      auto it = executing_->tasks.find(task_id_);
      if (it == executing_->tasks.end()) return;
      // With nobody waiting the entry goes, and the next trigger starts at once. With a waiter the
      // entry stays, so a trigger arriving before the woken one has started its run still sees the
      // task as busy.
      if (it->second.empty()) {
        executing_->tasks.erase(it);
        SV_INFO("[Engine] No more queued triggers for task {}", task_id_);
        return;
      }
      next = std::move(it->second.back());
      it->second.pop_back();
      SV_INFO("[Engine] Notifying next queued trigger for task {} ({} remaining)", task_id_,
              it->second.size());
    }
    next->send();
  }

 private:
  std::shared_ptr<ExecutingTasks> executing_;
  std::string task_id_;
};

// The release object lives for the whole coroutine, so the task is handed on only after
// bounded_execute has returned, at the latest when the limit has passed. The run's result goes to
// the log, as the trigger has already answered its caller.
asio::awaitable<void> run_queued_execution(std::shared_ptr<ExecutingTasks> executing,
                                           std::string task_id, ScheduledTask task,
                                           std::shared_ptr<fw::AppHandle> app,
                                           std::chrono::milliseconds limit) {
  QueueRelease release(executing, task_id);
  SV_INFO("[Engine] Executing task: {}", task_id);
  auto result = co_await bounded_execute(app, std::move(task), TriggerType::Manual, limit);
  if (result) {
    SV_INFO("[Engine] Task {} execution completed successfully", task_id);
  } else {
    SV_ERROR("[Engine] Task {} execution failed: {}", task_id, result.error());
  }
}

// Closed means that the signal was destroyed unsent, so no wake-up can follow.
enum class WaitEnd { Woken, Closed, TimedOut };

asio::awaitable<WaitEnd> wait_for_signal(std::shared_ptr<WakeChannel> channel,
                                         std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  // as_tuple turns errors into values. A closed channel would otherwise throw, and the ||
  // operator, which waits for the first success, would go on until the timer ended.
  auto which = co_await (channel->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (which.index() == 1) co_return WaitEnd::TimedOut;
  co_return std::get<0>(std::get<0>(which)) ? WaitEnd::Closed : WaitEnd::Woken;
}

}  // namespace

// Success means that the run was started, not that it finished. By default a busy task's run is
// waited for at most 5 minutes and a trigger waits 6, so a run's hold on the task normally ends
// before the waiting trigger gives up.
asio::awaitable<sv::Status> trigger_manual(SchedulerEngine& engine, ScheduledTask task,
                                          std::shared_ptr<fw::AppHandle> app) {
  SV_INFO("[Engine] Manual trigger requested for task: {}", task.id);
  auto executing = engine.executing_tasks();
  std::shared_ptr<WakeChannel> channel;
  {
    // Lookup and insertion share one hold of the lock; otherwise two triggers could both find the
    // task idle and both start a run.
    std::lock_guard lock(executing->mutex);
    auto it = executing->tasks.find(task.id);
    if (it == executing->tasks.end()) {
      SV_INFO("[Engine] Starting immediate execution for task {}", task.id);
      // The empty list is itself the busy mark; QueueRelease removes it when the run's wait ends.
      executing->tasks.emplace(task.id, std::vector<std::unique_ptr<WakeSignal>>{});
    } else {
      SV_INFO("[Engine] Task {} is already executing, adding to queue (queue size: {})", task.id,
              it->second.size());
      // Room for one message keeps a wake-up that is sent before the wait below has begun.
      channel = std::make_shared<WakeChannel>(app->executor(), 1);
      it->second.push_back(std::make_unique<WakeSignal>(channel));
    }
  }

  if (channel) {
    // A race of two operations: on a strand of its own (sorvanti/own_strand.h).
    auto executor = co_await asio::this_coro::executor;
    auto end = co_await sv::on_own_strand(executor, wait_for_signal(channel, engine.options().trigger_wait_limit));
    if (end == WaitEnd::TimedOut) {
      // Withdraw the signal unless the run's end took it out in the meantime.
      bool withdrawn = false;
      {
        std::lock_guard lock(executing->mutex);
        auto it = executing->tasks.find(task.id);
        if (it != executing->tasks.end()) {
          auto& list = it->second;
          for (auto s = list.begin(); s != list.end(); ++s) {
            // Compared by channel identity, because the list can hold signals of other triggers
            // for the same task.
            if ((*s)->sends_to(channel)) {
              std::unique_ptr<WakeSignal> mine = std::move(*s);
              list.erase(s);
              withdrawn = true;
              break;
            }
          }
        }
      }
      // The entry stays as it is, since the earlier run still holds the task and will release it
      // itself.
      if (withdrawn) {
        SV_WARN("[Engine] Timed out waiting for the running execution of task {}", task.id);
        co_return sv::err(fmt::format("Timed out waiting for the running execution of task {}", task.id));
      }
      bool woken = channel->try_receive([](boost::system::error_code) {});
      end = woken ? WaitEnd::Woken : WaitEnd::Closed;
    }
    if (end == WaitEnd::Closed) {
      SV_WARN("[Engine] Queue channel closed for task {}", task.id);
      co_return sv::err("Queue channel closed");
    }
    SV_INFO("[Engine] Task {} queue slot available, proceeding with execution", task.id);
    std::lock_guard lock(executing->mutex);
    executing->tasks[task.id].clear();
  }

  auto executor = app->executor();
  // Copied out first because the task is moved in the same call below.
  std::string task_id = task.id;
  asio::co_spawn(executor,
                 run_queued_execution(executing, std::move(task_id), std::move(task), app,
                                      engine.options().run_limit),
                 asio::detached);
  co_return sv::Status{};
}

// Does not touch the ExecutingTasks map, so a firing neither waits for a manual run here nor makes
// a later manual trigger wait.
asio::awaitable<void> run_cron_job(ScheduledTask task, std::shared_ptr<fw::AppHandle> app) {
  SV_INFO("[Scheduler] Executing task: {} ({})", task.name, task.id);
  // Jobs are registered before the engine is published, so a firing can come when no engine is
  // managed yet; the default limit of 5 minutes applies then.
  std::chrono::milliseconds limit = SchedulerOptions{}.run_limit;
  if (auto engine = app->try_state<SchedulerEngine>()) limit = engine->options().run_limit;
  // Kept for the log lines after the wait, when the task has been moved away.
  std::string name = task.name;
  auto result = co_await bounded_execute(std::move(app), std::move(task), TriggerType::Cron, limit);
  if (result) {
    SV_INFO("[Scheduler] Task completed: {}", name);
  } else {
    SV_ERROR("[Scheduler] Task failed: {}: {}", name, result.error());
  }
}

}  // namespace sorvanti::scheduler

// The scheduler engine: the cron engine with one job per active task, and the bookkeeping of
// manual runs. The start task creates it, registers the active tasks of the task file and only
// then publishes it as managed state; until then commands find no engine.
//
// Locks, always taken in this order and never the other way round:
//   mutex()          the engine's asynchronous lock: held by a manual trigger for its whole
//                    course (also while it waits for a busy task) and by the task commands
//                    around a registration or unregistration; hands itself on in arrival order;
//   executing tasks  a plain lock over the map of tasks with a manual run in progress, held
//                    only while the map is read or changed;
//   jobs             a plain lock over the map of registered jobs, likewise.
// Every wait of a manual run is bounded (SchedulerOptions), so the engine's lock is always
// released.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "scheduler/cron_scheduler.h"
#include "scheduler/records.h"
#include "sorvanti/framework/app.h"
#include "sorvanti/result.h"
#include "sorvanti/async_mutex.h"

namespace sorvanti::scheduler {

// Waits of the scheduler; tests shorten them. Registered as managed state before the engine
// starts, they replace the defaults.
struct SchedulerOptions {
  // The clock cron jobs read (the system clock by default).
  CronClock clock;
  // The pause between two attempts of a run to obtain a healthy agent instance.
  std::chrono::milliseconds instance_retry_gap{5000};
  // The longest a manual run's executor is waited for before the next queued trigger may go on.
  std::chrono::milliseconds run_limit{std::chrono::minutes(5)};
  // The longest a manual trigger waits for the run of its busy task to end.
  std::chrono::milliseconds trigger_wait_limit{std::chrono::minutes(6)};
};

class SchedulerEngine;

using WakeChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The sending end of the one-shot wake-up of a waiting manual trigger; dropping it unsent closes
// the channel, which tells the waiter that the signal will never come.
class WakeSignal {
 public:
  explicit WakeSignal(std::shared_ptr<WakeChannel> channel) : channel_(std::move(channel)) {}
  ~WakeSignal() {
    if (channel_) channel_->close();
  }
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;
  // Wakes the waiter; a waiter that has gone away is no error.
  void send() {
    if (channel_) channel_->try_send(boost::system::error_code{});
    channel_.reset();
  }
  bool sends_to(const std::shared_ptr<WakeChannel>& channel) const { return channel_ == channel; }

 private:
  std::shared_ptr<WakeChannel> channel_;
};

// Tasks with a manual run in progress, each with the wake-up signals of the triggers waiting
// for that run, oldest first.
struct ExecutingTasks {
  std::mutex mutex;
  std::map<std::string, std::vector<std::unique_ptr<WakeSignal>>> tasks;
};

class SchedulerEngine {
 public:
  SchedulerEngine(boost::asio::any_io_executor executor, SchedulerOptions options);
  SchedulerEngine(const SchedulerEngine&) = delete;
  SchedulerEngine& operator=(const SchedulerEngine&) = delete;

  // The engine's lock (see the top of this file).
  boost::asio::awaitable<sv::AsyncMutex::Guard> lock() { return mutex_.lock(); }

  CronScheduler& cron_scheduler() { return cron_; }
  const SchedulerOptions& options() const { return options_; }
  const std::shared_ptr<ExecutingTasks>& executing_tasks() const { return executing_; }

  // The registered task copy of each task id that has a job.
  std::map<std::string, ScheduledTask> registered_tasks() const;

 private:
  friend sv::Status register_task_job(SchedulerEngine&, const ScheduledTask&, fw::AppHandle&);
  friend sv::Status unregister_task_job(SchedulerEngine&, const std::string&);

  struct JobEntry {
    std::string job_id;
    ScheduledTask task;  // as registered
  };

  sv::AsyncMutex mutex_;
  SchedulerOptions options_;
  CronScheduler cron_;
  mutable std::mutex jobs_mutex_;
  std::map<std::string, JobEntry> jobs_;
  std::shared_ptr<ExecutingTasks> executing_ = std::make_shared<ExecutingTasks>();
};

// The zone jobs fire in: the system zone by name, Asia/Shanghai when the zone database lacks it.
const date::time_zone* job_zone();

// Adds a job for the task's stored cron expression in the system zone; its firing runs the task
// as it is now. A job the task already had is removed first, so a task never fires twice.
// Texts: "Failed to create job: {}", "Failed to add job to scheduler: {}".
sv::Status register_task_job(SchedulerEngine& engine, const ScheduledTask& task, fw::AppHandle& app);
// Removes the task's job; a task without one is no error. Text:
// "Failed to remove job from scheduler: {}".
sv::Status unregister_task_job(SchedulerEngine& engine, const std::string& task_id);

// Started once by the setup step; nobody waits for it. Creates and starts the engine, registers
// the active tasks, publishes the engine, and then brings the jobs in line with the task file
// once more, for tasks created, changed or deleted while it started.
void start_scheduler_engine(std::shared_ptr<fw::AppHandle> app);

// The same as a task, for tests: completes once the engine is published and reconciled.
boost::asio::awaitable<void> run_scheduler_start(std::weak_ptr<fw::AppHandle> app);

// Brings the jobs in line with the task list: every active task has one job for its stored
// state, no other task has one. The caller holds the engine's lock.
void reconcile_jobs(SchedulerEngine& engine, const std::vector<ScheduledTask>& tasks,
                    fw::AppHandle& app);

// A manual trigger: starts a run of the task now, or, while a manual run of it is being started,
// waits for that run and then starts its own. The caller holds the engine's lock. Texts:
// "Queue channel closed", "Timed out waiting for the running execution of task {}".
boost::asio::awaitable<sv::Status> trigger_manual(SchedulerEngine& engine, ScheduledTask task,
                                                 std::shared_ptr<fw::AppHandle> app);

// One firing of a task's cron job.
boost::asio::awaitable<void> run_cron_job(ScheduledTask task, std::shared_ptr<fw::AppHandle> app);

}  // namespace sorvanti::scheduler

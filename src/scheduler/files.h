// The scheduler's two files, in the `scheduler` folder of the application data folder:
//   scheduled_tasks.json   every ScheduledTask
//   task_instances.json    every TaskInstance (run)
// Each holds one indented JSON array (two spaces, no final line break, [] when empty). The task
// file is read by every operation; the runs as read are kept while their file is unchanged.
// Every change rewrites a file whole, atomically (a
// temporary file renamed over it, so a crash leaves the old or the new content, never half).
// Each file has one process-wide lock, held from the load to the save of every edit, so two
// edits never overwrite each other; the run file's lock is the one the session manager holds
// when it completes a run at the end of a turn.
//
// Error texts (SchedulerError::text):
//   "Task not found: {id}"
//   "Storage error: Failed to get app data directory: {cause}"
//   "Storage error: Instance not found: {id}"
//   "Serialization error: {reader's message with line and column}"
//   "IO error: {system's message}"
//
//   auto tasks = load_tasks(app);                       // missing file: empty list
//   auto task = update_task(app, id, updates);          // load, change, save under the lock
//   auto run = update_instance(app, run_id, {.status = InstanceStatus::Success});
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "scheduler/records.h"
#include "sorvanti/framework/app.h"
#include "sorvanti/result.h"

namespace sorvanti::scheduler {

struct SchedulerError {
  enum class Kind { TaskNotFound, Storage, Serialization, Io };
  Kind kind = Kind::Storage;
  std::string detail;  // the task id, the storage message or the underlying error's text
  std::string text() const;
};

template <class T>
using SchedResult = sv::Result<T, SchedulerError>;

// The scheduler folder (created with its parents when missing).
SchedResult<std::filesystem::path> scheduler_dir(const fw::AppHandle& app);

SchedResult<std::vector<ScheduledTask>> load_tasks(const fw::AppHandle& app);
SchedResult<std::vector<TaskInstance>> load_instances(const fw::AppHandle& app);
// The runs of one task, in file order. The runs as read are kept while the file stays the same
// (no write in this process, the same file, size and times), so this costs what it answers.
SchedResult<std::vector<TaskInstance>> load_instances_of_task(const fw::AppHandle& app,
                                                              const std::string& task_id);
// Reads the runs into that cache, so that the first listing after start answers from it (run at
// start on the blocking pool; a failure is left for the listing to report).
void read_runs_ahead(const fw::AppHandle& app);

// The process-wide lock of each file. Hold it from the load to the save of an edit; the
// operations below take it themselves. Never hold it across a suspension point.
std::unique_lock<std::mutex> lock_task_file();
std::unique_lock<std::mutex> lock_run_file();

// Rewrite a whole file; the caller holds that file's lock.
sv::Result<void, SchedulerError> save_tasks(const fw::AppHandle& app,
                                            const std::vector<ScheduledTask>& tasks);
sv::Result<void, SchedulerError> save_instances(const fw::AppHandle& app,
                                                const std::vector<TaskInstance>& runs);

// Applies the updates to the first task with that id (name, prompt, schedule, status,
// execution status, retry settings and read mark), rebuilds its cron expression and saves.
SchedResult<ScheduledTask> update_task(const fw::AppHandle& app, const std::string& task_id,
                                       const UpdateTaskInput& updates);

// Appends a run record (under the run file's lock).
sv::Result<void, SchedulerError> append_instance(const fw::AppHandle& app, const TaskInstance& run);

// Applies the update to the first run with that id; "Instance not found: {}" when none has it.
SchedResult<TaskInstance> update_instance(const fw::AppHandle& app, const std::string& run_id,
                                          const InstanceUpdate& update);

// The file texts, as written (two-space indent, no final line break).
std::string tasks_text(const std::vector<ScheduledTask>& tasks);
std::string instances_text(const std::vector<TaskInstance>& runs);

}  // namespace sorvanti::scheduler

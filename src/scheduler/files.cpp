#include "scheduler/files.h"

#include <fmt/format.h>

#include <system_error>

#include "scheduler/schedule.h"
#include "sorvanti/fsutil.h"
#include "sorvanti/jsonkit.h"
#include "sorvanti/utf8.h"
#include "velka/runs_file.h"

namespace sorvanti::scheduler {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTaskFile = "scheduled_tasks.json";
constexpr const char* kRunFile = "task_instances.json";

SchedulerError io_error(std::string text) { return {SchedulerError::Kind::Io, std::move(text)}; }

template <class T>
SchedResult<std::vector<T>> load_list(const fw::AppHandle& app, const char* file) {
  auto dir = scheduler_dir(app);
  if (!dir) return sv::err(std::move(dir).error());
  fs::path path = *dir / file;
  std::error_code ec;
  // A file whose status cannot be read counts as missing.
  if (!fs::exists(path, ec) || ec) return std::vector<T>{};
  auto text = sv::fsutil::read_file(path);
  if (!text) return sv::err(io_error(std::move(text).error()));
  if (!sv::utf8::valid_utf8(*text)) return sv::err(io_error("stream did not contain valid UTF-8"));
  auto list = sv::jsonkit::from_text<std::vector<T>>(*text);
  if (!list) return sv::err(SchedulerError{SchedulerError::Kind::Serialization, std::move(list).error()});
  return std::move(*list);
}

template <class T>
std::string list_text(const std::vector<T>& items) {
  if (items.empty()) return "[]";
  ordered_json array = ordered_json::array();
  for (const auto& item : items) array.push_back(to_json(item));
  return array.dump(2);
}

template <class T>
sv::Result<void, SchedulerError> save_list(const fw::AppHandle& app, const char* file,
                                           const std::vector<T>& items) {
  auto dir = scheduler_dir(app);
  if (!dir) return sv::err(std::move(dir).error());
  std::string text;
  try {
    text = list_text(items);
  } catch (const std::exception& e) {
    return sv::err(SchedulerError{SchedulerError::Kind::Serialization, e.what()});
  }
  auto written = sv::fsutil::atomic_write(*dir / file, text);
  if (!written) return sv::err(io_error(std::move(written).error()));
  return {};
}

std::mutex& task_file_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string SchedulerError::text() const {
  switch (kind) {
    case Kind::TaskNotFound:
      return fmt::format("Task not found: {}", detail);
    case Kind::Storage:
      return fmt::format("Storage error: {}", detail);
    case Kind::Serialization:
      return fmt::format("Serialization error: {}", detail);
    case Kind::Io:
      return fmt::format("IO error: {}", detail);
  }
  return detail;
}

SchedResult<fs::path> scheduler_dir(const fw::AppHandle& app) {
  auto data = app.app_data_dir();
  if (!data) {
    return sv::err(SchedulerError{SchedulerError::Kind::Storage,
                                  fmt::format("Failed to get app data directory: {}", data.error())});
  }
  fs::path dir = *data / "scheduler";
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    auto made = sv::fsutil::create_private_dirs(dir);
    if (!made) return sv::err(io_error(std::move(made).error()));
  }
  return dir;
}

std::unique_lock<std::mutex> lock_task_file() { return std::unique_lock(task_file_mutex()); }
// The sessions part completes runs at their turn end under the same lock.
std::unique_lock<std::mutex> lock_run_file() { return std::unique_lock(velka::runs_file_lock()); }

SchedResult<std::vector<ScheduledTask>> load_tasks(const fw::AppHandle& app) {
  return load_list<ScheduledTask>(app, kTaskFile);
}

SchedResult<std::vector<TaskInstance>> load_instances(const fw::AppHandle& app) {
  return load_list<TaskInstance>(app, kRunFile);
}

sv::Result<void, SchedulerError> save_tasks(const fw::AppHandle& app,
                                            const std::vector<ScheduledTask>& tasks) {
  return save_list(app, kTaskFile, tasks);
}

sv::Result<void, SchedulerError> save_instances(const fw::AppHandle& app,
                                                const std::vector<TaskInstance>& runs) {
  return save_list(app, kRunFile, runs);
}

std::string tasks_text(const std::vector<ScheduledTask>& tasks) { return list_text(tasks); }
std::string instances_text(const std::vector<TaskInstance>& runs) { return list_text(runs); }

SchedResult<ScheduledTask> update_task(const fw::AppHandle& app, const std::string& task_id,
                                       const UpdateTaskInput& u) {
  auto lock = lock_task_file();
  auto tasks = load_tasks(app);
  if (!tasks) return sv::err(std::move(tasks).error());
  auto it = std::find_if(tasks->begin(), tasks->end(), [&](const auto& t) { return t.id == task_id; });
  if (it == tasks->end()) return sv::err(SchedulerError{SchedulerError::Kind::TaskNotFound, task_id});
  ScheduledTask t = *it;
  if (u.name) t.name = *u.name;
  if (u.user_prompt) t.user_prompt = *u.user_prompt;
  if (u.frequency) t.frequency = *u.frequency;
  if (u.time_hour) t.time_hour = *u.time_hour;
  if (u.time_minute) t.time_minute = *u.time_minute;
  if (u.weekdays) t.weekdays = *u.weekdays;
  if (u.day_of_month) t.day_of_month = *u.day_of_month;
  if (u.status) t.status = *u.status;
  if (u.execution_status) t.execution_status = *u.execution_status;
  if (u.retry_enabled) t.retry_enabled = *u.retry_enabled;
  if (u.retry_count) t.retry_count = *u.retry_count;
  if (u.read) t.read = *u.read;
  t.cron_expression = build_cron_expression(t);
  *it = t;
  auto saved = save_tasks(app, *tasks);
  if (!saved) return sv::err(std::move(saved).error());
  return t;
}

sv::Result<void, SchedulerError> append_instance(const fw::AppHandle& app, const TaskInstance& run) {
  auto lock = lock_run_file();
  auto runs = load_instances(app);
  if (!runs) return sv::err(std::move(runs).error());
  runs->push_back(run);
  return save_instances(app, *runs);
}

namespace {
void apply(TaskInstance& run, const InstanceUpdate& u) {
  if (u.status) run.status = *u.status;
  if (u.session_id) run.session_id = *u.session_id;
  if (u.completed_at) run.completed_at = *u.completed_at;
  if (u.error_message) run.error_message = *u.error_message;
}
}  // namespace

SchedResult<TaskInstance> update_instance(const fw::AppHandle& app, const std::string& run_id,
                                          const InstanceUpdate& update) {
  auto lock = lock_run_file();
  auto runs = load_instances(app);
  if (!runs) return sv::err(std::move(runs).error());
  auto it = std::find_if(runs->begin(), runs->end(), [&](const auto& r) { return r.id == run_id; });
  if (it == runs->end()) {
    return sv::err(SchedulerError{SchedulerError::Kind::Storage,
                                  fmt::format("Instance not found: {}", run_id)});
  }
  apply(*it, update);
  TaskInstance updated = *it;
  auto saved = save_instances(app, *runs);
  if (!saved) return sv::err(std::move(saved).error());
  return updated;
}

}  // namespace sorvanti::scheduler

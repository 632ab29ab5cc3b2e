/*
 * Keeps the scheduler's tasks and runs as two JSON lists, each stored and rewritten as a whole. A
 * change follows one path: take the list's lock, load, alter the copy, save, with the lock held
 * throughout so that no other change is lost in between. The load and save functions do not take
 * that lock themselves. Runs are served from a cache that holds while the file's stamp stays the
 * same; a save counts the write, which makes the next read look at the file again.
 */
#include "scheduler/files.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <system_error>
#include <unordered_map>

#include "scheduler/schedule.h"
#include "sorvanti/fsutil.h"
#include "sorvanti/jsonkit.h"
#include "sorvanti/log.h"
#include "sorvanti/utf8.h"
#include "sessions/runs_file.h"

namespace sorvanti::scheduler {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "sorvanti::scheduler::files";
constexpr const char* kTaskFile = "scheduled_tasks.json";
constexpr const char* kRunFile = "task_instances.json";

SchedulerError io_error(std::string text) { return {SchedulerError::Kind::Io, std::move(text)}; }

template <class T>
SchedResult<std::vector<T>> load_list(const fw::AppHandle& app, const char* file) {
  auto dir = SV_TRY(scheduler_dir(app));
  fs::path path = dir / file;
  std::error_code ec;
  // A file whose status cannot be read counts as missing.
  if (!fs::exists(path, ec) || ec) return std::vector<T>{};
  auto text = sv::fsutil::read_file(path);
  if (!text) return sv::err(io_error(std::move(text).error()));
  // Tested before parsing, so damaged bytes are reported as an Io error and not as bad JSON.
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
  auto dir = SV_TRY(scheduler_dir(app));
  std::string text;
  // dump throws on a string that is not valid UTF-8. The text is finished before the write begins,
  // so such a failure leaves the file as it was.
  try {
    text = list_text(items);
  } catch (const std::exception& e) {
    return sv::err(SchedulerError{SchedulerError::Kind::Serialization, e.what()});
  }
  auto written = sv::fsutil::atomic_write(dir / file, text);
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
  // An error while looking counts as absent: creation is then tried, and its error is what the
  // caller gets. Loads come through here as well, so the first read already creates the folder.
  if (!fs::exists(dir, ec)) {
    auto made = sv::fsutil::create_private_dirs(dir);
    if (!made) return sv::err(io_error(std::move(made).error()));
  }
  return dir;
}

// Not recursive: code that holds this lock must not call update_task, which takes it again and
// could wait on itself.
std::unique_lock<std::mutex> lock_task_file() { return std::unique_lock(task_file_mutex()); }
// The sessions part completes runs at their turn end under the same lock.
std::unique_lock<std::mutex> lock_run_file() { return std::unique_lock(velka::runs_file_lock()); }

SchedResult<std::vector<ScheduledTask>> load_tasks(const fw::AppHandle& app) {
  return load_list<ScheduledTask>(app, kTaskFile);
}

namespace {

// What tells one version of the run file from another: the file (a rewrite renames a new file
// over it), its size and times, and this process's count of its writes.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  // Moves on even when a program sets the modified time back.
  std::int64_t changed_ns = 0;
  // Separates two writes of this process that end with equal size, equal times and a reused inode.
  std::uint64_t generation = 0;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const fs::path& path, std::uint64_t generation) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size,
                   std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
                   std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec, generation};
}

// The runs as last read, with each task's runs in file order, kept while the file is the same:
// a listing then costs what its answer holds, not a parse of every run on file.
struct RunsCache {
  // Held only to compare or swap the members below, not while the file is read, so readers do not
  // queue behind a parse.
  std::mutex mutex;
  fs::path path;
  std::optional<FileStamp> stamp;
  std::shared_ptr<const std::vector<TaskInstance>> runs;
  // Positions in runs, so the two are replaced together. With runs of tasks A, B, A on file, A has
  // 0 and 2 and B has 1.
  std::shared_ptr<const std::unordered_map<std::string, std::vector<std::size_t>>> by_task;
};

RunsCache& runs_cache() {
  static RunsCache cache;
  return cache;
}

// A matching pair from the cache or from a fresh read. The pointers share ownership, so a reader
// can go on with it after the cache has moved to a newer file.
struct RunsSnapshot {
  std::shared_ptr<const std::vector<TaskInstance>> runs;
  std::shared_ptr<const std::unordered_map<std::string, std::vector<std::size_t>>> by_task;
};

SchedResult<RunsSnapshot> runs_snapshot(const fw::AppHandle& app) {
  auto dir = SV_TRY(scheduler_dir(app));
  const fs::path path = dir / kRunFile;
  // Read before the file is loaded and again afterwards; a write counted in between changes the
  // stamp, and the result is then answered but not kept.
  const std::uint64_t generation = velka::runs_file_generation();
  auto before = stamp_of(path, generation);
  RunsCache& cache = runs_cache();
  if (before) {
    std::lock_guard lock(cache.mutex);
    if (cache.path == path && cache.stamp == before) return RunsSnapshot{cache.runs, cache.by_task};
  }
  auto loaded = SV_TRY(load_list<TaskInstance>(app, kRunFile));
  auto runs = std::make_shared<const std::vector<TaskInstance>>(std::move(loaded));
  auto by_task = std::make_shared<std::unordered_map<std::string, std::vector<std::size_t>>>();
  for (std::size_t i = 0; i < runs->size(); ++i) (*by_task)[(*runs)[i].task_id].push_back(i);
  // Kept only when nothing changed the file while it was read.
  auto after = stamp_of(path, velka::runs_file_generation());
  // The first stamp is tested on its own because two missing stamps compare equal.
  if (before && after == before) {
    {
      // Two readers may get here one after the other. An older result stored last does no harm:
      // its stamp no longer fits the file, and the next call reads again.
      std::lock_guard lock(cache.mutex);
      cache.path = path;
      cache.stamp = before;
      cache.runs = runs;
      cache.by_task = by_task;
    }
    SV_INFO("Read the run file: {} runs, kept until it changes", runs->size());
  }
  return RunsSnapshot{std::move(runs), std::move(by_task)};
}

}  // namespace

SchedResult<std::vector<TaskInstance>> load_instances(const fw::AppHandle& app) {
  auto snapshot = SV_TRY(runs_snapshot(app));
  // A full copy: the snapshot is const and shared, and callers such as append_instance alter what
  // they get.
  return *snapshot.runs;
}

// Fills the cache for a later listing. An error is dropped here; if it persists, the next load
// meets it again and reports it.
void read_runs_ahead(const fw::AppHandle& app) { (void)runs_snapshot(app); }

SchedResult<std::vector<TaskInstance>> load_instances_of_task(const fw::AppHandle& app, const std::string& task_id) {
  auto snapshot = SV_TRY(runs_snapshot(app));
  std::vector<TaskInstance> out;
  auto it = snapshot.by_task->find(task_id);
  if (it == snapshot.by_task->end()) return out;
  out.reserve(it->second.size());
  for (std::size_t i : it->second) out.push_back((*snapshot.runs)[i]);
  return out;
}

sv::Result<void, SchedulerError> save_tasks(const fw::AppHandle& app,
                                            const std::vector<ScheduledTask>& tasks) {
  return save_list(app, kTaskFile, tasks);
}

sv::Result<void, SchedulerError> save_instances(const fw::AppHandle& app,
                                                const std::vector<TaskInstance>& runs) {
  auto saved = save_list(app, kRunFile, runs);
  // Counted after a failed save too: one count too many costs a fresh read, one too few could
  // leave old runs in the cache.
  velka::note_runs_file_written();
  return saved;
}

std::string tasks_text(const std::vector<ScheduledTask>& tasks) { return list_text(tasks); }
std::string instances_text(const std::vector<TaskInstance>& runs) { return list_text(runs); }

SchedResult<ScheduledTask> update_task(const fw::AppHandle& app, const std::string& task_id,
                                       const UpdateTaskInput& u) {
  auto lock = lock_task_file();
  auto tasks = SV_TRY(load_tasks(app));
  auto it = std::find_if(tasks.begin(), tasks.end(), [&](const auto& t) { return t.id == task_id; });
  if (it == tasks.end()) return sv::err(SchedulerError{SchedulerError::Kind::TaskNotFound, task_id});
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
  // Rebuilt after all the fields are in place, since it depends on several of them: a daily task
  // at 09:30 given time_hour 10 gets "0 30 10 * * *".
  t.cron_expression = build_cron_expression(t);
  *it = t;
  SV_TRY(save_tasks(app, tasks));
  return t;
}

sv::Result<void, SchedulerError> append_instance(const fw::AppHandle& app, const TaskInstance& run) {
  auto lock = lock_run_file();
  auto runs = SV_TRY(load_instances(app));
  runs.push_back(run);
  return save_instances(app, runs);
}

namespace {
// An unset field leaves the record's value alone, so a caller names only what changes.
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
  auto runs = SV_TRY(load_instances(app));
  auto it = std::find_if(runs.begin(), runs.end(), [&](const auto& r) { return r.id == run_id; });
  if (it == runs.end()) {
    // Storage and not TaskNotFound, whose text would say "Task not found" about a run.
    return sv::err(SchedulerError{SchedulerError::Kind::Storage,
                                  fmt::format("Instance not found: {}", run_id)});
  }
  apply(*it, update);
  TaskInstance updated = *it;
  SV_TRY(save_instances(app, runs));
  return updated;
}

}  // namespace sorvanti::scheduler

// The scheduler's run file, task_instances.json in the `scheduler` folder of the application data
// folder, as far as sessions need it: reading the runs (the calendar's task fields) and closing
// the run of a session when its turn ends.
//
// Every read-modify-write of the file in this process holds `runs_file_lock()`, the scheduler's
// edits included, so one writer never loses another's change. The file is rewritten whole and
// atomically (temporary file, then rename) with the scheduler's layout: a JSON array, two-space
// indentation, keys in the order they were read, no line break at the end.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sorvanti/result.h"

namespace sorvanti::velka {

inline constexpr std::string_view kSchedulerDirName = "scheduler";
inline constexpr std::string_view kRunsFileName = "task_instances.json";

// The one lock over every edit of the run file in this process.
std::mutex& runs_file_lock();

// Counts the writes of the run file in this process: every writer calls note_runs_file_written
// once its new file is in place, so a reader's copy is known to be stale.
std::uint64_t runs_file_generation();
void note_runs_file_written();

// The scheduler folder below the application data folder (created when missing) and the run
// file in it. Errors: "IO error: {}".
sv::Result<std::filesystem::path> runs_file_path(const std::filesystem::path& app_data_dir);

// The fields of a run that sessions read.
struct RunSummary {
  std::string id;
  std::string task_id;
  std::string instance_name;
  std::string status;
  std::optional<std::string> session_id;
  std::string trigger_type;  // "manual" or "cron"
};

// The runs in file order, each as read (keys in file order). A missing file gives an empty list.
// Errors: "IO error: {}", "Serialization error: {}".
sv::Result<std::vector<nlohmann::ordered_json>> load_runs(const std::filesystem::path& file);
// Writes the list in the scheduler's layout. Errors: "Serialization error: {}", "IO error: {}".
sv::Status save_runs(const std::filesystem::path& file, const std::vector<nlohmann::ordered_json>& runs);
// The summary of one run; none when a field it needs is missing or of the wrong type.
std::optional<RunSummary> summarize_run(const nlohmann::ordered_json& run);

// The first run (in file order) whose sessionId is `session_id`, whatever its status.
sv::Result<std::optional<RunSummary>> find_run_of_session(const std::filesystem::path& app_data_dir,
                                                          const std::string& session_id);

// Closes the run of a session at the end of a turn: the first run naming the session gets
// `status` ("success" when `status` is exactly "success", else "failed") and `completedAt`
// (`completed_at`), but only while it is still "running"; a run already closed (stopped by the
// user, or by an earlier turn end) keeps its outcome. A failed run without an errorMessage gets
// `reason` (the turn's error text) as its errorMessage. Answers whether a run was changed.
// Errors: "Failed to load instances: {}", "Failed to update instance: {}".
sv::Result<bool> finish_scheduler_instance(const std::filesystem::path& app_data_dir,
                                           const std::string& session_id, const std::string& status,
                                           std::uint64_t completed_at,
                                           const std::optional<std::string>& reason = std::nullopt);

}  // namespace sorvanti::velka

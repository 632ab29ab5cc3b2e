/*
 * Reads and updates the JSON array of scheduler runs kept in one file under the app data
 * directory. Records stay as ordered JSON, so a rewrite keeps keys this code does not know and
 * their order; a RunSummary is only a checked extract used for matching. Both session functions
 * resolve the path, load the list under the shared lock and take the first run that carries the
 * session id. One returns its summary, the other marks it finished and writes the whole list back.
 * Every save also advances a counter held in memory.
 */
#include "sessions/runs_file.h"

#include <atomic>

#include <fmt/format.h>

#include <system_error>

#include "sorvanti/fsutil.h"
#include "sorvanti/log.h"
#include "sorvanti/utf8.h"

namespace sorvanti::velka {
namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {
constexpr std::string_view kLogTarget = "sorvanti::velka::manager";

// The pointer refers into `o`, so it holds only while that member is neither changed nor
// destroyed. A missing key and a value that is not a string both give null.
const std::string* text_member(const ordered_json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}
}  // namespace

// load_runs and save_runs do not take this lock themselves. A caller that changes the file must
// hold it from load to save, and must not lock it again on the same thread, as std::mutex is not
// recursive.
std::mutex& runs_file_lock() {
  static std::mutex m;
  return m;
}

namespace {
std::atomic<std::uint64_t>& generation() {
  static std::atomic<std::uint64_t> g{0};
  return g;
}
}  // namespace

// Counts save attempts in this process, starting at 0. A differing value tells a caller that the
// file may have changed since it last looked.
std::uint64_t runs_file_generation() { return generation().load(); }
void note_runs_file_written() { generation().fetch_add(1); }

// Creates the directory when it is absent, but not the file itself; load_runs accepts a path with
// no file behind it.
sv::Result<fs::path> runs_file_path(const fs::path& app_data_dir) {
  fs::path dir = app_data_dir / kSchedulerDirName;
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    auto made = sv::fsutil::create_private_dirs(dir);
    if (!made) return sv::err(fmt::format("IO error: {}", made.error()));
  }
  return dir / kRunsFileName;
}

sv::Result<std::vector<ordered_json>> load_runs(const fs::path& file) {
  std::error_code ec;
  // No file yet means no runs, which is not an error.
  if (!fs::exists(file, ec)) return std::vector<ordered_json>{};
  auto text = sv::fsutil::read_file(file);
  if (!text) return sv::err(fmt::format("IO error: {}", text.error()));
  if (!sv::utf8::valid_utf8(*text)) {
    return sv::err(std::string("IO error: stream did not contain valid UTF-8"));
  }
  ordered_json v;
  try {
    v = ordered_json::parse(*text);
  } catch (const std::exception& e) {
    return sv::err(fmt::format("Serialization error: {}", e.what()));
  }
  if (!v.is_array()) return sv::err(std::string("Serialization error: expected a sequence"));
  std::vector<ordered_json> out;
  out.reserve(v.size());
  for (auto& e : v) out.push_back(std::move(e));
  return out;
}

// Serializes everything before touching the disk: dump throws on a string with invalid UTF-8, and
// the file and the counter then stay as they were.
sv::Status save_runs(const fs::path& file, const std::vector<ordered_json>& runs) {
  std::string text;
  try {
    ordered_json arr = ordered_json::array();
    for (const auto& r : runs) arr.push_back(r);
    text = arr.dump(2);
  } catch (const std::exception& e) {
    return sv::err(fmt::format("Serialization error: {}", e.what()));
  }
  auto st = sv::fsutil::atomic_write(file, text);
  note_runs_file_written();  // also after a failure: the file may have changed all the same
  if (!st) return sv::err(fmt::format("IO error: {}", st.error()));
  return {};
}

// Requires five text members and gives nothing if one is missing or of another type, so callers
// skip such a record while it stays in the list. Only sessionId may be absent. The summary holds
// copies, so it outlives later edits to `run`.
std::optional<RunSummary> summarize_run(const ordered_json& run) {
  if (!run.is_object()) return std::nullopt;
  RunSummary s;
  auto id = text_member(run, "id");
  auto task = text_member(run, "taskId");
  auto name = text_member(run, "instanceName");
  auto status = text_member(run, "status");
  auto trigger = text_member(run, "triggerType");
  if (!id || !task || !name || !status || !trigger) return std::nullopt;
  s.id = *id;
  s.task_id = *task;
  s.instance_name = *name;
  s.status = *status;
  s.trigger_type = *trigger;
  if (auto sid = text_member(run, "sessionId")) s.session_id = *sid;
  return s;
}

// An empty optional means that no run matched; an error means that the list could not be read.
sv::Result<std::optional<RunSummary>> find_run_of_session(const fs::path& app_data_dir,
                                                          const std::string& session_id) {
  auto file = runs_file_path(app_data_dir);
  if (!file) return sv::err(std::move(file).error());
  std::vector<ordered_json> runs;
  {
    // The lock covers only the load, since the search works on a private copy.
    std::lock_guard lock(runs_file_lock());
    auto loaded = load_runs(*file);
    if (!loaded) return sv::err(std::move(loaded).error());
    runs = std::move(*loaded);
  }
  for (const auto& r : runs) {
    auto s = summarize_run(r);
    if (s && s->session_id && *s->session_id == session_id) return std::optional<RunSummary>(*s);
  }
  return std::optional<RunSummary>{};
}

namespace {

// Sets `key` of a run record, a new key taking its place after `after` (at the end when the
// record lacks `after` too), so the record keeps the order its writer gave it.
void set_after(ordered_json& run, const std::string& key, ordered_json value, const std::string& after) {
  // An existing key keeps its position and only its value changes.
  if (run.contains(key)) {
    run[key] = std::move(value);
    return;
  }
  // Ordered objects append new keys, so inserting in the middle means rebuilding. With keys id,
  // startedAt, status, adding completedAt after startedAt gives id, startedAt, completedAt,
  // status.
  ordered_json rebuilt = ordered_json::object();
  bool placed = false;
  for (auto it = run.begin(); it != run.end(); ++it) {
    rebuilt[it.key()] = it.value();
    if (it.key() == after) {
      rebuilt[key] = value;
      placed = true;
    }
  }
  if (!placed) rebuilt[key] = std::move(value);
  run = std::move(rebuilt);
}

}  // namespace

// True means that the run was changed and saved. False means that nothing was written, because no
// run matched or the matching one was no longer running.
sv::Result<bool> finish_scheduler_instance(const fs::path& app_data_dir, const std::string& session_id,
                                           const std::string& status, std::uint64_t completed_at,
                                           const std::optional<std::string>& reason) {
  auto file = runs_file_path(app_data_dir);
  if (!file) return sv::err(fmt::format("Failed to load instances: {}", file.error()));
  // Held until return, so that no other holder of the lock can save between this load and the save
  // below and have its change overwritten.
  std::lock_guard lock(runs_file_lock());
  auto runs = load_runs(*file);
  if (!runs) return sv::err(fmt::format("Failed to load instances: {}", runs.error()));
  for (auto& run : *runs) {
    auto s = summarize_run(run);
    if (!s || !s->session_id || *s->session_id != session_id) continue;
    // Any word but "success" is stored as "failed": "cancelled", for instance, becomes "failed",
    // though the log lines show the word passed in.
    const std::string outcome = status == "success" ? "success" : "failed";
    if (s->status != "running") {
      SV_DEBUG("[Manager] Scheduler instance {} of session {} is already {}; left as it is", s->id,
               session_id, s->status);
      return false;
    }
    SV_INFO("[Manager] Found scheduler instance {} for session {}, updating status to {}", s->id,
            session_id, status);
    run["status"] = outcome;
    // completedAt and errorMessage take their places in the record's key order.
    set_after(run, "completedAt", completed_at, "startedAt");
    // A failed run says why (the agent's error, or that the agent ended mid-answer), unless it
    // already holds a reason of its own.
    const bool has_reason = run.contains("errorMessage") && run["errorMessage"].is_string() &&
                            !run["errorMessage"].get<std::string>().empty();
    if (outcome == "failed" && reason && !reason->empty() && !has_reason) {
      // Relies on completedAt having been set above; the reason then lands directly behind it when
      // the key is new.
      set_after(run, "errorMessage", *reason, "completedAt");
    }
    // `run` refers into the loaded list, so saving the list writes the edited record along with
    // all the untouched ones.
    if (auto st = save_runs(*file, *runs); !st) {
      return sv::err(fmt::format("Failed to update instance: {}", st.error()));
    }
    SV_INFO("[Manager] Successfully updated instance {} to {}", s->id, status);
    return true;
  }
  SV_DEBUG("[Manager] No scheduler instance found for session {}", session_id);
  return false;
}

}  // namespace sorvanti::velka

#include "velka/event_logger.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "database/connection.h"
#include "sorvanti/log.h"
#include "sorvanti/utf8.h"
#include "sorvanti/clock.h"
#include "velka/log_text.h"
#include "velka/runs_file.h"

namespace sorvanti::velka {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLogTarget = "sorvanti::velka::event_logger";

constexpr std::string_view kInsertSql =
    "INSERT OR REPLACE INTO calendar_events \n"
    "         (event_id, session_id, workspace_path, workspace_name, event_type, status, \n"
    "          timestamp, task_id, instance_id, trigger_type, task_name, session_title, started_at,\n"
    "          created_at, updated_at)\n"
    "         VALUES (?, ?, ?, ?, 'session:status', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr std::string_view kUpdateSql =
    "UPDATE calendar_events \n"
    "         SET status = ?, completed_at = ?, \n"
    "             duration = ? - COALESCE(started_at, timestamp),\n"
    "             updated_at = ?\n"
    "         WHERE session_id = ? AND status = 'running'";

constexpr std::string_view kSelectSql =
    "SELECT id, event_id, session_id, workspace_path, workspace_name, \n"
    "                event_type, status, timestamp, task_id, instance_id, \n"
    "                trigger_type, task_name, session_title, started_at, \n"
    "                completed_at, duration\n"
    "         FROM calendar_events\n"
    "         WHERE timestamp >= ? AND timestamp <= ?";

std::string capitalised(const std::string& s) {
  if (s == "manual") return "Manual";
  if (s == "cron") return "Cron";
  std::string out = s;
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::string debug_text(const std::optional<std::string>& v) {
  if (!v) return "None";
  return fmt::format("Some(\"{}\")", clip_for_log(*v));
}

}  // namespace

std::optional<std::string> workspace_name_of(const std::string& path) {
  fs::path p(path);
  // A trailing separator is ignored: "a/b/" names b.
  std::string text = p.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path trimmed(text);
  if (!trimmed.has_filename()) return std::nullopt;
  std::string name = trimmed.filename().string();
  if (name == ".." || name.empty() || text == "/") return std::nullopt;
  if (name == ".") {
    // "a/." names a.
    return workspace_name_of(trimmed.parent_path().string());
  }
  if (!sv::utf8::valid_utf8(name)) return std::nullopt;
  return name;
}

sv::Status log_session_event(const fs::path& app_data_dir, const std::string& session_id,
                             const std::string& workspace_path, const std::string& status,
                             const std::optional<std::string>& title) {
  auto db = db::open_database(app_data_dir);
  if (!db) return sv::err(fmt::format("Database init failed: {}", db.error()));
  const auto t1 = static_cast<std::int64_t>(sv::now_millis());
  const std::string event_id = fmt::format("{}:{}", session_id, t1);
  const auto name = workspace_name_of(workspace_path);

  std::optional<RunSummary> run;
  if (auto found = find_run_of_session(app_data_dir, session_id); !found) {
    SV_WARN("[EventLogger] Failed to load instances: {}", found.error());
  } else {
    run = *found;
  }
  std::optional<std::string> task_id, instance_id, trigger, task_name;
  if (run) {
    task_id = run->task_id;
    instance_id = run->id;
    trigger = capitalised(run->trigger_type);
    task_name = run->instance_name;
  }
  const std::string session_title = title ? *title : run ? run->instance_name : std::string("Task");

  if (status == "running") {
    const auto t2 = static_cast<std::int64_t>(sv::now_millis());
    auto stmt = db->prepare(kInsertSql);
    if (!stmt) return sv::err(fmt::format("Insert failed: {}", stmt.error()));
    auto bound = stmt->bind_all(event_id, session_id, workspace_path, name, status, t1, task_id,
                                instance_id, trigger, task_name, session_title, t1, t2, t2);
    if (!bound) return sv::err(fmt::format("Insert failed: {}", bound.error()));
    if (auto r = stmt->run(); !r) return sv::err(fmt::format("Insert failed: {}", r.error()));
    SV_INFO("[EventLogger] Logged session start: {} (title: {})", session_id,
            debug_text(std::optional<std::string>(session_title)));
    return {};
  }
  if (status == "idle") {
    const auto t2 = static_cast<std::int64_t>(sv::now_millis());
    auto stmt = db->prepare(kUpdateSql);
    if (!stmt) return sv::err(fmt::format("Update failed: {}", stmt.error()));
    auto bound = stmt->bind_all(std::string("completed"), t1, t1, t2, session_id);
    if (!bound) return sv::err(fmt::format("Update failed: {}", bound.error()));
    if (auto r = stmt->run(); !r) return sv::err(fmt::format("Update failed: {}", r.error()));
    SV_INFO("[EventLogger] Logged session complete: {}", session_id);
    return {};
  }
  return {};
}

sv::Result<std::vector<CalendarEvent>> query_calendar_events(
    const fs::path& app_data_dir, std::int64_t start_ts, std::int64_t end_ts,
    const std::optional<std::vector<std::string>>& workspace_paths) {
  auto db = db::open_database(app_data_dir);
  if (!db) return sv::err(fmt::format("Database init failed: {}", db.error()));
  std::string sql(kSelectSql);
  const bool filter = workspace_paths && !workspace_paths->empty();
  if (filter) {
    std::string marks;
    for (std::size_t i = 0; i < workspace_paths->size(); ++i) marks += i == 0 ? "?" : ",?";
    sql += fmt::format(" AND workspace_path IN ({})", marks);
  }
  sql += " ORDER BY timestamp DESC";
  auto fail = [](const std::string& e) { return sv::err(fmt::format("Query failed: {}", e)); };
  auto stmt = db->prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto r = stmt->bind(1, start_ts); !r) return fail(r.error());
  if (auto r = stmt->bind(2, end_ts); !r) return fail(r.error());
  if (filter) {
    int index = 3;
    for (const auto& p : *workspace_paths)
      if (auto r = stmt->bind(index++, p); !r) return fail(r.error());
  }
  std::vector<CalendarEvent> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // Column types are checked as they are read: a text where a number belongs fails the query.
    auto integer = [&](int c) -> std::optional<std::int64_t> {
      if (stmt->column_is_null(c)) return std::nullopt;
      return stmt->column_int64(c);
    };
    CalendarEvent e;
    for (int c : {0, 7, 13, 14, 15}) {
      int type = sqlite3_column_type(stmt->raw(), c);
      if (type != SQLITE_NULL && type != SQLITE_INTEGER)
        return fail(fmt::format("Invalid column type at index {}", c));
    }
    e.id = stmt->column_int64(0);
    e.event_id = stmt->column_text(1);
    e.session_id = stmt->column_text(2);
    e.workspace_path = stmt->column_text(3);
    e.workspace_name = stmt->column_optional_text(4);
    e.event_type = stmt->column_text(5);
    e.status = stmt->column_text(6);
    e.timestamp = stmt->column_int64(7);
    e.task_id = stmt->column_optional_text(8);
    e.instance_id = stmt->column_optional_text(9);
    e.trigger_type = stmt->column_optional_text(10);
    e.task_name = stmt->column_optional_text(11);
    e.session_title = stmt->column_optional_text(12);
    e.started_at = integer(13);
    e.completed_at = integer(14);
    e.duration = integer(15);
    out.push_back(std::move(e));
  }
  return out;
}

nlohmann::ordered_json to_answer(const CalendarEvent& e) {
  using oj = nlohmann::ordered_json;
  auto opt_text = [](const std::optional<std::string>& v) { return v ? oj(*v) : oj(nullptr); };
  auto opt_int = [](const std::optional<std::int64_t>& v) { return v ? oj(*v) : oj(nullptr); };
  oj o = oj::object();
  o["id"] = e.id;
  o["eventId"] = e.event_id;
  o["sessionId"] = e.session_id;
  o["workspacePath"] = e.workspace_path;
  o["workspaceName"] = opt_text(e.workspace_name);
  o["eventType"] = e.event_type;
  o["status"] = e.status;
  o["timestamp"] = e.timestamp;
  o["taskId"] = opt_text(e.task_id);
  o["instanceId"] = opt_text(e.instance_id);
  o["triggerType"] = opt_text(e.trigger_type);
  o["taskName"] = opt_text(e.task_name);
  o["sessionTitle"] = opt_text(e.session_title);
  o["startedAt"] = opt_int(e.started_at);
  o["completedAt"] = opt_int(e.completed_at);
  o["duration"] = opt_int(e.duration);
  return o;
}

}  // namespace sorvanti::velka

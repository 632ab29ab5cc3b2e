/*
 * Keeps the calendar of agent sessions in the calendar_events table and reads it back.
 * log_session_event inserts a row when a session starts running and completes it when the session
 * goes idle, adding task details if the session belongs to a recorded run. Both queries go through
 * each_calendar_event, which checks and reads the rows; one collects records, the other writes
 * JSON directly. Each call opens the database anew and reports failures as text.
 */
#include "velka/event_logger.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "database/connection.h"
#include <functional>

#include "sorvanti/json_writer.h"
#include "sorvanti/log.h"
#include "sorvanti/utf8.h"
#include "sorvanti/clock.h"
#include "velka/log_text.h"
#include "velka/runs_file.h"

namespace sorvanti::velka {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLogTarget = "sorvanti::velka::event_logger";

// OR REPLACE lets a new row take the place of one with the same unique key instead of failing.
// completed_at and duration are not listed, so they are left to the column defaults until
// kUpdateSql fills them. The question marks are in the order in which log_session_event binds its
// values.
constexpr std::string_view kInsertSql =
    "INSERT OR REPLACE INTO calendar_events \n"
    "         (event_id, session_id, workspace_path, workspace_name, event_type, status, \n"
    "          timestamp, task_id, instance_id, trigger_type, task_name, session_title, started_at,\n"
    "          created_at, updated_at)\n"
    "         VALUES (?, ?, ?, ?, 'session:status', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Closes the session's rows that are still 'running', however many there are. The duration counts
// from started_at, or from timestamp when that is null: a start at 1000 and an end at 4500 give
// 3500 milliseconds.
constexpr std::string_view kUpdateSql =
    "UPDATE calendar_events \n"
    "         SET status = ?, completed_at = ?, \n"
    "             duration = ? - COALESCE(started_at, timestamp),\n"
    "             updated_at = ?\n"
    "         WHERE session_id = ? AND status = 'running'";

// The column order is a contract with the numeric indexes in each_calendar_event, from 0 for id to
// 15 for duration. The text must end inside the WHERE clause, because that function appends the
// workspace filter and the ordering to it.
constexpr std::string_view kSelectSql =
    "SELECT id, event_id, session_id, workspace_path, workspace_name, \n"
    "                event_type, status, timestamp, task_id, instance_id, \n"
    "                trigger_type, task_name, session_title, started_at, \n"
    "                completed_at, duration\n"
    "         FROM calendar_events\n"
    "         WHERE timestamp >= ? AND timestamp <= ?";

// Raises just the first byte, so a trigger type without a case of its own, such as "hook", becomes
// "Hook". An empty text stays empty.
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

// Takes the last component of a path as the workspace's name: "/home/a/proj//" gives "proj". There
// is no name for an empty path, for "/", for a path ending in ".." or for a name that is not valid
// UTF-8, and the column is then bound without a value.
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

// Status "running" inserts a row and "idle" completes the open ones; any other status changes no
// event and still succeeds. The call does blocking database and file work, so the session manager
// runs it on the blocking pool.
sv::Status log_session_event(const fs::path& app_data_dir, const std::string& session_id,
                             const std::string& workspace_path, const std::string& status,
                             const std::optional<std::string>& title) {
  auto db = db::open_database(app_data_dir);
  if (!db) return sv::err(fmt::format("Database init failed: {}", db.error()));
  const auto t1 = static_cast<std::int64_t>(sv::now_millis());
  // The start time is part of the id, so two turns of one session get separate rows, for example
  // "s1:5000" and "s1:9000".
  const std::string event_id = fmt::format("{}:{}", session_id, t1);
  const auto name = workspace_name_of(workspace_path);

  std::optional<RunSummary> run;
  // The lookup of the run is best effort: if it fails, the event is still written, with the four
  // task columns left empty.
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
  // The caller's title wins, then the run's name, then the fixed word.
  const std::string session_title = title ? *title : run ? run->instance_name : std::string("Task");

  if (status == "running") {
    const auto t2 = static_cast<std::int64_t>(sv::now_millis());
    auto stmt = db->prepare(kInsertSql);
    if (!stmt) return sv::err(fmt::format("Insert failed: {}", stmt.error()));
    // The order must follow the question marks of kInsertSql, where the event type is a literal
    // and takes no value. t1 is bound twice, as timestamp and as started_at, and t2 twice, as
    // created_at and updated_at.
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
    // t1 is both the completion time and the end from which the duration is counted. If no row of
    // the session is running, the statement matches nothing and the call still succeeds.
    auto bound = stmt->bind_all(std::string("completed"), t1, t1, t2, session_id);
    if (!bound) return sv::err(fmt::format("Update failed: {}", bound.error()));
    if (auto r = stmt->run(); !r) return sv::err(fmt::format("Update failed: {}", r.error()));
    SV_INFO("[EventLogger] Logged session complete: {}", session_id);
    return {};
  }
  return {};
}

namespace {

// The bytes are copied because SQLite's pointer is valid only until the next step or conversion.
// The length is asked for after the text, so it is that of the UTF-8 form. NULL becomes an empty
// string.
void read_text(sqlite3_stmt* s, int c, std::string& out) {
  const unsigned char* text = sqlite3_column_text(s, c);
  if (text == nullptr) {
    out.clear();
    return;
  }
  out.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(s, c)));
}

void read_optional_text(sqlite3_stmt* s, int c, std::optional<std::string>& out) {
  if (sqlite3_column_type(s, c) == SQLITE_NULL) {
    out.reset();
    return;
  }
  // An optional that already holds a string keeps it, and with it its room; a new one is made only
  // after a row where the column was NULL.
  if (!out) out.emplace();
  read_text(s, c, *out);
}

std::optional<std::int64_t> read_optional_int(sqlite3_stmt* s, int c) {
  if (sqlite3_column_type(s, c) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(s, c);
}

// Runs the query and hands each row to `visit`, in one record that is refilled for every row
// (its texts keep their room, so a long list costs no allocation per row).
sv::Status each_calendar_event(const fs::path& app_data_dir, std::int64_t start_ts, std::int64_t end_ts,
                               const std::optional<std::vector<std::string>>& workspace_paths,
                               const std::function<void(const CalendarEvent&)>& visit) {
  auto db = db::open_database(app_data_dir);
  if (!db) return sv::err(fmt::format("Database init failed: {}", db.error()));
  std::string sql(kSelectSql);
  // An empty list means no filter, the same as no list; it does not mean an empty result.
  const bool filter = workspace_paths && !workspace_paths->empty();
  if (filter) {
    std::string marks;
    // Three paths give "?,?,?". The paths themselves are bound below and do not become part of the
    // SQL text.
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
    // Positions 1 and 2 are taken by the time range, so the paths start at 3.
    int index = 3;
    for (const auto& p : *workspace_paths)
      if (auto r = stmt->bind(index++, p); !r) return fail(r.error());
  }
  CalendarEvent e;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    sqlite3_stmt* s = stmt->raw();
    // Column types are checked as they are read: a text where a number belongs fails the query.
    for (int c : {0, 7, 13, 14, 15}) {
      int type = sqlite3_column_type(s, c);
      if (type != SQLITE_NULL && type != SQLITE_INTEGER)
        return fail(fmt::format("Invalid column type at index {}", c));
    }
    e.id = sqlite3_column_int64(s, 0);
    read_text(s, 1, e.event_id);
    read_text(s, 2, e.session_id);
    read_text(s, 3, e.workspace_path);
    read_optional_text(s, 4, e.workspace_name);
    read_text(s, 5, e.event_type);
    read_text(s, 6, e.status);
    e.timestamp = sqlite3_column_int64(s, 7);
    read_optional_text(s, 8, e.task_id);
    read_optional_text(s, 9, e.instance_id);
    read_optional_text(s, 10, e.trigger_type);
    read_optional_text(s, 11, e.task_name);
    read_optional_text(s, 12, e.session_title);
    e.started_at = read_optional_int(s, 13);
    e.completed_at = read_optional_int(s, 14);
    e.duration = read_optional_int(s, 15);
    // The record is overwritten by the next row, so a visitor must copy what it wants to keep.
    visit(e);
  }
  return {};
}

}  // namespace

sv::Result<std::vector<CalendarEvent>> query_calendar_events(
    const fs::path& app_data_dir, std::int64_t start_ts, std::int64_t end_ts,
    const std::optional<std::vector<std::string>>& workspace_paths) {
  std::vector<CalendarEvent> out;
  // push_back copies the shared record, which each_calendar_event refills for the next row.
  auto status = each_calendar_event(app_data_dir, start_ts, end_ts, workspace_paths,
                                    [&](const CalendarEvent& e) { out.push_back(e); });
  if (!status) return sv::err(std::move(status).error());
  return out;
}

// Gives the same rows as query_calendar_events, but writes each one to JSON as it is read, without
// holding a list of records. If the query fails midway, the half-written array is dropped and only
// the error is returned.
sv::Result<std::vector<std::uint8_t>> query_calendar_answer(
    const fs::path& app_data_dir, std::int64_t start_ts, std::int64_t end_ts,
    const std::optional<std::vector<std::string>>& workspace_paths) {
  sv::JsonWriter w;
  w.begin_array();
  auto status = each_calendar_event(app_data_dir, start_ts, end_ts, workspace_paths,
                                    [&](const CalendarEvent& e) { write_answer(w, e); });
  if (!status) return sv::err(std::move(status).error());
  w.end_array();
  return std::move(w).take();
}

void write_answer(sv::JsonWriter& w, const CalendarEvent& e) {
  w.begin_object();
  w.field("id", e.id);
  w.field("eventId", e.event_id);
  w.field("sessionId", e.session_id);
  w.field("workspacePath", e.workspace_path);
  w.field("workspaceName", e.workspace_name);
  w.field("eventType", e.event_type);
  w.field("status", e.status);
  w.field("timestamp", e.timestamp);
  w.field("taskId", e.task_id);
  w.field("instanceId", e.instance_id);
  w.field("triggerType", e.trigger_type);
  w.field("taskName", e.task_name);
  w.field("sessionTitle", e.session_title);
  w.field("startedAt", e.started_at);
  w.field("completedAt", e.completed_at);
  w.field("duration", e.duration);
  w.end_object();
}

}  // namespace sorvanti::velka

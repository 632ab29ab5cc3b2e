/*
 * Records when sessions start and finish as rows of the calendar_events table, and reads them back
 * for a time range. A "running" status inserts a row, filled in with details of the scheduled run
 * behind the session if there is one, and a later "idle" completes the rows still running. Both
 * queries share one row loop that hands out views into SQLite's memory; one copies them into owned
 * events, the other writes them straight into JSON. Each call opens the database for itself, so no
 * state is kept between calls.
 */
#include "sessions/event_logger.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <string_view>
#include <type_traits>

#include "database/connection.h"

#include "sorvanti/json_writer.h"
#include "sorvanti/log.h"
#include "sorvanti/utf8.h"
#include "sorvanti/clock.h"
#include "sessions/log_text.h"
#include "sessions/runs_file.h"

namespace sorvanti::velka {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLogTarget = "sorvanti::velka::event_logger";

// The event type is a literal, so the 14 marks fill 15 columns. The order of the values in
// log_session_event's bind_all must follow this column list.
constexpr std::string_view kInsertSql =
    "INSERT OR REPLACE INTO calendar_events \n"
    "         (event_id, session_id, workspace_path, workspace_name, event_type, status, \n"
    "          timestamp, task_id, instance_id, trigger_type, task_name, session_title, started_at,\n"
    "          created_at, updated_at)\n"
    "         VALUES (?, ?, ?, ?, 'session:status', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The third mark is the end time, from which the start is subtracted: a row started at 1000 and
// ended at 4500 gets a duration of 3500. Rows without started_at fall back to their timestamp. The
// status condition leaves completed rows alone, so a second "idle" changes nothing.
constexpr std::string_view kUpdateSql =
    "UPDATE calendar_events \n"
    "         SET status = ?, completed_at = ?, \n"
    "             duration = ? - COALESCE(started_at, timestamp),\n"
    "             updated_at = ?\n"
    "         WHERE session_id = ? AND status = 'running'";

// The column order is a contract with each_calendar_event, which reads by position from 0 (id) to
// 15 (duration). Add new columns at the end or renumber the reads there.
constexpr std::string_view kSelectSql =
    "SELECT id, event_id, session_id, workspace_path, workspace_name, \n"
    "                event_type, status, timestamp, task_id, instance_id, \n"
    "                trigger_type, task_name, session_title, started_at, \n"
    "                completed_at, duration\n"
    "         FROM calendar_events";

// Raises the first byte and leaves the rest, so "webhook" becomes "Webhook"; empty text stays
// empty. The cast to unsigned char is needed because toupper is undefined for negative char
// values.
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

// Gives the last real component of the path, or none when there is no usable name: for an empty
// path, the root, "..", or a name that is not valid UTF-8. "/srv/app/./" loses its slash, ends in
// "." and so yields "app" from the parent. None is stored as NULL in workspace_name.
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

// Acts on "running" and "idle"; any other status writes no row and succeeds. The database is
// opened and the run looked up before the status is examined, so a failure to open is reported for
// every status.
sv::Status log_session_event(const fs::path& app_data_dir, const std::string& session_id,
                             const std::string& workspace_path, const std::string& status,
                             const std::optional<std::string>& title) {
  auto db = db::open_database(app_data_dir);
  if (!db) return sv::err(fmt::format("Database init failed: {}", db.error()));
  // Read before the run lookup, so the time spent there does not shift the event. It serves as
  // timestamp, as start or end time and in the event id: session "s1" at 1000 becomes "s1:1000".
  const auto t1 = static_cast<std::int64_t>(sv::now_millis());
  const std::string event_id = fmt::format("{}:{}", session_id, t1);
  const auto name = workspace_name_of(workspace_path);

  std::optional<RunSummary> run;
  // A failed lookup costs the row its task details but must not cost the event itself, hence a
  // warning and no return.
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
  // The given title wins, even if it is empty, then the run's instance name, then the fixed word.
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
    // t1 is bound twice, as completed_at and as the end from which the duration is computed, so
    // the two always agree. t2 goes into updated_at alone. If no row is running, the statement
    // matches nothing and that is still a success.
    auto bound = stmt->bind_all(std::string("completed"), t1, t1, t2, session_id);
    if (!bound) return sv::err(fmt::format("Update failed: {}", bound.error()));
    if (auto r = stmt->run(); !r) return sv::err(fmt::format("Update failed: {}", r.error()));
    SV_INFO("[EventLogger] Logged session complete: {}", session_id);
    return {};
  }
  return {};
}

namespace {

// One row as SQLite holds it while the statement stays on it: texts are views of the column
// values, read once, never copied.
struct EventView {
  std::int64_t id = 0;
  std::string_view event_id;
  std::string_view session_id;
  std::string_view workspace_path;
  std::optional<std::string_view> workspace_name;
  std::string_view event_type;
  std::string_view status;
  std::int64_t timestamp = 0;
  std::optional<std::string_view> task_id;
  std::optional<std::string_view> instance_id;
  std::optional<std::string_view> trigger_type;
  std::optional<std::string_view> task_name;
  std::optional<std::string_view> session_title;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
  std::optional<std::int64_t> duration;
};

// A text column; NULL reads as none.
std::optional<std::string_view> optional_text(sqlite3_stmt* s, int c) {
  // The text has to be fetched before its length: this call may convert the value to UTF-8, and
  // sqlite3_column_bytes then gives the size of the converted text. An empty string is not NULL
  // and comes back as an empty view.
  const unsigned char* text = sqlite3_column_text(s, c);
  if (text == nullptr) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(s, c)));
}

std::string_view text(sqlite3_stmt* s, int c) { return optional_text(s, c).value_or(std::string_view()); }

// A number column: NULL reads as none, a value of another type fails the query.
bool optional_int(sqlite3_stmt* s, int c, std::optional<std::int64_t>& out) {
  const int type = sqlite3_column_type(s, c);
  if (type == SQLITE_NULL) {
    out.reset();
    return true;
  }
  // SQLite would otherwise turn a text such as "abc" into 0 without a word. Checking the stored
  // type first makes a damaged row visible as an error.
  if (type != SQLITE_INTEGER) return false;
  out = sqlite3_column_int64(s, c);
  return true;
}

std::optional<std::string> owned(const std::optional<std::string_view>& v) {
  return v ? std::optional<std::string>(std::in_place, *v) : std::nullopt;
}

// The event's keys and values, in the order the interface receives them (a CalendarEvent or a
// row's view).
template <class Event>
void write_event(sv::JsonWriter& w, const Event& e) {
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

// The text starts with a space because it is appended to a complete FROM clause. Two paths add "
// AND workspace_path IN (?,?)". Both ends of the time range are included, and an absent or empty
// list means no filter by workspace.
std::string where_clause(const std::optional<std::vector<std::string>>& workspace_paths) {
  std::string sql = " WHERE timestamp >= ? AND timestamp <= ?";
  if (workspace_paths && !workspace_paths->empty()) {
    std::string marks;
    for (std::size_t i = 0; i < workspace_paths->size(); ++i) marks += i == 0 ? "?" : ",?";
    sql += fmt::format(" AND workspace_path IN ({})", marks);
  }
  return sql;
}

sv::Status bind_range(db::Statement& stmt, std::int64_t start_ts, std::int64_t end_ts,
                      const std::optional<std::vector<std::string>>& workspace_paths) {
  SV_TRY(stmt.bind(1, start_ts));
  SV_TRY(stmt.bind(2, end_ts));
  if (workspace_paths) {
    // SQLite numbers parameters from 1, and the range takes the first two. The loop binds one
    // value for each mark where_clause made, in the same order; an empty list binds none, which
    // matches the missing IN part.
    int index = 3;
    for (const auto& p : *workspace_paths) SV_TRY(stmt.bind(index++, p));
  }
  return {};
}

sv::Status query_failed(const std::string& e) { return sv::err(fmt::format("Query failed: {}", e)); }

// How many rows the query will give: counted on the index alone, so that the answer's buffer is
// made large enough once.
sv::Result<std::int64_t> count_rows(db::Connection& db, std::int64_t start_ts, std::int64_t end_ts,
                                    const std::optional<std::vector<std::string>>& workspace_paths) {
  auto stmt = db.prepare("SELECT COUNT(*) FROM calendar_events" + where_clause(workspace_paths));
  if (!stmt) return sv::err(stmt.error());
  SV_TRY(bind_range(*stmt, start_ts, end_ts, workspace_paths));
  auto row = stmt->step();
  if (!row) return sv::err(row.error());
  return *row ? stmt->column_int64(0) : 0;
}

// Runs the query and hands each row to `visit` as a view that holds until the next row. With
// `count` the number of rows is counted first and handed to it.
template <class Count, class Visit>
sv::Status each_calendar_event(const fs::path& app_data_dir, std::int64_t start_ts, std::int64_t end_ts,
                               const std::optional<std::vector<std::string>>& workspace_paths, Count&& count,
                               Visit&& visit) {
  auto db = db::open_database(app_data_dir);
  if (!db) return sv::err(fmt::format("Database init failed: {}", db.error()));
  // Passing nullptr leaves the counting query out at compile time. The count and the select are
  // separate statements, so the number is a hint for sizing and must not be relied on as the exact
  // number of rows visited.
  if constexpr (!std::is_same_v<std::decay_t<Count>, std::nullptr_t>) {
    auto rows = count_rows(*db, start_ts, end_ts, workspace_paths);
    if (!rows) return query_failed(rows.error());
    count(*rows);
  }
  auto stmt = db->prepare(std::string(kSelectSql) + where_clause(workspace_paths) +
                          " ORDER BY timestamp DESC");
  if (!stmt) return query_failed(stmt.error());
  if (auto r = bind_range(*stmt, start_ts, end_ts, workspace_paths); !r) return query_failed(r.error());
  EventView e;
  std::optional<std::int64_t> number;
  // Holds the index of the first column with a wrong type, or -1. It lets the code after the loop
  // tell such a break from the normal end of the rows.
  int mistyped = -1;
  for (;;) {
    auto row = stmt->step();
    if (!row) return query_failed(row.error());
    if (!*row) break;
    sqlite3_stmt* s = stmt->raw();
    // Column types are checked as they are read: a text where a number belongs fails the query.
    auto number_at = [&](int c, std::optional<std::int64_t>& out) {
      if (optional_int(s, c, out)) return true;
      mistyped = c;
      return false;
    };
    // The numbers are checked before visit is called, so a mistyped row is not handed out. Rows
    // before it already were, which is why both callers discard what they collected when the
    // status is an error.
    if (!number_at(0, number)) break;
    // A NULL id or timestamp reads as 0, whereas the three optional times below keep NULL as none.
    e.id = number.value_or(0);
    if (!number_at(7, number)) break;
    e.timestamp = number.value_or(0);
    if (!number_at(13, e.started_at) || !number_at(14, e.completed_at) || !number_at(15, e.duration)) break;
    e.event_id = text(s, 1);
    e.session_id = text(s, 2);
    e.workspace_path = text(s, 3);
    e.workspace_name = optional_text(s, 4);
    e.event_type = text(s, 5);
    e.status = text(s, 6);
    e.task_id = optional_text(s, 8);
    e.instance_id = optional_text(s, 9);
    e.trigger_type = optional_text(s, 10);
    e.task_name = optional_text(s, 11);
    e.session_title = optional_text(s, 12);
    visit(e);
  }
  if (mistyped >= 0) return query_failed(fmt::format("Invalid column type at index {}", mistyped));
  return {};
}

}  // namespace

sv::Result<std::vector<CalendarEvent>> query_calendar_events(
    const fs::path& app_data_dir, std::int64_t start_ts, std::int64_t end_ts,
    const std::optional<std::vector<std::string>>& workspace_paths) {
  std::vector<CalendarEvent> out;
  // No count is asked for here; the vector simply grows. Each text is copied inside the visitor,
  // while its view still holds.
  auto status = each_calendar_event(app_data_dir, start_ts, end_ts, workspace_paths, nullptr, [&](const EventView& e) {
    out.push_back(CalendarEvent{e.id, std::string(e.event_id), std::string(e.session_id),
                                std::string(e.workspace_path), owned(e.workspace_name), std::string(e.event_type),
                                std::string(e.status), e.timestamp, owned(e.task_id), owned(e.instance_id),
                                owned(e.trigger_type), owned(e.task_name), owned(e.session_title), e.started_at,
                                e.completed_at, e.duration});
  });
  if (!status) return sv::err(std::move(status).error());
  return out;
}

sv::Result<std::string> query_calendar_answer(const fs::path& app_data_dir, std::int64_t start_ts,
                                              std::int64_t end_ts,
                                              const std::optional<std::vector<std::string>>& workspace_paths,
                                              std::string start) {
  // Rows measured before the buffer is made large enough for all of them.
  constexpr std::int64_t kMeasuredRows = 64;
  sv::JsonWriter w(std::move(start));
  // The writer may already contain the text passed in as start, so the size is remembered here to
  // keep that prefix out of the average row size.
  const std::size_t begin = w.size();
  std::int64_t rows = 0, written = 0;
  w.begin_array();
  auto status = each_calendar_event(
      app_data_dir, start_ts, end_ts, workspace_paths, [&](std::int64_t n) { rows = n; },
      [&](const EventView& e) {
        write_event(w, e);
        // Reached once at most, at exactly the 64th row, and skipped if no more rows are expected.
        // If 64 rows took 25600 bytes, that is 400 each; with 1000 rows counted, 936 remain, and
        // 936 * 400 * 9 / 8 + 16 gives 421216.
        if (++written == kMeasuredRows && rows > written) {
          // The rows still to come at the size of these, with an eighth to spare.
          const auto per_row = (w.size() - begin) / static_cast<std::size_t>(written);
          w.reserve(per_row * static_cast<std::size_t>(rows - written) * 9 / 8 + 16);
        }
      });
  // The half-written array is dropped with the writer, so the caller gets either complete JSON or
  // an error.
  if (!status) return sv::err(std::move(status).error());
  w.end_array();
  return std::move(w).take();
}

// Gives other code the same JSON form for a single owned event, through the shared template.
void write_answer(sv::JsonWriter& w, const CalendarEvent& e) { write_event(w, e); }

}  // namespace sorvanti::velka

/*
 * Holds the calendar database's schema as a list of SQL statements and runs them in order on an
 * open connection, stopping at the first error.
 */
#include "database/migrations.h"

#include <array>

namespace sorvanti::db {

namespace {

// An index must come after its table. Changing a column here affects new files only, since IF NOT
// EXISTS skips a table that is present. The check on id limits user_profile to one row.
constexpr std::array<std::string_view, 6> kSchema = {
    R"sql(CREATE TABLE IF NOT EXISTS calendar_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_id TEXT NOT NULL UNIQUE,
    session_id TEXT NOT NULL,
    workspace_path TEXT NOT NULL,
    workspace_name TEXT,
    event_type TEXT NOT NULL,
    status TEXT NOT NULL,
    timestamp INTEGER NOT NULL,
    task_id TEXT,
    instance_id TEXT,
    trigger_type TEXT,
    task_name TEXT,
    user_prompt TEXT,
    error_message TEXT,
    session_title TEXT,
    message_role TEXT,
    model_id TEXT,
    started_at INTEGER,
    completed_at INTEGER,
    duration INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
))sql",
    "CREATE INDEX IF NOT EXISTS idx_timestamp ON calendar_events(timestamp DESC)",
    "CREATE INDEX IF NOT EXISTS idx_workspace ON calendar_events(workspace_path, timestamp DESC)",
    "CREATE INDEX IF NOT EXISTS idx_session ON calendar_events(session_id)",
    "CREATE INDEX IF NOT EXISTS idx_status ON calendar_events(status, timestamp DESC)",
    R"sql(CREATE TABLE IF NOT EXISTS user_profile (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    user_id TEXT NOT NULL,
    user_name TEXT NOT NULL,
    email TEXT NOT NULL,
    avatar TEXT NOT NULL,
    method_id TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
))sql",
};

}  // namespace

sv::Status run_migrations(Connection& connection) {
  SV_TRY(connection.execute("PRAGMA foreign_keys = ON"));
  for (std::string_view statement : kSchema) {
    // prepare() compiles one statement, so each entry must hold exactly one.
    auto prepared = SV_TRY(connection.prepare(statement));
    SV_TRY(prepared.run());
  }
  return {};
}

}  // namespace sorvanti::db

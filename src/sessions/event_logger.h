// The activity calendar: one row of calendar_events per turn of a session, opened when a prompt
// is sent and completed when the turn ends, and the query behind calendar_query_events.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sorvanti/json_writer.h"
#include "sorvanti/result.h"

namespace sorvanti::velka {

struct CalendarEvent {
  std::int64_t id = 0;
  std::string event_id;
  std::string session_id;
  std::string workspace_path;
  std::optional<std::string> workspace_name;
  std::string event_type;
  std::string status;
  std::int64_t timestamp = 0;
  std::optional<std::string> task_id;
  std::optional<std::string> instance_id;
  std::optional<std::string> trigger_type;
  std::optional<std::string> task_name;
  std::optional<std::string> session_title;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
  std::optional<std::int64_t> duration;
};

// The event as the interface receives it: a JSON object, keys in the order above, absent
// values null.
void write_answer(sv::JsonWriter& w, const CalendarEvent& e);

// Status "running" inserts the turn's row, "idle" completes every running row of the session;
// any other status writes nothing. Errors: "Database init failed: {}", "Insert failed: {}",
// "Update failed: {}".
sv::Status log_session_event(const std::filesystem::path& app_data_dir, const std::string& session_id,
                             const std::string& workspace_path, const std::string& status,
                             const std::optional<std::string>& title);

// The same rows written straight into the answer's JSON text (an array of CalendarEvent), behind
// `start`: what the buffer the answer goes out in already begins with. The buffer is made large
// enough once, from the number of rows.
sv::Result<std::string> query_calendar_answer(const std::filesystem::path& app_data_dir, std::int64_t start_ts,
                                              std::int64_t end_ts,
                                              const std::optional<std::vector<std::string>>& workspace_paths,
                                              std::string start = {});

// Rows with start_ts <= timestamp <= end_ts, of the given workspaces when any are given, newest
// first. Errors: "Database init failed: {}", "Query failed: {}".
sv::Result<std::vector<CalendarEvent>> query_calendar_events(
    const std::filesystem::path& app_data_dir, std::int64_t start_ts, std::int64_t end_ts,
    const std::optional<std::vector<std::string>>& workspace_paths);

// The last component of a workspace path (a trailing separator ignored); none for a root or a
// path ending in "..".
std::optional<std::string> workspace_name_of(const std::string& path);

}  // namespace sorvanti::velka

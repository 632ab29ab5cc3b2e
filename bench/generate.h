// Data of a heavy user's year for the benchmarks: calendar rows and scheduler files of a given
// size, written where the program reads them (an application data folder). bench_generate writes
// them for a program run by hand; the benchmarks call the same functions.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/connection.h"
#include "scheduler/files.h"
#include "scheduler/records.h"
#include "scheduler/schedule.h"
#include "sorvanti/fsutil.h"

namespace bench_generate {

namespace fs = std::filesystem;

// One year before this moment holds the rows (Unix ms).
inline constexpr std::int64_t kYearEnd = 1765584000000;  // 2025-12-13
inline constexpr std::int64_t kYearMs = 365LL * 24 * 3600 * 1000;

inline std::string prompt_text(std::mt19937& rng) {
  static const std::vector<std::string> words = {"refactor", "the", "session", "store", "add", "tests", "for",
                                                 "calendar", "读取", "文件", "and", "fix", "\"quoted\"", "path",
                                                 "src/main.cpp", "build", "report"};
  std::string t;
  std::size_t n = 10 + rng() % 50;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) t += ' ';
    t += words[rng() % words.size()];
  }
  return t;
}

// `rows` finished turns spread over one year in 20 workspaces, one in ten of a scheduled run.
inline void calendar_rows(const fs::path& app_data_dir, std::size_t rows) {
  auto made = sorvanti::db::open_database(app_data_dir);  // the file and its schema
  if (!made) throw std::runtime_error(made.error());
  sqlite3* db = nullptr;
  if (sqlite3_open(sorvanti::db::database_path(app_data_dir).c_str(), &db) != SQLITE_OK)
    throw std::runtime_error("cannot open the calendar database");
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT OR REPLACE INTO calendar_events (event_id, session_id, workspace_path, workspace_name, "
                     "event_type, status, timestamp, task_id, instance_id, trigger_type, task_name, session_title, "
                     "started_at, completed_at, duration, created_at, updated_at) VALUES "
                     "(?, ?, ?, ?, 'session:status', 'completed', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     -1, &st, nullptr);
  std::mt19937 rng(7);
  for (std::size_t i = 0; i < rows; ++i) {
    std::int64_t ts = kYearEnd - kYearMs + static_cast<std::int64_t>(i) * (kYearMs / static_cast<std::int64_t>(rows));
    std::string session = "ses_" + std::to_string(100000 + i / 8);
    std::string ws = "workspace-" + std::to_string(i % 20);
    std::string path = "/home/user/projects/" + ws;
    std::string event = session + ":" + std::to_string(ts);
    std::int64_t duration = 1000 + static_cast<std::int64_t>(rng() % 600000);
    bool scheduled = i % 10 == 0;
    std::string task = "task-" + std::to_string(i % 50), run = "run-" + std::to_string(i);
    std::string name = "2025-06-01 - Nightly report";
    std::string title = scheduled ? name : prompt_text(rng);
    int k = 1;
    auto text = [&](const std::string& s) { sqlite3_bind_text(st, k++, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT); };
    auto opt = [&](bool present, const std::string& s) { present ? text(s) : (void)sqlite3_bind_null(st, k++); };
    auto num = [&](std::int64_t v) { sqlite3_bind_int64(st, k++, v); };
    text(event);
    text(session);
    text(path);
    text(ws);
    num(ts);
    opt(scheduled, task);
    opt(scheduled, run);
    opt(scheduled, i % 20 == 0 ? "Manual" : "Cron");
    opt(scheduled, name);
    text(title);
    num(ts);
    num(ts + duration);
    num(duration);
    num(ts);
    num(ts + duration);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// `tasks` daily tasks (every one active, spread over the day's minutes) and `runs` finished runs
// spread over them in turn (run i belongs to task i % tasks). Task ids are "task-<n>".
inline void scheduler_files(const fs::path& app_data_dir, std::size_t tasks, std::size_t runs) {
  using namespace sorvanti::scheduler;
  fs::path dir = app_data_dir / "scheduler";
  fs::create_directories(dir);
  std::mt19937 rng(11);
  std::vector<ScheduledTask> list;
  for (std::size_t i = 0; i < tasks; ++i) {
    ScheduledTask t;
    t.id = "task-" + std::to_string(i);
    t.name = "Task " + std::to_string(i);
    t.workspace_id = "ws-" + std::to_string(i % 20);
    t.workspace_path = "/home/user/projects/workspace-" + std::to_string(i % 20);
    t.workspace_name = "workspace-" + std::to_string(i % 20);
    t.user_prompt = prompt_text(rng);
    t.frequency = Frequency::Daily;
    t.time_hour = static_cast<std::int32_t>(i % 24);
    t.time_minute = static_cast<std::int32_t>((i * 7) % 60);
    t.cron_expression = build_cron_expression(t);
    t.created_at = kYearEnd - kYearMs;
    list.push_back(std::move(t));
  }
  std::vector<TaskInstance> all;
  for (std::size_t i = 0; i < runs; ++i) {
    TaskInstance r;
    r.id = "run-" + std::to_string(i);
    r.task_id = "task-" + std::to_string(tasks ? i % tasks : 0);
    r.instance_name = "2025-06-01 - Task " + std::to_string(tasks ? i % tasks : 0);
    r.config_snapshot = {"Task", "ws-1", "/home/user/projects/workspace-1", "workspace-1", prompt_text(rng), "0 0 9 * * *"};
    r.status = InstanceStatus::Success;
    r.session_id = "ses_" + std::to_string(i);
    r.started_at = kYearEnd - kYearMs + static_cast<std::int64_t>(i) * 1000;
    r.completed_at = r.started_at + 5000;
    r.trigger_type = TriggerType::Cron;
    all.push_back(std::move(r));
  }
  auto write = [](const fs::path& file, const std::string& text) {
    auto done = sv::fsutil::atomic_write(file, text);
    if (!done) throw std::runtime_error(done.error());
  };
  write(dir / "scheduled_tasks.json", tasks_text(list));
  write(dir / "task_instances.json", instances_text(all));
}

}  // namespace bench_generate

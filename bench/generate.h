// Data of a heavy user's year for the benchmarks: calendar rows, scheduler files and a session
// store of a given size, written where the program reads them (an application data folder). bench_generate writes
// them for a program run by hand; the benchmarks call the same functions.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/connection.h"
#include "scheduler/files.h"
#include "scheduler/records.h"
#include "scheduler/schedule.h"
#include "sorvanti/fsutil.h"
#include "sessions/store.h"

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

// A session store (velka-store.json) of `sessions` sessions in `directory`, newest first by
// number: session-0 is the newest and holds `messages` messages (a prompt and a Markdown answer
// in turns: headings, paragraphs, a list, now and then a code block or a table), the others two
// each. Titles are "Session <n> about <words>", so that a typed filter narrows them.
// The first `n` bytes of `t`, not cutting a character in two.
inline std::string utf8_prefix(const std::string& t, std::size_t n) {
  if (n >= t.size()) return t;
  while (n > 0 && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80) --n;
  return t.substr(0, n);
}

inline void session_store(const fs::path& app_data_dir, std::size_t sessions, std::size_t messages,
                          const std::string& directory) {
  using namespace sorvanti::velka;
  std::mt19937 rng(7);
  StoreState s;
  const std::uint64_t t0 = static_cast<std::uint64_t>(kYearEnd);
  for (std::size_t si = 0; si < sessions; ++si) {
    SessionRecord r;
    r.id = "session-" + std::to_string(si);
    r.title = "Session " + std::to_string(si) + " about " + utf8_prefix(prompt_text(rng), 40);
    r.directory = directory;
    r.created_at = t0 - si * 60000;
    r.updated_at = r.created_at + 1000;
    r.status = "idle";
    r.model_id = "velka-pro";
    s.sessions.push_back(r);
    const std::size_t count = si == 0 ? messages : 2;
    for (std::size_t mi = 0; mi < count; ++mi) {
      MessageRecord m;
      char id[64];
      std::snprintf(id, sizeof id, "msg-%013llu-%06zu", static_cast<unsigned long long>(r.created_at), mi);
      m.id = id;
      m.session_id = r.id;
      m.role = mi % 2 ? "assistant" : "user";
      m.created_at = r.created_at + mi;
      if (mi % 2) {
        m.completed_at = m.created_at + 20;
        m.path = MessagePath{directory, directory};
      }
      PartRecord p;
      p.id = m.id + "-text";
      p.message_id = m.id;
      p.session_id = r.id;
      p.type = "text";
      p.updated_at = m.created_at + 5;
      if (mi % 2 == 0) {
        p.text = "Turn " + std::to_string(mi) + ": " + prompt_text(rng);
      } else {
        std::string t = "## Answer " + std::to_string(mi) + "\n\n" + prompt_text(rng) + " with **bold** and `code`.\n\n";
        t += "- " + utf8_prefix(prompt_text(rng), 60) + "\n- " + utf8_prefix(prompt_text(rng), 60) + "\n\n";
        if (mi % 7 == 1) t += "```cpp\nint answer_" + std::to_string(mi) + "() { return 42; }\n```\n\n";
        if (mi % 11 == 3) t += "| file | lines |\n|---|---|\n| src/main.cpp | " + std::to_string(mi) + " |\n\n";
        t += "End of answer " + std::to_string(mi) + ".";
        p.text = t;
        p.agent_id = "main_agent";
      }
      s.messages.push_back(std::move(m));
      s.parts.push_back(std::move(p));
    }
  }
  fs::create_directories(app_data_dir);
  std::ofstream(app_data_dir / kStoreFileName, std::ios::binary) << serialize_store_state(s);
}

}  // namespace bench_generate

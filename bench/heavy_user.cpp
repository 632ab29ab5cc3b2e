// A heavy user's year in the program (`sorvanti --serve` of this build, called over its loopback bridge): the whole-year
// calendar query, one task's runs listed from a large runs file, the idle wake-ups of many active
// tasks, and the resident memory before and after the large answers. Paired rounds (floor, then
// the program), medians, the load average.
//
//   calendar_query_events over <rows> rows (100000): the time to the answer's text, against the
//     floor of SQLite alone stepping the same rows and copying their bytes into one buffer; also
//     the time to the answer's head (the answer is sent once it is written whole).
//   scheduler_list_instances of one task (10 runs) with <runs> runs on file (10000) and <tasks>
//     active tasks (1000): the time to the answer, against the floor of parsing a file that
//     holds only those 10 runs.
//   Idle wake-ups: context switches per second of the program's threads over 10 s with <tasks>
//     active daily tasks, against the same program with no task.
//   Memory: VmRSS before the first calendar query, its peak (VmHWM) and VmRSS a second after the
//     last one; the goal is after <= 1.25 x before.
//
//   build-bench/bench/bench_heavy_user [rows] [tasks] [runs] [rounds]
// To compare allocators, run it again under LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2
// (or libmimalloc.so.2).
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <string>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "generate.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using bench_support::median;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The program itself (`sorvanti --serve` from this build) on the generated data; calls go
// over its loopback bridge as the page's do.
struct Program : bench_support::ServedProgram {
  asio::io_context ioc;
  std::optional<asio::ip::tcp::socket> sock;
  beast::flat_buffer buf;
  // Of the last call: from its request to the answer's head at the client.
  double head_ms = 0;

  explicit Program(const fs::path& root) : ServedProgram(root.string()) {
    sock.emplace(ioc);
    sock->connect({asio::ip::make_address("127.0.0.1"), port});
  }
  // The answer's body as the page receives it.
  std::pair<bool, std::string> call(const std::string& cmd, const json& args) {
    auto req = bench_support::invoke_request(port, token, cmd, args.dump());
    const auto t0 = Clock::now();
    http::write(*sock, req);
    http::response_parser<http::string_body> res;
    res.body_limit(boost::none);
    http::read_header(*sock, buf, res);
    head_ms = ms_since(t0);
    http::read(*sock, buf, res);
    std::string body = std::move(res.get().body());
    return {body.rfind("{\"ok\":true", 0) == 0, std::move(body)};
  }
  // Voluntary and involuntary context switches of each thread of the program.
  std::map<std::string, long> context_switches() const { return bench_support::thread_context_switches(host->pid()); }
  // Waits until the scheduler has started (its start-up line is no longer to be waited for:
  // the program answers the task list once the engine is up) and the process has settled.
  void settle() {
    for (int i = 0; i < 600; ++i) {
      if (call("scheduler_list", json::object()).first) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  double idle_switches_per_second(std::chrono::seconds span) const {
    auto before = context_switches();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(span);
    auto after = context_switches();
    long switches = 0;
    for (const auto& [thread, n] : after) {
      auto it = before.find(thread);
      switches += n - (it == before.end() ? 0 : it->second);
    }
    return switches / std::chrono::duration<double>(Clock::now() - t0).count();
  }
};

// SQLite alone: the same rows, each column's bytes copied into one buffer.
std::size_t floor_calendar(const fs::path& db_file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id, event_id, session_id, workspace_path, workspace_name, event_type, status, timestamp, "
                     "task_id, instance_id, trigger_type, task_name, session_title, started_at, completed_at, duration "
                     "FROM calendar_events WHERE timestamp >= ? AND timestamp <= ? ORDER BY timestamp DESC",
                     -1, &st, nullptr);
  sqlite3_bind_int64(st, 1, 0);
  sqlite3_bind_int64(st, 2, std::int64_t{1} << 50);
  std::string out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int c = 0; c < 16; ++c) {
      const unsigned char* t = sqlite3_column_text(st, c);
      if (t) out.append(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
      out.push_back(',');
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out.size();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::stoul(argv[1]) : 100000;
  const std::size_t tasks = argc > 2 ? std::stoul(argv[2]) : 1000;
  const std::size_t runs = argc > 3 ? std::stoul(argv[3]) : 10000;
  const int rounds = argc > 4 ? std::stoi(argv[4]) : 5;
  const char* preload = std::getenv("LD_PRELOAD");
  std::printf("heavy user: %zu calendar rows, %zu active tasks, %zu runs, %d rounds; allocator: %s\n", rows, tasks,
              runs, rounds, preload ? preload : "glibc malloc");
  std::printf("load average before: %s\n", bench_support::load_average().c_str());

  const fs::path root = fs::temp_directory_path() / ("sorvanti-heavy-" + std::to_string(::getpid()));
  const fs::path data = root / "data" / "com.sorvanti.desktop";
  fs::create_directories(data);
  bench_generate::calendar_rows(data, rows);
  bench_generate::scheduler_files(data, tasks, runs);

  {
    Program program(root);
    program.settle();

    // Idle wake-ups with every task active.
    double busy_idle = program.idle_switches_per_second(std::chrono::seconds(10));

    // One task's runs.
    const std::string task = "task-" + std::to_string(tasks > 7 ? 7 : 0);
    auto listed = program.call("scheduler_list_instances", {{"taskId", task}});
    const fs::path answer_file = root / "answer.json";
    {
      std::ofstream(answer_file) << json::parse(listed.second)["value"].dump(2);
    }
    std::vector<double> list_ms, list_floor_ms;
    for (int r = 0; r < rounds * 4; ++r) {
      auto t0 = Clock::now();
      auto text = sv::fsutil::read_file(answer_file);
      auto parsed = json::parse(*text);
      list_floor_ms.push_back(ms_since(t0));
      t0 = Clock::now();
      auto a = program.call("scheduler_list_instances", {{"taskId", task}});
      list_ms.push_back(ms_since(t0));
      if (!a.first) std::fprintf(stderr, "list failed: %s\n", a.second.c_str());
    }
    std::size_t listed_count = json::parse(listed.second)["value"].size();

    // The whole-year calendar.
    const long rss_before = program.status_kib("VmRSS:");
    std::vector<double> cal_ms, cal_head_ms, cal_floor_ms;
    std::size_t answer_bytes = 0, floor_bytes = 0;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = Clock::now();
      floor_bytes = floor_calendar(sorvanti::db::database_path(data));
      cal_floor_ms.push_back(ms_since(t0));
      t0 = Clock::now();
      auto a = program.call("calendar_query_events", {{"startTimestamp", 0}, {"endTimestamp", std::int64_t{1} << 50}});
      answer_bytes = a.second.size();
      cal_ms.push_back(ms_since(t0));
      cal_head_ms.push_back(program.head_ms);
      if (!a.first) std::fprintf(stderr, "calendar failed: %s\n", a.second.substr(0, 200).c_str());
      a = {};
      if (std::getenv("HEAVY_TRACE")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::printf("  round %d: %ld KiB\n", r, program.status_kib("VmRSS:"));
      }
    }
    const long rss_peak = program.status_kib("VmHWM:");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long rss_after = program.status_kib("VmRSS:");

    std::printf("calendar_query_events, %zu rows, %.1f MB answer: %.0f ms; floor (SQLite alone, %.1f MB): %.0f ms; "
                "ratio %.2f\n",
                rows, answer_bytes / 1e6, median(cal_ms), floor_bytes / 1e6, median(cal_floor_ms),
                median(cal_ms) / median(cal_floor_ms));
    std::printf("  of which to the answer's head at the client %.0f ms (the program's work), the rest the "
                "transfer\n",
                median(cal_head_ms));
    std::printf("scheduler_list_instances of one task (%zu runs) with %zu on file: %.2f ms; floor (parsing only "
                "those runs): %.2f ms; ratio %.1f\n",
                listed_count, runs, median(list_ms), median(list_floor_ms), median(list_ms) / median(list_floor_ms));
    std::printf("resident memory: %.0f MiB before the calendar queries, peak %.0f MiB, %.0f MiB a second after "
                "(%.2f x before; goal <= 1.25)\n",
                rss_before / 1024.0, rss_peak / 1024.0, rss_after / 1024.0, double(rss_after) / rss_before);
    std::printf("idle wake-ups with %zu active tasks: %.1f context switches/s\n", tasks, busy_idle);
  }
  {
    // The same program with no task: the floor of the idle wake-ups.
    fs::remove_all(data / "scheduler");
    Program program(root);
    program.settle();
    double idle = program.idle_switches_per_second(std::chrono::seconds(10));
    std::printf("idle wake-ups with no task (floor): %.1f context switches/s\n", idle);
  }
  std::printf("load average after: %s\n", bench_support::load_average().c_str());
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

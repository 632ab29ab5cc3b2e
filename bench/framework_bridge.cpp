// Calls per second from the page through the program's own command dispatcher, over both
// transports, beside floors.
//
//   bench_framework_bridge [path/to/bench_bridge_host] [rounds] [calls] [serve|window]
//
// (the last argument runs one transport only; both by default)
//
// Commands (bench_bridge_host runs the program's set-up and dispatcher on the fixture page):
//   log_get_path               a UI command: takes its turn on the command thread
//   engine_workspace_list_all  a task command: goes straight to the runtime
//   bench_now                  answered on the thread the call arrived on: the program's own
//                              transport without a command (the window's floor)
//   bench_later                answered at once from the runtime: what leaving the calling
//                              thread and coming back costs, without any command's own work
//   bench_deferred             (window only) answered on the window's thread after one turn of
//                              its main loop: what a reply that is not given at once costs
// each serially (one caller) and with 8 callers sharing the calls. Within a round the floor and
// the commands run back to back (paired); the medians and the median of the per-round ratios
// are printed. --serve: loopback HTTP, one keep-alive connection per caller; its floor is a
// trivial Node.js keep-alive server answering every request at once, with the same client (it
// shares no code with the program, so the program's transport shows in the ratio). Window
// (needs a display: xvfb-run): the fixture page's own loop through the script message handler;
// its floor is bench_window_bridge_floor, a bare WebKitGTK window whose message handler answers
// the same page's calls at once. Each window round starts the floor's window and then the
// program's afresh (a warm-up round, then the measured one), so floor and program run in turns.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "support.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using bench_support::Host;
using bench_support::load_average;
using bench_support::median;
using bench_support::scratch_env;

const char* const kFloor = "bench_now";
// The --serve floor: not a command of the program but a Node.js server of its own.
const char* const kNodeFloor = "node_server";
// The window floor: the same page in a bare WebKitGTK window (bench_window_bridge_floor).
const char* const kWindowFloor = "bare_window";
const std::vector<std::pair<std::string, std::string>> kCommands = {
    {"bench_now", "the program's transport alone"},
    {"log_get_path", "UI command"},
    {"engine_workspace_list_all", "task command"},
    {"bench_later", "answered at once from the runtime: one hop there and back"}};
// Window only: answered on the window's thread after one turn of its main loop, no thread hop.
const std::pair<std::string, std::string> kDeferred = {"bench_deferred", "answered on the window's thread, one main-loop turn later"};
const std::vector<int> kCallers = {1, 8};

// (command, callers) -> per-round calls per second
using Figures = std::map<std::pair<std::string, int>, std::vector<double>>;

void report(const char* transport, const Figures& figures, const char* floor_name,
            const std::vector<std::pair<std::string, std::string>>& commands) {
  for (int callers : kCallers) {
    auto floor = figures.find({floor_name, callers});
    if (floor == figures.end()) continue;
    std::printf("%s, %d caller%s: floor (%s) %.0f calls/s\n", transport, callers, callers == 1 ? "" : "s", floor_name,
                median(floor->second));
    for (const auto& [cmd, kind] : commands) {
      if (cmd == floor_name) continue;
      auto it = figures.find({cmd, callers});
      if (it == figures.end()) continue;
      std::vector<double> ratios;
      for (std::size_t r = 0; r < it->second.size() && r < floor->second.size(); ++r) {
        ratios.push_back(it->second[r] / floor->second[r]);
      }
      std::printf("%s, %d caller%s: %s (%s) %.0f calls/s, ratio to the floor %.2f\n", transport, callers,
                  callers == 1 ? "" : "s", cmd.c_str(), kind.c_str(), median(it->second), median(ratios));
    }
  }
}

// One caller's share of the calls over its own keep-alive connection.
void serve_caller(unsigned short port, const std::string& token, const std::string& cmd, int calls,
                  std::atomic<int>& failures) {
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  boost::beast::flat_buffer buf;
  const auto req = bench_support::invoke_request(port, token, cmd, "{}");
  for (int i = 0; i < calls; ++i) {
    http::write(sock, req);
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    if (res.body().rfind("{\"ok\":true", 0) != 0) ++failures;
  }
}

double serve_rate(unsigned short port, const std::string& token, const std::string& cmd, int callers, int calls) {
  std::atomic<int> failures{0};
  int each = (calls + callers - 1) / callers;
  auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int c = 0; c < callers; ++c) {
    pool.emplace_back([&] { serve_caller(port, token, cmd, each, failures); });
  }
  for (auto& t : pool) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failures > 0) std::printf("serve: %s failed %d times\n", cmd.c_str(), failures.load());
  return each * callers / secs;
}

// The floor's server: every request is answered at once with a fixed success answer, on the
// connection it came on (Node's default keep-alive).
const char* const kNodeServer = R"JS(
const http = require('http');
const body = '{"ok":true,"value":null}';
const server = http.createServer((req, res) => {
  req.resume();
  req.on('end', () => {
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
  });
});
server.keepAliveTimeout = 60000;
server.listen(0, '127.0.0.1', () => console.log('floor listening on ' + server.address().port));
)JS";

// Context switches per call of a process's threads over one caller's calls, and how many of its
// threads switched at all.
void report_switches(const char* who, int pid, unsigned short port, const std::string& token, const std::string& cmd,
                     int calls) {
  auto before = bench_support::thread_context_switches(pid);
  double cpu_before = bench_support::process_cpu_micros(pid);
  serve_rate(port, token, cmd, 1, calls);
  double cpu = bench_support::process_cpu_micros(pid) - cpu_before;
  auto after = bench_support::thread_context_switches(pid);
  long total = 0;
  int threads = 0;
  for (const auto& [tid, n] : after) {
    auto it = before.find(tid);
    long d = n - (it == before.end() ? 0 : it->second);
    total += d;
    if (d > calls / 10) ++threads;
  }
  std::printf("serve, 1 caller: %s %.2f context switches per call (%s), %d of %zu threads switched more than once "
              "per ten calls, %.1f us of CPU per call\n",
              cmd.c_str(), static_cast<double>(total) / calls, who, threads, after.size(), cpu / calls);
}

void bench_serve(const std::string& program, int rounds, int calls) {
  std::string root = "/tmp/sorvanti-bench-serve-" + std::to_string(::getpid());
  Host floor_host("node", {"-e", kNodeServer}, scratch_env(root + "-floor"));
  auto floor_line = floor_host.wait_line("floor listening on ", 60s);
  if (!floor_line) {
    std::printf("serve: the Node.js floor did not start (is node on PATH?)\n");
    return;
  }
  auto floor_port = static_cast<unsigned short>(std::stoi(floor_line->substr(floor_line->rfind(' ') + 1)));
  Host host(program, {"--serve"}, scratch_env(root));
  auto line = host.wait_line("Serving the interface at", 60s);
  if (!line) {
    std::printf("serve: no address line\n");
    return;
  }
  auto port_start = line->find("127.0.0.1:") + 10;
  auto port = static_cast<unsigned short>(std::stoi(line->substr(port_start, line->find('/', port_start) - port_start)));
  std::string token = line->substr(line->find("token=") + 6);
  // Warm up every path once.
  for (const auto& [cmd, kind] : kCommands) serve_rate(port, token, cmd, 1, 200);
  serve_rate(floor_port, token, kNodeFloor, 1, 200);
  Figures figures;
  for (int r = 0; r < rounds; ++r) {
    for (int callers : kCallers) {
      figures[{kNodeFloor, callers}].push_back(serve_rate(floor_port, token, kNodeFloor, callers, calls));
      for (const auto& [cmd, kind] : kCommands) {
        figures[{cmd, callers}].push_back(serve_rate(port, token, cmd, callers, calls));
      }
    }
  }
  report("serve", figures, kNodeFloor, kCommands);
  report_switches("the Node.js floor", floor_host.pid(), floor_port, token, kNodeFloor, calls);
  for (const auto& [cmd, kind] : kCommands) report_switches("the program", host.pid(), port, token, cmd, calls);
  std::filesystem::remove_all(root);
  std::filesystem::remove_all(root + "-floor");
}

// The bench-result lines of a page run: (command, callers) -> per-round calls per second.
void collect(Host& host, Figures& figures, const char* name, const std::string& rename = {}) {
  for (const auto& line : host.lines_with("event bench-result ")) {
    auto j = nlohmann::json::parse(line.substr(line.find('{')));
    if (j["round"].get<int>() == 0) continue;  // the warm-up round
    if (j["failures"].get<int>() > 0) {
      std::printf("%s: %s failed %d times\n", name, j["cmd"].get<std::string>().c_str(), j["failures"].get<int>());
    }
    std::string cmd = rename.empty() ? j["cmd"].get<std::string>() : rename;
    figures[{cmd, j["callers"].get<int>()}].push_back(j["per_second"].get<double>());
  }
}

void bench_window(const std::string& program, int rounds, int calls) {
  if (!std::getenv("DISPLAY")) {
    std::printf("window: skipped (no DISPLAY; try xvfb-run)\n");
    return;
  }
  std::string root = "/tmp/sorvanti-bench-window-" + std::to_string(::getpid());
  auto commands = kCommands;
  commands.push_back(kDeferred);
  std::string cmds;
  for (const auto& [cmd, kind] : commands) cmds += (cmds.empty() ? "" : ",") + cmd;
  std::string callers;
  for (int c : kCallers) callers += (callers.empty() ? "" : ",") + std::to_string(c);
  std::string page = "index.html?bench=" + std::to_string(calls) + "&cmds=" + cmds + "&callers=" + callers +
                     "&rounds=2";
  // Paired rounds: the floor's window and the program's window in turns, each started afresh
  // for one measured round after a warm-up round.
  std::string floor_program = (std::filesystem::path(program).parent_path() / "bench_window_bridge_floor").string();
  std::string floor_page = "index.html?bench=" + std::to_string(calls) + "&cmds=" + kFloor + "&callers=" + callers +
                           "&rounds=2";
  Figures figures;
  for (int r = 0; r < rounds; ++r) {
    {
      Host floor(floor_program, {bench_support::source_dir() + "/tests/framework/page", floor_page},
                 scratch_env(root + "-floor"));
      if (!floor.wait_line("event bench-done", 600s)) {
        std::printf("window: the floor's page did not finish\n");
        return;
      }
      collect(floor, figures, "window floor", kWindowFloor);
    }
    Host host(program, {"--page", page}, scratch_env(root));
    if (!host.wait_line("event bench-done", 600s)) {
      std::printf("window: the page did not finish\n");
      return;
    }
    collect(host, figures, "window");
  }
  report("window", figures, kWindowFloor, commands);
  std::filesystem::remove_all(root + "-floor");
  std::filesystem::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = argc > 1 ? argv[1] : (std::filesystem::path(argv[0]).parent_path() / "bench_bridge_host").string();
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  int calls = argc > 3 ? std::atoi(argv[3]) : 4000;
  if (!std::filesystem::exists(program)) {
    std::fprintf(stderr, "bench host not found at %s (pass its path)\n", program.c_str());
    return 2;
  }
  std::string only = argc > 4 ? argv[4] : "";
  std::printf("load average at the start: %s\n", load_average().c_str());
  if (only != "window") bench_serve(program, rounds, calls);
  if (only != "serve") bench_window(program, rounds, calls);
  std::printf("load average at the end: %s\n", load_average().c_str());
  return 0;
}

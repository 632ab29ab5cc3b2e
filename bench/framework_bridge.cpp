// Calls per second from the page through the program's own command dispatcher, over both
// transports, beside floors.
//
//   bench_framework_bridge [path/to/bench_bridge_host] [rounds] [calls] [serve|window|product]
//                          [product rounds]
//
// (the fourth argument runs one part only: serve, the window on the fixture page, or the product
// page in the product window; all three by default)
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
// program's afresh (a warm-up round, then the measured one), so floor and program run in turns;
// the floor's page makes the same sequence of calls, and each command is held against the
// floor's figure at its own place in it (a round trip depends on what ran just before it).
// The product page: the program itself (sorvanti) in its window with the stand-in agent running,
// its window's transport alone, a UI and a task command from its page, beside the same window
// floor (see bench_product).
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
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

// The floor's figures for `cmd` when the floor's page made the program's whole sequence of calls.
std::string paired_floor(const std::string& floor_name, const std::string& cmd) { return floor_name + ":" + cmd; }

// With `paired`, each command is held against the floor's figures at its own place in the
// sequence of calls (`paired_floor`); the floor printed is the one at the first command's place.
void report(const char* transport, const Figures& figures, const char* floor_name,
            const std::vector<std::pair<std::string, std::string>>& commands, bool paired = false) {
  for (int callers : kCallers) {
    auto floor_of = [&](const std::string& cmd) {
      return figures.find({paired ? paired_floor(floor_name, cmd) : std::string(floor_name), callers});
    };
    auto first = floor_of(commands.front().first);
    if (first == figures.end()) continue;
    std::printf("%s, %d caller%s: floor (%s) %.0f calls/s\n", transport, callers, callers == 1 ? "" : "s", floor_name,
                median(first->second));
    for (const auto& [cmd, kind] : commands) {
      if (cmd == floor_name) continue;
      auto it = figures.find({cmd, callers});
      auto floor = floor_of(cmd);
      if (it == figures.end() || floor == figures.end()) continue;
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

// The bench-result lines of a page run: (command, callers) -> per-round calls per second. With
// `floor`, the figures are a floor's: kept under that name, or with `per_command` under
// `paired_floor(floor, command)`.
void collect(Host& host, Figures& figures, const char* name, const std::string& floor = {},
             bool per_command = false) {
  for (const auto& line : host.lines_with("event bench-result ")) {
    auto j = nlohmann::json::parse(line.substr(line.find('{')));
    if (j["round"].get<int>() == 0) continue;  // the warm-up round
    if (j["failures"].get<int>() > 0) {
      std::printf("%s: %s failed %d times\n", name, j["cmd"].get<std::string>().c_str(), j["failures"].get<int>());
    }
    std::string cmd = j["cmd"].get<std::string>();
    if (!floor.empty()) cmd = per_command ? paired_floor(floor, cmd) : floor;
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
  // for one measured round after a warm-up round. The floor's page makes the same sequence of
  // calls (it answers every one at once), and each command is held against the floor's figure
  // at its own place: a caller's round trip depends on what ran just before it (see
  // bench_product).
  std::string floor_program = (std::filesystem::path(program).parent_path() / "bench_window_bridge_floor").string();
  std::string floor_page = page;
  Figures figures;
  for (int r = 0; r < rounds; ++r) {
    {
      Host floor(floor_program, {bench_support::source_dir() + "/tests/framework/page", floor_page},
                 scratch_env(root + "-floor"));
      if (!floor.wait_line("event bench-done", 600s)) {
        std::printf("window: the floor's page did not finish\n");
        return;
      }
      collect(floor, figures, "window floor", kWindowFloor, true);
    }
    Host host(program, {"--page", page}, scratch_env(root));
    if (!host.wait_line("event bench-done", 600s)) {
      std::printf("window: the page did not finish\n");
      return;
    }
    collect(host, figures, "window");
  }
  report("window, fixture page", figures, kWindowFloor, commands, true);
  std::filesystem::remove_all(root + "-floor");
  std::filesystem::remove_all(root);
}

// ---- the product page in the product window ----
// The program itself (sorvanti of this build) in its window, with the stand-in agent as its CLI
// and the workspace's agent started as a user's would be (onboarding done, the dashboard
// connected), measured once start-up has settled. The calls come from the product page through
// its test hook (SORVANTI_TEST_PAGE_SCRIPT): a script that makes them as the page's bridge does
// (post, then JSON.parse of the answer). The floor is the same bare window as above, started
// afresh before each round (its page's warm-up round, then the measured one); the program's
// window stays up and makes one round of its own after each of the floor's.

// The page-script hook of a started window: `body` runs in the page as an async function's body.
struct PageHook {
  std::filesystem::path file;
  Host& host;
  nlohmann::json run(const std::string& body, std::chrono::seconds limit = 300s) {
    auto out = file.string() + ".out";
    std::filesystem::remove(out);
    {
      std::ofstream tmp(file.string() + ".tmp");
      tmp << body;
    }
    std::filesystem::rename(file.string() + ".tmp", file);
    auto until = Clock::now() + limit;
    while (!std::filesystem::exists(out)) {
      if (Clock::now() > until) throw std::runtime_error("the page did not answer in time");
      if (::kill(host.pid(), 0) != 0) throw std::runtime_error("the program ended");
      std::this_thread::sleep_for(20ms);
    }
    std::ifstream in(out);
    auto answer = nlohmann::json::parse(in, nullptr, false);
    std::filesystem::remove(out);
    if (!answer.is_object() || answer.contains("error")) {
      throw std::runtime_error("in the page: " + (answer.is_object() ? answer["error"].dump() : std::string("?")));
    }
    return answer["ok"];
  }
};

const char* const kUntil = R"JS(
const until = async (what, fn, ms = 120000) => {
  const end = Date.now() + ms;
  for (;;) {
    let v;
    try { v = fn(); } catch { v = null; }
    if (v) return v;
    if (Date.now() > end) throw new Error('not in time: ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
};
)JS";

// CPU time (user + system) of the process tree so far, in microseconds.
double tree_cpu_micros(int root) {
  double total = 0;
  for (int pid : bench_support::process_tree(root)) total += bench_support::process_cpu_micros(pid);
  return total;
}

// Waits until the process tree's use of the CPU has levelled off: three half seconds in a row
// within 5% of a core of the one before and under half a core (the idle page may keep drawing:
// the dashboard's connected dot pulses), after at least 3 s and at most `limit`; answers the
// seconds it took and, in `idle`, the share of a core the tree used in the last half second.
double settle(int root, double& idle, std::chrono::seconds limit = 90s) {
  auto start = Clock::now();
  int quiet = 0;
  double before = tree_cpu_micros(root);
  double last_rate = -1;
  while (Clock::now() - start < limit && (quiet < 3 || Clock::now() - start < 3s)) {
    std::this_thread::sleep_for(500ms);
    double now = tree_cpu_micros(root);
    double rate = (now - before) / 500000;
    quiet = last_rate >= 0 && std::abs(rate - last_rate) < 0.05 && rate < 0.5 ? quiet + 1 : 0;
    last_rate = rate;
    before = now;
  }
  idle = last_rate;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The spread of the per-round ratios of `cmd` to the floor: the lowest, the quartiles, the highest.
void report_spread(const char* transport, const Figures& figures, const char* floor_name,
                   const std::vector<std::pair<std::string, std::string>>& commands) {
  for (int callers : kCallers) {
    auto floor = figures.find({floor_name, callers});
    if (floor == figures.end()) continue;
    for (const auto& [cmd, kind] : commands) {
      auto it = figures.find({cmd, callers});
      if (it == figures.end()) continue;
      std::vector<double> ratios;
      for (std::size_t r = 0; r < it->second.size() && r < floor->second.size(); ++r) {
        ratios.push_back(it->second[r] / floor->second[r]);
      }
      if (ratios.empty()) continue;
      std::sort(ratios.begin(), ratios.end());
      auto at = [&](double q) { return ratios[static_cast<std::size_t>(q * (ratios.size() - 1) + 0.5)]; };
      std::printf("%s, %d caller%s: %s ratios over %zu rounds: lowest %.2f, quartiles %.2f-%.2f, highest %.2f\n",
                  transport, callers, callers == 1 ? "" : "s", cmd.c_str(), ratios.size(), ratios.front(), at(0.25),
                  at(0.75), ratios.back());
    }
  }
}

// Not a command: a call the window refuses as malformed, answered at once on its thread before
// anything of the dispatcher runs. What the product window's transport costs with the product
// page, and so the most any command of that page can reach.
const char* const kAtOnce = "window_refuses_at_once";
const std::vector<std::pair<std::string, std::string>> kProductCommands = {
    {kAtOnce, "the product window's transport alone: a malformed call, refused at once"},
    {"log_get_path", "UI command"},
    {"engine_workspace_list_all", "task command"}};

void bench_product(const std::string& host_program, int rounds, int calls) {
  if (!std::getenv("DISPLAY")) {
    std::printf("product window: skipped (no DISPLAY; try xvfb-run)\n");
    return;
  }
  const auto bench_dir = std::filesystem::path(host_program).parent_path();
  const auto program = bench_dir.parent_path() / "sorvanti";
  if (!std::filesystem::exists(program)) {
    std::printf("product window: skipped (%s not built)\n", program.c_str());
    return;
  }
  std::string root = "/tmp/sorvanti-bench-product-" + std::to_string(::getpid());
  auto env = scratch_env(root);
  env["VELKA_BIN_PATH"] = bench_support::source_dir() + "/tests/fake-agent/bin/velka.js";
  env["SORVANTI_TEST_PAGE_SCRIPT"] = root + "/page-script.js";
  env["GTK_THEME"] = "Adwaita";
  if (const char* v = std::getenv("LD_PRELOAD")) env["LD_PRELOAD"] = v;
  // Many callers first, then one, for every command on both sides. On this kind of machine a
  // caller's round trip right after a burst of many callers is about a fifth quicker than one
  // after a pause (the floor's page alone, callers 1 then 8 in three rounds: 7,181 calls/s in the
  // first round, 8,547 and 8,230 in the rounds after the 8 callers; 6,711-6,897 with one caller
  // only); the floor's measured round of one caller always followed its many callers, so each of
  // the program's commands now does the same, and every run of many callers follows one of one.
  std::string callers_list;
  for (auto c = kCallers.rbegin(); c != kCallers.rend(); ++c) {
    callers_list += (callers_list.empty() ? "" : ",") + std::to_string(*c);
  }
  std::string cmds_list;
  for (const auto& [cmd, kind] : kProductCommands) cmds_list += std::string(cmds_list.empty() ? "" : ",") + "\"" + cmd + "\"";
  const std::string burst = std::string(kUntil) + "const n = " + std::to_string(calls) + ";\nconst callerCounts = [" +
                            callers_list + "];\nconst cmds = [" + cmds_list + "];\nconst atOnce = \"" + kAtOnce + "\";\n" + R"JS(
const post = window.__SORVANTI__.post;
const handler = window.webkit.messageHandlers.sorvanti;
const call = (cmd) => (cmd === atOnce ? handler.postMessage('null') : post(cmd, {}));
const expected = (cmd, answer) => (cmd === atOnce ? answer.ok === false && answer.error === 'malformed call' : answer.ok === true);
// One caller first, unmeasured, so that the first command's many callers also follow one caller.
for (let i = 0; i < 500; i++) await call(cmds[0]);
const out = [];
for (const cmd of cmds) {
  for (const callers of callerCounts) {
    const each = Math.ceil(n / callers);
    let failures = 0;
    const start = performance.now();
    await Promise.all(Array.from({ length: callers }, async () => {
      for (let i = 0; i < each; i++) {
        if (!expected(cmd, JSON.parse(await call(cmd)))) failures++;
      }
    }));
    const ms = performance.now() - start;
    out.push({ cmd, callers, failures, per_second: (each * callers * 1000) / ms });
  }
}
return out;
)JS";
  Figures figures;
  try {
    Host host(program.string(), {}, env);
    PageHook hook{root + "/page-script.js", host};
    auto t0 = Clock::now();
    // Past the first-run screens to the dashboard of the starter workspace, whose agent starts.
    hook.run(std::string(kUntil) + R"JS(
      await until('the page', () => document.querySelector('[data-view]'));
      localStorage.setItem('velka.onboardingComplete', '1');
      window.__reloaded = true;
      setTimeout(() => location.reload(), 50);
    )JS");
    nlohmann::json agents;
    for (int attempt = 1;; ++attempt) {
      try {
        agents = hook.run(std::string(kUntil) + R"JS(
          await until('the reloaded page', () => !window.__reloaded && document.querySelector('[data-view="dashboard"]'));
          await until('the agent', () => document.querySelector('[data-connection-state="connected"]'));
          return JSON.parse(await window.__SORVANTI__.post('engine_workspace_list_all', {})).value;
        )JS");
        break;
      } catch (const std::exception& e) {
        // Picked up by the old document just before the reload replaced it: asked again.
        if (attempt == 5 || std::string(e.what()).find("no longer reachable") == std::string::npos) throw;
      }
    }
    double connected = std::chrono::duration<double>(Clock::now() - t0).count();
    bool running = agents.is_array() && !agents.empty() && agents[0].value("running", false);
    double idle = 0;
    double settled = settle(host.pid(), idle);
    std::printf("product window: dashboard connected %.1f s after the start (agent %s), settled %.1f s later, "
                "idle at %.0f%% of a core (program, web processes and agent)\n",
                connected, running ? "running" : "NOT running", settled, idle * 100);
    if (std::getenv("BENCH_STILL_PAGE")) {
      // To see what the page's own animations cost the calls: all of them paused.
      auto paused = hook.run("const a = document.getAnimations(); a.forEach((x) => x.pause()); return a.length;");
      std::printf("product window: %s animations of the page paused (BENCH_STILL_PAGE)\n", paused.dump().c_str());
    }
    hook.run(burst);  // warm-up
    std::string floor_program = (bench_dir / "bench_window_bridge_floor").string();
    std::string floor_page = "index.html?bench=" + std::to_string(calls) + "&cmds=" + kFloor + "&callers=" +
                             callers_list + "&rounds=2";
    for (int r = 0; r < rounds; ++r) {
      {
        Host floor(floor_program, {bench_support::source_dir() + "/tests/framework/page", floor_page},
                   scratch_env(root + "-floor"));
        if (!floor.wait_line("event bench-done", 600s)) {
          std::printf("product window: the floor's page did not finish\n");
          return;
        }
        collect(floor, figures, "window floor", kWindowFloor);
      }
      for (const auto& f : hook.run(burst)) {
        if (f["failures"].get<int>() > 0) {
          std::printf("product window: %s failed %d times\n", f["cmd"].get<std::string>().c_str(),
                      f["failures"].get<int>());
        }
        figures[{f["cmd"].get<std::string>(), f["callers"].get<int>()}].push_back(f["per_second"].get<double>());
      }
    }
  } catch (const std::exception& e) {
    std::printf("product window: %s\n", e.what());
  }
  report("window, product page", figures, kWindowFloor, kProductCommands);
  report_spread("window, product page", figures, kWindowFloor, kProductCommands);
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
  // The product page's rounds are cheaper (its window starts once): more of them by default.
  int product_rounds = argc > 5 ? std::atoi(argv[5]) : std::max(rounds, 12);
  std::printf("load average at the start: %s\n", load_average().c_str());
  if (only.empty() || only == "serve") bench_serve(program, rounds, calls);
  if (only.empty() || only == "window") bench_window(program, rounds, calls);
  if (only.empty() || only == "product") bench_product(program, product_rounds, calls);
  std::printf("load average at the end: %s\n", load_average().c_str());
  return 0;
}

// What the benchmarks that start a program share: the started program with its output lines,
// a scratch home for it, the proportional memory of its process tree, medians and the load.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sorvanti/process.h"

extern char** environ;

#ifndef SORVANTI_SOURCE_DIR
#define SORVANTI_SOURCE_DIR "."
#endif

namespace bench_support {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// A started program; every line of its output is kept.
struct Host {
  asio::io_context ioc;
  sv::process::Spawned sp;
  std::vector<std::string> lines;
  std::mutex mu;
  std::thread thread;
  Host(const std::string& program, std::vector<std::string> args, std::map<std::string, std::string> env) {
    auto r = sv::process::spawn(ioc.get_executor(),
                                sv::process::Command{program, std::move(args), {}, std::move(env), {}, false});
    if (!r) throw std::runtime_error(r.error());
    sp = *r;
    asio::co_spawn(ioc, read_lines(this), asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }
  ~Host() {
    (void)sp.child->kill();
    thread.join();
  }
  static asio::awaitable<void> read_lines(Host* host) {
    for (;;) {
      boost::system::error_code ec;
      auto ev = co_await host->sp.events->async_receive(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      std::lock_guard l(host->mu);
      host->lines.push_back(ev.line);
    }
  }
  int pid() const { return sp.child->pid(); }
  std::optional<std::string> wait_line(const std::string& part, std::chrono::seconds limit) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      {
        std::lock_guard l(mu);
        for (auto& line : lines) if (line.find(part) != std::string::npos) return line;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }
  std::vector<std::string> lines_with(const std::string& part) {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& line : lines) if (line.find(part) != std::string::npos) out.push_back(line);
    return out;
  }
};

// A private home, data and cache folder, and the display of this process.
inline std::map<std::string, std::string> scratch_env(const std::string& root) {
  std::filesystem::create_directories(root);
  std::map<std::string, std::string> env{{"HOME", root}, {"XDG_DATA_HOME", root + "/data"},
                                         {"XDG_CACHE_HOME", root + "/cache"}, {"XDG_RUNTIME_DIR", root}};
  for (const char* name : {"DISPLAY", "PATH", "VELKA_BIN_PATH"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  return env;
}

// A call of command `cmd` over the loopback bridge of a served program, as the page makes it.
inline boost::beast::http::request<boost::beast::http::string_body> invoke_request(unsigned short port,
                                                                                   const std::string& token,
                                                                                   const std::string& cmd,
                                                                                   std::string body) {
  namespace http = boost::beast::http;
  http::request<http::string_body> req{http::verb::post, "/__invoke/" + cmd, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::authorization, "Bearer " + token);
  req.set(http::field::content_type, "application/json");
  req.body() = std::move(body);
  req.prepare_payload();
  return req;
}

// `sorvanti --serve` of this build (beside bench/ in the build tree) in a scratch home under
// `root`, with this process's LD_PRELOAD, once it has printed its address: the port and the token
// of its loopback bridge.
struct ServedProgram {
  std::unique_ptr<Host> host;
  unsigned short port = 0;
  std::string token;

  explicit ServedProgram(const std::string& root) {
    auto env = scratch_env(root);
    if (const char* v = std::getenv("LD_PRELOAD")) env["LD_PRELOAD"] = v;
    std::filesystem::path program =
        std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "sorvanti";
    host = std::make_unique<Host>(program.string(), std::vector<std::string>{"--serve"}, env);
    auto line = host->wait_line("Serving the interface at", std::chrono::seconds(60));
    if (!line) throw std::runtime_error("no address line");
    auto at = line->find("127.0.0.1:") + 10;
    port = static_cast<unsigned short>(std::stoi(line->substr(at, line->find('/', at) - at)));
    token = line->substr(line->find("token=") + 6);
  }
  // A field of the program's /proc status ("VmRSS:"), in KiB.
  long status_kib(const char* field) const {
    std::ifstream in("/proc/" + std::to_string(host->pid()) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
  }
};

// Voluntary and involuntary context switches of each thread of a process, by thread id.
inline std::map<std::string, long> thread_context_switches(int pid) {
  std::map<std::string, long> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(dir + "/" + e->d_name + "/status");
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
          out[e->d_name] += std::stol(line.substr(line.find(':') + 1));
      }
    }
    ::closedir(d);
  }
  return out;
}

// CPU time (user + system) a process has used so far, in microseconds.
inline double process_cpu_micros(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The process and all its descendants.
inline std::vector<int> process_tree(int root) {
  std::map<int, std::vector<int>> children;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int ppid = 0;
      if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2) children[ppid].push_back(pid);
    }
    ::closedir(d);
  }
  std::vector<int> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (int c : children[out[i]]) out.push_back(c);
  }
  return out;
}

// One field of smaps_rollup ("Pss:", "Pss_Anon:") summed over the process tree, in KiB.
inline long tree_rollup_kib(int root, const std::string& field) {
  long total = 0;
  for (int pid : process_tree(root)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(field, 0) == 0) total += std::stol(line.substr(field.size()));
    }
  }
  return total;
}

// Proportional set size of the process tree, in KiB. Its file-backed part (the WebKit and GL
// libraries above all) shrinks while other programs on the machine map the same libraries; the
// anonymous part (Pss_Anon) does not.
inline long tree_pss_kib(int root) { return tree_rollup_kib(root, "Pss:"); }
inline long tree_pss_anon_kib(int root) { return tree_rollup_kib(root, "Pss_Anon:"); }

// The tree's PSS once it has settled: after at least `least`, three samples half a second apart
// within 1 MiB of each other (at most `limit`).
inline long settled_pss_kib(int root, std::chrono::seconds least = std::chrono::seconds(4),
                            std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto start = Clock::now();
  std::vector<long> samples;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    samples.push_back(tree_pss_kib(root));
    if (Clock::now() - start < least) continue;
    std::size_t n = samples.size();
    if (n >= 3) {
      auto [lo, hi] = std::minmax({samples[n - 1], samples[n - 2], samples[n - 3]});
      if (hi - lo <= 1024) return samples.back();
    }
    if (Clock::now() - start > limit) return samples.back();
  }
}

// A field of /proc/self/status ("VmRSS:"), in KiB.
inline long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

// A started stand-in agent; ended (SIGKILL) with this value.
struct Agent {
  pid_t pid = -1;
  int port = 0;
  ~Agent() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int st;
      ::waitpid(pid, &st, 0);
    }
  }
};

// The source tree the benchmarks were built from (SORVANTI_SOURCE_DIR overrides).
inline std::string source_dir() {
  if (const char* v = std::getenv("SORVANTI_SOURCE_DIR")) return v;
  return SORVANTI_SOURCE_DIR;
}

// Starts the stand-in agent of tests/fake-agent on a free port and waits for its ready line.
inline bool start_agent(Agent& agent) {
  std::filesystem::path src = source_dir();
  std::string entry = (src / "tests/fake-agent/bin/velka.js").string();
  ::setenv("FAKE_AGENT_RECORD_SENT", "0", 1);
  ::unsetenv("FAKE_AGENT_RECORD");
  int out[2];
  if (::pipe(out) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string a0 = "node", a2 = "--experimental-acp", a3 = "--port", a4 = "0";
  char* argv[] = {a0.data(), entry.data(), a2.data(), a3.data(), a4.data(), nullptr};
  int rc = ::posix_spawnp(&agent.pid, "node", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) return false;
  std::string buf;
  std::regex ready(R"(running on ws://127\.0\.0\.1:(\d+)/acp)");
  char chunk[1024];
  while (agent.port == 0) {
    ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::smatch m;
    if (std::regex_search(buf, m, ready)) agent.port = std::stoi(m[1]);
  }
  std::thread([fd = out[0]] {
    char sink[1024];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
    ::close(fd);
  }).detach();
  return true;
}

}  // namespace bench_support

// End-to-end throughput of the protocol client: session/update notifications from the fake
// agent, through the WebSocket, the message handler and the message queue, into Message values.
// Prints updates per second and the process's memory after the run.
//
//   build-bench/bench/protocol_updates [count] [size]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "acp/client.h"

extern char** environ;

#ifndef SORVANTI_SOURCE_DIR
#define SORVANTI_SOURCE_DIR "."
#endif

namespace {

namespace asio = boost::asio;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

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

bool start_agent(Agent& agent) {
  std::filesystem::path src = SORVANTI_SOURCE_DIR;
  if (const char* v = std::getenv("SORVANTI_SOURCE_DIR")) src = v;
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

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::stol(argv[1]) : 100000;
  const long size = argc > 2 ? std::stol(argv[2]) : 64;
  Agent agent;
  if (!start_agent(agent)) {
    std::fprintf(stderr, "cannot start the fake agent (node tests/fake-agent/bin/velka.js)\n");
    return 1;
  }
  const long rss_start = status_kib("VmRSS:");

  asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  auto options = acp::default_options();
  options.url = "ws://127.0.0.1:" + std::to_string(agent.port) + "/acp";
  options.log_level = acp::LogLevel::Warn;
  auto client = acp::new_client(options);
  auto receiver = std::move(client->take_message_receiver()).value();

  struct Figures {
    bool ok = false;
    std::string error;
    long updates = 0;
    double seconds = 0;
    long rss_connected = 0;
  };
  auto run = [&]() -> asio::awaitable<Figures> {
    Figures f;
    if (auto r = co_await client->connect(); !r) {
      f.error = r.error().display();
      co_return f;
    }
    f.rss_connected = status_kib("VmRSS:");
    const auto t0 = std::chrono::steady_clock::now();
    auto sent = co_await client->send_message(
        "scenario:flood count=" + std::to_string(count) + " size=" + std::to_string(size));
    if (!sent) {
      f.error = sent.error().display();
      co_return f;
    }
    for (;;) {
      auto m = co_await receiver.recv();
      if (!m) break;
      if (std::holds_alternative<acp::Assistant>(*m)) ++f.updates;
      if (std::holds_alternative<acp::Error>(*m)) {
        f.error = std::get<acp::Error>(*m).message;
        break;
      }
      if (std::holds_alternative<acp::TaskFinish>(*m)) break;
    }
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.ok = f.error.empty();
    (void)co_await client->disconnect();
    co_return f;
  };
  auto fut = asio::co_spawn(pool, run(), asio::use_future);
  Figures f = fut.get();
  pool.join();
  if (!f.ok) {
    std::fprintf(stderr, "run failed: %s\n", f.error.c_str());
    return 1;
  }
  std::printf("session/update notifications: %ld of %ld bytes each\n", f.updates, size);
  std::printf("elapsed: %.3f s\n", f.seconds);
  std::printf("throughput: %.0f updates/s\n", f.updates / f.seconds);
  std::printf("memory: RSS %ld KiB at start, %ld KiB connected, %ld KiB after the run (peak %ld KiB)\n",
              rss_start, f.rss_connected, status_kib("VmRSS:"), status_kib("VmHWM:"));
  return 0;
}

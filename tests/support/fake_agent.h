// The fake agent (tests/fake-agent): one process on a free port, started with a scenario, and
// its record of every frame it saw.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace test_support {

using json = nlohmann::json;

// One fake agent process on a free port (or on `port`, when one is given).
class FakeAgent {
 public:
  // scenario: FAKE_AGENT_SCENARIO; extra_env: further variables.
  explicit FakeAgent(std::string scenario = "", std::map<std::string, std::string> extra_env = {}, int port = 0);
  ~FakeAgent();
  void kill();
  int port() const { return port_; }
  int pid() const { return pid_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/acp"; }
  const std::filesystem::path& record_path() const { return record_; }
  // Record lines, all or of one kind.
  std::vector<json> records(const std::string& kind = "") const;
  // Texts the agent received on a connection (1-based).
  std::vector<std::string> received(int conn = 1) const;
  // The received frames of a connection with that method, parsed.
  std::vector<json> requests(const std::string& method, int conn = 1) const;

 private:
  TempDir dir_;
  std::filesystem::path record_;
  int pid_ = -1;
  int port_ = 0;
};

inline FakeAgent::FakeAgent(std::string scenario, std::map<std::string, std::string> extra_env, int port) {
  record_ = dir_.path() / "record.jsonl";
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["FAKE_AGENT_SCENARIO"] = scenario;
  env["FAKE_AGENT_RECORD"] = record_.string();
  // The agent ends once this test program is gone, even when it was killed or aborted.
  env["FAKE_AGENT_PARENT_PID"] = std::to_string(::getpid());
  for (auto& [k, v] : extra_env) env[k] = v;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, dir_.path().c_str());
  std::string node = "node";
  std::string entry = fake_agent_entry().string();
  std::vector<std::string> args = {node, entry, "--experimental-acp", "--port", std::to_string(port)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, "node", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start node");
  }
  pid_ = pid;
  // Read stdout until the ready line names the port.
  std::string buffer;
  std::regex ready(R"(Velka ACP Server running on wss?://127\.0\.0\.1:(\d+)/acp)");
  char chunk[4096];
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (port_ == 0 && std::chrono::steady_clock::now() < until) {
    ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::smatch m;
    if (std::regex_search(buffer, m, ready)) port_ = std::stoi(m[1]);
  }
  // Keep draining the pipe so the agent never blocks on its output.
  std::thread([fd = out[0]] {
    char sink[4096];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
    ::close(fd);
  }).detach();
  if (port_ == 0) throw std::runtime_error("fake agent did not start: " + buffer);
}

inline FakeAgent::~FakeAgent() { kill(); }

inline void FakeAgent::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

inline std::vector<json> FakeAgent::records(const std::string& kind) const {
  std::vector<json> out;
  std::ifstream in(record_);
  std::string line;
  while (std::getline(in, line)) {
    auto v = json::parse(line, nullptr, false);
    if (v.is_discarded()) continue;
    if (kind.empty() || v.value("kind", "") == kind) out.push_back(std::move(v));
  }
  return out;
}

inline std::vector<std::string> FakeAgent::received(int conn) const {
  std::vector<std::string> out;
  for (auto& r : records("recv"))
    if (r.value("conn", 0) == conn) out.push_back(r.value("text", ""));
  return out;
}

inline std::vector<json> FakeAgent::requests(const std::string& method, int conn) const {
  std::vector<json> out;
  for (auto& t : received(conn)) {
    auto v = json::parse(t, nullptr, false);
    if (v.is_object() && v.value("method", "") == method) out.push_back(v);
  }
  return out;
}

}  // namespace test_support

// The real program started with --serve in a private home, for the tests that start it: its
// address and token from the first output line, commands called the way the page calls them.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "serve_call.h"
#include "test_support.h"

extern char** environ;

namespace shell_test {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
using json = nlohmann::json;
using test_support::TempDir;
using test_support::wait_until;
using test_support::fake_agent_entry;

// The program started with --serve in a private home (data in dir/data), the fake agent as its CLI.
class Program {
 public:
  // `extra_env`: further variables (set after the defaults, so they win).
  explicit Program(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& extra_env = {})
      : record_(dir / "record.jsonl") {
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
    auto set = [&](const std::string& k, const std::string& v) { env_s.push_back(k + "=" + v); };
    fs::create_directories(dir / "home");
    set("HOME", (dir / "home").string());
    set("XDG_DATA_HOME", (dir / "data").string());
    set("XDG_CACHE_HOME", (dir / "cache").string());
    set("XDG_RUNTIME_DIR", dir.path().string());
    set("VELKA_BIN_PATH", fake_agent_entry().string());
    set("FAKE_AGENT_RECORD", record_.string());
    set("FAKE_AGENT_SCENARIO", "lifetime=600000");
    set("ASAN_OPTIONS", "detect_leaks=0");
    for (const auto& [k, v] : extra_env) set(k, v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = std::string(SORVANTI_BINARY_DIR) + "/sorvanti";
    std::string serve = "--serve";
    std::vector<char*> argv{program.data(), serve.data(), nullptr};
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    if (::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = out[0];
    // The address line, once start-up has succeeded (after the set-up's log lines), names the
    // address and the token.
    std::string line;
    char c;
    for (;;) {
      line.clear();
      bool more = false;
      while ((more = ::read(out_, &c, 1) == 1) && c != '\n') line += c;
      if (!more || line.find("Serving the interface at ") != std::string::npos) break;
    }
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/#token=(\S+))"))) {
      port_ = std::stoi(m[1]);
      token_ = m[2];
    }
    // The rest of its output is drained so the program never blocks on it.
    drain_ = std::thread([fd = out_] {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  ~Program() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (drain_.joinable()) drain_.join();
    ::close(out_);
  }

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const fs::path& record() const { return record_; }

  // One command the way the page calls it; throws when the connection breaks.
  json invoke(const std::string& command, const json& args) const {
    return json::parse(test_support::serve_call(static_cast<unsigned short>(port_), token_, command, args.dump()).text);
  }

  // Ends the program at once (SIGKILL) and reaps it.
  void kill_now() {
    if (pid_ <= 0 || ended_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ended_ = true;
  }

  const std::string& token() const { return token_; }

  // Waits for the program's end; answers its wait status, or none after the limit.
  std::optional<int> wait_end(std::chrono::seconds limit) {
    int status = 0;
    bool done = wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!done) return std::nullopt;
    ended_ = true;
    return status;
  }

 private:
  fs::path record_;
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string token_;
  std::thread drain_;
  bool ended_ = false;
};

}  // namespace shell_test

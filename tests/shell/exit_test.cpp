// The real program (--serve) with agents running and one still starting, ended each way it can
// end: nothing it started may outlive it, and no port of it or of its agents stays open.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <regex>
#include <sstream>
#include <thread>

#include "test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
using json = nlohmann::json;
using namespace test_support;

std::vector<json> record_lines(const fs::path& file, const std::string& kind) {
  std::vector<json> out;
  std::istringstream in(read_file(file));
  std::string line;
  while (std::getline(in, line)) {
    auto j = json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("kind", "") == kind) out.push_back(j);
  }
  return out;
}

// The program started with --serve in a private home, the fake agent as its CLI.
class Program {
 public:
  explicit Program(const TempDir& dir) : record_(dir / "record.jsonl") {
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
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
    http::request<http::string_body> req(http::verb::post, "/__invoke/" + command, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    req.set(http::field::authorization, "Bearer " + token_);
    req.set(http::field::content_type, "application/json");
    req.body() = args.dump();
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return json::parse(res.body());
  }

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

// Whether every socket the process holds is close-on-exec (from /proc/<pid>/fdinfo).
std::vector<std::string> sockets_without_cloexec(pid_t pid) {
  std::vector<std::string> bad;
  for (int fd : open_fds(pid)) {
    std::error_code ec;
    auto link = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "fd" / std::to_string(fd), ec);
    if (ec || link.string().rfind("socket:", 0) != 0) continue;
    std::istringstream info(read_file(fs::path("/proc") / std::to_string(pid) / "fdinfo" / std::to_string(fd)));
    std::string key;
    unsigned long flags = 0;
    while (info >> key) {
      if (key == "flags:") {
        info >> std::oct >> flags;
        break;
      }
    }
    if (!(flags & 02000000)) bad.push_back(std::to_string(fd) + " " + link.string());
  }
  return bad;
}

struct Ending {
  const char* name;
  int signal;
  bool orderly;  // the program runs its exit (the agents get SIGTERM first)
};

class ProgramExit : public ::testing::TestWithParam<Ending> {};

TEST_P(ProgramExit, LeavesNoAgentAndNoPortBehind) {
  const Ending ending = GetParam();
  DefaultPortRangeLock port_range;  // the program's agents take ports from the default range
  TempDir dir;
  Program program(dir);
  ASSERT_GT(program.pid(), 0);
  ASSERT_GT(program.port(), 0) << "the program did not name its address";

  // An agent started by the engine, one by the sign-in check, and one still starting.
  fs::path ws = dir / "ws";
  fs::create_directories(ws);
  auto started = program.invoke("engine_workspace_start",
                                {{"request", {{"workspaceId", "ws-exit"}, {"workspacePath", ws.string()}}}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  auto signed_in = program.invoke("auth_is_authorized", json::object());
  ASSERT_EQ(signed_in["ok"], true) << signed_in.dump();
  fs::path slow = dir / "slow";
  write_file(slow / ".fake-agent", "ready_delay=600000");
  std::thread starting([&] {
    try {
      (void)program.invoke("engine_workspace_start",
                           {{"request", {{"workspaceId", "ws-slow"}, {"workspacePath", slow.string()}}}});
    } catch (const std::exception&) {
      // The program ended before it answered: expected.
    }
  });
  ASSERT_TRUE(wait_until([&] { return record_lines(program.record(), "listening").size() >= 3; },
                         std::chrono::seconds(60)));
  std::vector<int> agents, ports;
  for (const auto& s : record_lines(program.record(), "start")) agents.push_back(s["pid"].get<int>());
  for (const auto& l : record_lines(program.record(), "listening")) ports.push_back(l["port"].get<int>());
  ASSERT_EQ(agents.size(), 3u);
  for (int pid : agents) EXPECT_FALSE(process_gone(pid)) << pid;

  // Nothing the program holds would leak into a program it starts.
  EXPECT_EQ(sockets_without_cloexec(program.pid()), std::vector<std::string>{});

  ASSERT_EQ(::kill(program.pid(), ending.signal), 0);
  auto status = program.wait_end(std::chrono::seconds(30));
  starting.join();
  ASSERT_TRUE(status) << "the program did not end";
  if (ending.orderly) {
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  }
  for (int pid : agents) {
    EXPECT_TRUE(wait_until([&] { return process_gone(pid); })) << "agent " << pid << " outlived the program";
  }
  for (int port : ports) {
    EXPECT_TRUE(wait_until([&] { return !port_listening(port); })) << "agent port " << port;
  }
  EXPECT_TRUE(wait_until([&] { return !port_listening(program.port()); })) << "page port";
  if (ending.orderly) {
    // Stopped in order: every agent ended on SIGTERM (its exit is recorded as 143).
    int terminated = 0;
    for (const auto& e : record_lines(program.record(), "exit")) terminated += e.value("code", 0) == 143;
    EXPECT_EQ(terminated, 3);
  }
  for (int pid : agents) {
    if (!process_gone(pid)) ::kill(pid, SIGKILL);
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, ProgramExit,
                         ::testing::Values(Ending{"SIGTERM", SIGTERM, true}, Ending{"SIGINT", SIGINT, true},
                                           Ending{"SIGKILL", SIGKILL, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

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

#include "served_program.h"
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

using shell_test::Program;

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
  // The agents that listen: one that lost its port to another program sharing the range has
  // ended already, and the program started another on the next port.
  std::vector<int> agents, ports;
  for (const auto& l : record_lines(program.record(), "listening")) {
    agents.push_back(l["pid"].get<int>());
    ports.push_back(l["port"].get<int>());
  }
  ASSERT_EQ(agents.size(), 3u);
  for (int pid : agents) EXPECT_FALSE(process_gone(pid)) << pid;

  // Nothing the program holds would leak into a program it starts.
  EXPECT_EQ(sockets_without_cloexec(program.pid()), std::vector<std::string>{});
  // The listening sockets themselves: once they are closed, another program (another test on
  // the machine) may listen on the same port, which is no leak of ours.
  std::vector<std::pair<int, std::vector<unsigned long>>> listeners;
  for (int port : ports) listeners.emplace_back(port, listening_sockets(port));
  listeners.emplace_back(program.port(), listening_sockets(program.port()));
  for (const auto& [port, inodes] : listeners) EXPECT_FALSE(inodes.empty()) << "no listener seen on " << port;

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
  for (const auto& [port, inodes] : listeners) {
    EXPECT_TRUE(wait_until([&] { return !any_still_listening(port, inodes); })) << "port " << port << " still open";
  }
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

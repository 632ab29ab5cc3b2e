// The tests' launcher of the stand-in agent: an agent it started ends when the test program
// that started it is killed, so an aborted test cannot hold the run's output open.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_agent.h"
#include "test_support.h"

extern char** environ;

namespace {

// The body of the helper program FakeAgentLauncher.AnAgentEndsWhenItsTestProgramIsKilled starts:
// this test program again, with SORVANTI_FAKE_AGENT_HOLDER naming the file to write the agent's
// pid to. It never ends by itself.
TEST(FakeAgentHelper, HoldsAnAgentUntilKilled) {
  const char* out = std::getenv("SORVANTI_FAKE_AGENT_HOLDER");
  if (!out) GTEST_SKIP() << "only run as the helper of FakeAgentLauncher.AnAgentEndsWhenItsTestProgramIsKilled";
  test_support::FakeAgent agent;
  test_support::write_file(std::string(out) + ".tmp", std::to_string(agent.pid()));
  std::filesystem::rename(std::string(out) + ".tmp", out);
  for (;;) ::pause();
}

TEST(FakeAgentLauncher, AnAgentEndsWhenItsTestProgramIsKilled) {
  test_support::TempDir dir;
  auto pid_file = dir / "agent.pid";
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=FakeAgentHelper.HoldsAnAgentUntilKilled";
  std::vector<char*> argv{self.data(), filter.data(), nullptr};
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  env_s.push_back("SORVANTI_FAKE_AGENT_HOLDER=" + pid_file.string());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t holder = -1;
  ASSERT_EQ(::posix_spawn(&holder, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  bool started = test_support::wait_until([&] { return std::filesystem::exists(pid_file); }, std::chrono::seconds(60));
  if (!started) ::kill(holder, SIGKILL);
  ASSERT_TRUE(started);
  const int agent = std::stoi(test_support::read_file(pid_file));
  EXPECT_FALSE(test_support::process_gone(agent));
  ::kill(holder, SIGKILL);
  int status = 0;
  ::waitpid(holder, &status, 0);
  EXPECT_TRUE(test_support::wait_until([&] { return test_support::process_gone(agent); }, std::chrono::seconds(10)));
  if (!test_support::process_gone(agent)) ::kill(agent, SIGKILL);
}

}  // namespace

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <fstream>

#include "sorvanti/process.h"

namespace asio = boost::asio;
using sv::process::Command;
using sv::process::Event;

namespace {

std::vector<Event> collect(const Command& cmd, std::function<void(sv::process::Child&)> after_start = {}) {
  asio::io_context ioc;
  auto sp = sv::process::spawn(ioc.get_executor(), cmd);
  EXPECT_TRUE(sp.ok()) << (sp.ok() ? "" : sp.error());
  if (!sp) return {};
  if (after_start) after_start(*sp->child);
  std::vector<Event> out;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          boost::system::error_code ec;
          Event ev = co_await sp->events->async_receive(asio::redirect_error(asio::use_awaitable, ec));
          if (ec) { if (ec != asio::experimental::error::channel_closed) ADD_FAILURE() << "receive: " << ec.message(); co_return; }
          out.push_back(ev);
        }
      },
      asio::detached);
  ioc.run_for(std::chrono::seconds(20));
  return out;
}

std::vector<std::string> lines_of(const std::vector<Event>& evs, Event::Kind kind) {
  std::vector<std::string> r;
  for (const auto& e : evs) if (e.kind == kind) r.push_back(e.line);
  return r;
}

Command sh(std::string script) { return Command{"/bin/sh", {"-c", std::move(script)}, {}, {}, {}, false}; }

}  // namespace

TEST(Spawn, LinesInOrderThenTerminatedLast) {
  auto evs = collect(sh("printf 'one\\ntwo\\r\\nthree'; printf 'e1\\ne2\\n' >&2; exit 3"));
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().kind, Event::Kind::Terminated);
  EXPECT_EQ(evs.back().code, 3);
  EXPECT_FALSE(evs.back().signal);
  EXPECT_EQ(lines_of(evs, Event::Kind::Stdout), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(lines_of(evs, Event::Kind::Stderr), (std::vector<std::string>{"e1", "e2"}));
  int terminated = 0;
  for (auto& e : evs) terminated += e.kind == Event::Kind::Terminated;
  EXPECT_EQ(terminated, 1);
}

TEST(Spawn, ArgumentsReachTheProgramLiterallyWithoutAShell) {
  auto evs = collect(Command{"printf", {"%s|%s\\n", "$(echo injected)", "a b;c"}, {}, {}, {}, false});
  EXPECT_EQ(lines_of(evs, Event::Kind::Stdout), (std::vector<std::string>{"$(echo injected)|a b;c"}));
}

TEST(Spawn, KillReportsTheSignal) {
  auto evs = collect(sh("echo started; exec sleep 30"), [](sv::process::Child& c) {
    EXPECT_TRUE(c.running());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(c.kill().ok());
  });
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().kind, Event::Kind::Terminated);
  EXPECT_EQ(evs.back().signal, SIGKILL);
  EXPECT_FALSE(evs.back().code);
}

TEST(Spawn, WorkingFolderAndEnvironment) {
  auto dir = std::filesystem::temp_directory_path();
  Command c = sh("pwd; echo \"[$FOO][$HOME_SET]\"; [ -z \"$DROPME\" ] && echo dropped");
  c.cwd = dir;
  c.env = {{"FOO", "bar"}};
  c.env_remove = {"DROPME"};
  ::setenv("DROPME", "x", 1);
  auto evs = collect(c);
  ::unsetenv("DROPME");
  auto out = lines_of(evs, Event::Kind::Stdout);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(std::filesystem::canonical(out[0]), std::filesystem::canonical(dir));
  EXPECT_EQ(out[1], "[bar][]");
  EXPECT_EQ(out[2], "dropped");

  Command clear = sh("echo \"[$HOME]\"");
  clear.clear_env = true;
  EXPECT_EQ(lines_of(collect(clear), Event::Kind::Stdout), (std::vector<std::string>{"[]"}));
}

TEST(Spawn, StartFailuresAreErrors) {
  asio::io_context ioc;
  auto missing = sv::process::spawn(ioc.get_executor(), Command{"sorvanti-no-such-program-xyz", {}, {}, {}, {}, false});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("sorvanti-no-such-program-xyz"), std::string::npos);
  Command bad_cwd = sh("true");
  bad_cwd.cwd = "/nonexistent/folder/xyz";
  auto r = sv::process::spawn(ioc.get_executor(), bad_cwd);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("/nonexistent/folder/xyz"), std::string::npos);
}

TEST(Spawn, LargeOutputOnBothPipesIsDrained) {
  // Enough on both streams to fill the pipes if either were not read.
  auto evs = collect(sh("i=0; while [ $i -lt 3000 ]; do echo \"out $i ........................................\"; "
                        "echo \"err $i ........................................\" >&2; i=$((i+1)); done"));
  EXPECT_EQ(lines_of(evs, Event::Kind::Stdout).size(), 3000u);
  EXPECT_EQ(lines_of(evs, Event::Kind::Stderr).size(), 3000u);
  EXPECT_EQ(lines_of(evs, Event::Kind::Stdout).back(), "out 2999 ........................................");
  EXPECT_EQ(evs.back().kind, Event::Kind::Terminated);
}

TEST(Spawn, EndIsReportedWhileAGrandchildHoldsThePipe) {
  auto start = std::chrono::steady_clock::now();
  auto evs = collect(sh("echo parent; sleep 30 & exit 0"));
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().kind, Event::Kind::Terminated);
  EXPECT_EQ(evs.back().code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Run, CollectsOutputAndExitCode) {
  auto r = sv::process::run(sh("echo hi; echo oops >&2; exit 7"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->code, 7);
  EXPECT_EQ(r->stdout_text, "hi\n");
  EXPECT_EQ(r->stderr_text, "oops\n");
  EXPECT_FALSE(r->timed_out);
}

TEST(Run, TimeOutKillsTheProgram) {
  auto start = std::chrono::steady_clock::now();
  auto r = sv::process::run(sh("echo before; exec sleep 30"), std::chrono::milliseconds(200));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->code);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->stdout_text, "before\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Which, SkipsEmptyAndRelativeEntries) {
  auto base = std::filesystem::temp_directory_path() / ("which-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(base / "bin");
  std::filesystem::create_directories(base / "other");
  auto make = [](const std::filesystem::path& p, bool exec) {
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), exec ? 0755 : 0644);
  };
  make(base / "bin" / "tool", true);
  make(base / "other" / "tool", false);   // not executable: skipped
  make(base / "other" / "plain", false);
  std::filesystem::create_directories(base / "bin" / "folder");
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(base / "bin");  // so that "" and "." would find "tool"
  struct Case { std::string path_var, name; std::optional<std::filesystem::path> want; };
  std::vector<Case> cases = {
      {(base / "other").string() + ":" + (base / "bin").string(), "tool", base / "bin" / "tool"},
      {":.:bin", "tool", std::nullopt},
      {"", "tool", std::nullopt},
      {(base / "other").string(), "plain", std::nullopt},
      {(base / "bin").string(), "folder", std::nullopt},
      {(base / "bin").string(), "missing", std::nullopt},
      {"", (base / "bin" / "tool").string(), base / "bin" / "tool"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sv::process::which_in(c.name, c.path_var), c.want) << c.path_var << " / " << c.name;
  }
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(sv::process::which("sh").has_value());
  std::filesystem::remove_all(base);
}

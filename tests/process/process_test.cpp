/*
 * Runs real child processes through sv::process and checks how output lines and the end arrive as
 * events, how a command's folder and environment are applied, how names are looked up on a path,
 * and which children end with the program. One-shot tests go through collect, which drives an
 * io_context on the calling thread until the event channel closes. Tests that act while a child is
 * alive use Runner, which drives it on a second thread, and drain the channel with wait_end.
 * stop_children changes state shared by the whole test program, so spawning must be allowed again
 * before later tests.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "sorvanti/process.h"
#include "test_support.h"

extern char** environ;

namespace asio = boost::asio;
using sv::process::Command;
using sv::process::Event;

namespace {

// Returns the events in arrival order, or an empty list when the start fails, which is why callers
// check for empty before using back(). after_start runs before the io_context does, so the
// collecting coroutine has received nothing yet at that point.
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
          // A closed channel is the normal end of the stream; another error fails the test, but
          // the events gathered so far are still returned.
          if (ec) { if (ec != asio::experimental::error::channel_closed) ADD_FAILURE() << "receive: " << ec.message(); co_return; }
          out.push_back(ev);
        }
      },
      asio::detached);
  // Returns as soon as the coroutine and other work are done, or after 20 seconds. On that limit
  // the list is simply cut short, so tests notice it by the missing Terminated event at the back.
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
  // Covers three line endings: "one" ends in a newline, "two" in CR LF whose CR must not reach the
  // line, and "three" has no newline and is still delivered when the stream ends. The two streams
  // are compared separately because their relative order is not fixed.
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
  // A shell would run the $(...) and split at the semicolon; the expected line shows both
  // arguments arriving unchanged. The doubled backslash leaves the newline escape for the printf
  // program to interpret.
  auto evs = collect(Command{"printf", {"%s|%s\\n", "$(echo injected)", "a b;c"}, {}, {}, {}, false});
  EXPECT_EQ(lines_of(evs, Event::Kind::Stdout), (std::vector<std::string>{"$(echo injected)|a b;c"}));
}

TEST(Spawn, KillReportsTheSignal) {
  // With exec the sleep takes over the shell's pid, so the kill hits the sleep itself. Otherwise
  // the shell would die and leave a sleep holding the output pipe.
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
  // DROPME is set in this program around the call, so its absence in the child can only come from
  // env_remove and not from it never having existed.
  c.env_remove = {"DROPME"};
  ::setenv("DROPME", "x", 1);
  auto evs = collect(c);
  ::unsetenv("DROPME");
  auto out = lines_of(evs, Event::Kind::Stdout);
  ASSERT_EQ(out.size(), 3u);
  // Both sides are made canonical because the temporary folder may be reached through a symbolic
  // link, which pwd may print differently.
  EXPECT_EQ(std::filesystem::canonical(out[0]), std::filesystem::canonical(dir));
  EXPECT_EQ(out[1], "[bar][]");
  EXPECT_EQ(out[2], "dropped");

  Command clear = sh("echo \"[$HOME]\"");
  clear.clear_env = true;
  EXPECT_EQ(lines_of(collect(clear), Event::Kind::Stdout), (std::vector<std::string>{"[]"}));
}

TEST(Spawn, StartFailuresAreErrors) {
  asio::io_context ioc;
  // The io_context is never run in this test, so both failures must come back from spawn itself
  // and not as later events.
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
  // Each stream carries 3000 lines of about 50 bytes, roughly 150 KB, which is more than the 64
  // KiB a Linux pipe holds by default. A reader that finished one stream before starting the other
  // would leave the child blocked in a write.
  EXPECT_EQ(lines_of(evs, Event::Kind::Stdout).size(), 3000u);
  EXPECT_EQ(lines_of(evs, Event::Kind::Stderr).size(), 3000u);
  EXPECT_EQ(lines_of(evs, Event::Kind::Stdout).back(), "out 2999 ........................................");
  EXPECT_EQ(evs.back().kind, Event::Kind::Terminated);
}

TEST(Spawn, EndIsReportedWhileAGrandchildHoldsThePipe) {
  auto start = std::chrono::steady_clock::now();
  // The background sleep inherits the write ends of the pipes, so end of file would come only
  // after 30 seconds. The end must therefore follow from the shell's own exit; the 10 second bound
  // lies below both the sleep and collect's 20 second limit.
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
  // Output written before the time-out must be kept, and a killed program has a signal but no exit
  // code.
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
  // The current folder belongs to the whole process, so it is saved here and restored before the
  // tree is removed. The loop uses EXPECT, not ASSERT, so a failing case still reaches that
  // restore.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(base / "bin");  // so that "" and "." would find "tool"
  struct Case { std::string path_var, name; std::optional<std::filesystem::path> want; };
  // In the first case the search passes the non-executable "tool" in other and goes on to bin. For
  // ":.:bin" the empty entry and "." both denote the current folder, which does hold "tool", yet
  // nothing may be found. A folder does not count as a program although it has execute bits, and a
  // name given as an absolute path is found even with an empty path.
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

// ---- children die with the program and inherit nothing ----

namespace {

// Runs an io_context on a thread of its own for the life of the object.
struct Runner {
  // Members are initialised in this order, so the thread must stay last: it uses ioc at once, and
  // without the work guard run() would return before anything was spawned.
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread{[this] { ioc.run(); }};
  ~Runner() {
    // stop() ends run() even when handlers are still pending. The join must come before the
    // members are destroyed, since destroying a joinable std::thread terminates the program.
    work.reset();
    ioc.stop();
    thread.join();
  }
};

// Takes every event of a child until its end; answers the Terminated event.
std::optional<Event> wait_end(const std::shared_ptr<sv::process::EventChannel>& events) {
  std::optional<Event> end;
  for (;;) {
    // Blocks the calling thread until the handler, running on the Runner's thread, fills the
    // promise. Calling this from that thread would therefore wait forever. A promise can be set
    // only once, so each receive gets a new one.
    std::promise<std::optional<Event>> got;
    events->async_receive([&](boost::system::error_code ec, Event ev) {
      got.set_value(ec ? std::nullopt : std::optional<Event>(std::move(ev)));
    });
    auto ev = got.get_future().get();
    // An error such as the closed channel ends the loop, so the result is empty if no Terminated
    // event came before it.
    if (!ev) return end;
    if (ev->kind == Event::Kind::Terminated) end = ev;
  }
}

}  // namespace

TEST(Spawn, ChildGetsOnlyStandardDescriptors) {
  // Descriptors a careless program might hold open without close-on-exec.
  int plain_file = ::open("/dev/null", O_RDONLY);
  int plain_socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(plain_file, 0);
  ASSERT_GE(plain_socket, 0);
  // The child reports its own descriptors once it runs its script, so the dynamic loader (which
  // holds a descriptor for a moment while a program starts) is done: the shell lists /proc/<its
  // pid>/fd through `ls`, a process of its own, and holds nothing else while it waits for it.
  auto evs = collect(sh("ls /proc/$$/fd"));
  ::close(plain_file);
  ::close(plain_socket);
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().kind, Event::Kind::Terminated);
  EXPECT_EQ(evs.back().code, 0) << "ls failed";
  // An inherited plain_file or plain_socket would show up as a further number in this listing.
  EXPECT_EQ(lines_of(evs, Event::Kind::Stdout), (std::vector<std::string>{"0", "1", "2"}));
}

TEST(Spawn, ChildOutlivesTheThreadThatStartedIt) {
  Runner r;
  std::optional<sv::process::Spawned> sp;
  // On Linux a parent-death signal fires when the thread that created the child ends, not when the
  // whole process does. Starting the child from a thread that ends at once shows whether its life
  // is tied to that thread.
  std::thread([&] {
    auto s = sv::process::spawn(r.ioc.get_executor(), sh("exec sleep 30"));
    if (s) sp = std::move(s).value();
  }).join();
  ASSERT_TRUE(sp);
  // A starting thread that has ended does not take the child with it.
  EXPECT_FALSE(test_support::wait_until([&] { return test_support::process_gone(sp->child->pid()); },
                                        std::chrono::milliseconds(300)));
  EXPECT_TRUE(sp->child->running());
  (void)sp->child->kill();
  wait_end(sp->events);
}

TEST(Spawn, StopChildrenTerminatesThenKillsAndRefusesNewStarts) {
  Runner r;
  auto polite = sv::process::spawn(r.ioc.get_executor(), sh("exec sleep 30"));
  // Ignores SIGTERM, so only the kill after the grace ends it. It says when the trap is set.
  auto stubborn = sv::process::spawn(r.ioc.get_executor(), sh("trap '' TERM; echo armed; while :; do sleep 1; done"));
  Command keep_cmd = sh("exec sleep 30");
  keep_cmd.dies_with_program = false;
  auto kept = sv::process::spawn(r.ioc.get_executor(), keep_cmd);
  ASSERT_TRUE(polite.ok() && stubborn.ok() && kept.ok());
  {
    // Takes the "armed" line as the first event. Without this wait SIGTERM could arrive before the
    // trap is set, and the stubborn child would end with SIGTERM instead of SIGKILL.
    std::promise<void> armed;
    stubborn->events->async_receive([&](boost::system::error_code, Event) { armed.set_value(); });
    armed.get_future().wait();
  }
  auto running = sv::process::running_children();
  EXPECT_NE(std::find(running.begin(), running.end(), polite->child->pid()), running.end());
  EXPECT_EQ(std::find(running.begin(), running.end(), kept->child->pid()), running.end());

  // Two children are counted, polite and stubborn; kept is left out because dies_with_program is
  // false, and it is still running afterwards.
  EXPECT_EQ(sv::process::stop_children(std::chrono::milliseconds(300)), 2u);
  EXPECT_FALSE(polite->child->running());
  EXPECT_FALSE(stubborn->child->running());
  EXPECT_TRUE(kept->child->running());
  auto polite_end = wait_end(polite->events);
  auto stubborn_end = wait_end(stubborn->events);
  ASSERT_TRUE(polite_end && stubborn_end);
  EXPECT_EQ(polite_end->signal, SIGTERM);
  EXPECT_EQ(stubborn_end->signal, SIGKILL);

  // While the program ends, nothing new starts; a program handed to the user still may.
  auto late = sv::process::spawn(r.ioc.get_executor(), sh("exec sleep 30"));
  ASSERT_FALSE(late.ok());
  EXPECT_NE(late.error().find("the program is ending"), std::string::npos);
  // The refusal lasts beyond stop_children, so without this call later tests in the same program
  // could not start children.
  sv::process::allow_spawning();
  auto again = sv::process::spawn(r.ioc.get_executor(), sh("exit 0"));
  ASSERT_TRUE(again.ok()) << again.error();
  wait_end(again->events);
  (void)kept->child->kill();
  wait_end(kept->events);
}

// The body of the helper program Spawn.ChildDiesWhenTheProgramIsKilled starts: this test
// program again, with SORVANTI_SPAWN_HELPER naming the file to write the child's pid to.
TEST(SpawnHelper, HoldsAChildUntilKilled) {
  // In an ordinary run the variable is unset and the test skips itself; otherwise it would block
  // forever in the loop below.
  const char* out = std::getenv("SORVANTI_SPAWN_HELPER");
  if (!out) GTEST_SKIP() << "only run as the helper of Spawn.ChildDiesWhenTheProgramIsKilled";
  Runner r;
  auto sp = sv::process::spawn(r.ioc.get_executor(), sh("exec sleep 60"));
  ASSERT_TRUE(sp.ok());
  test_support::write_file(std::string(out) + ".tmp", std::to_string(sp->child->pid()));
  // The rename within one folder is atomic, so the waiting test sees either no file or the
  // complete pid, never a half-written number.
  std::filesystem::rename(std::string(out) + ".tmp", out);
  for (;;) ::pause();
}

TEST(Spawn, ChildDiesWhenTheProgramIsKilled) {
  test_support::TempDir dir;
  auto pid_file = dir / "child.pid";
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=SpawnHelper.HoldsAChildUntilKilled";
  std::string env_helper = "SORVANTI_SPAWN_HELPER=" + pid_file.string();
  std::vector<char*> argv{self.data(), filter.data(), nullptr};
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  env_s.push_back(env_helper);
  // The pointers are taken only after env_s is complete, because adding another string could move
  // the earlier ones and leave the pointers dangling.
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t helper = -1;
  ASSERT_EQ(::posix_spawn(&helper, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  ASSERT_TRUE(test_support::wait_until([&] { return std::filesystem::exists(pid_file); }, std::chrono::seconds(60)));
  int child = std::stoi(test_support::read_file(pid_file));
  EXPECT_FALSE(test_support::process_gone(child));
  ::kill(helper, SIGKILL);
  int status = 0;
  ::waitpid(helper, &status, 0);
  // The child belongs to the killed helper and not to this program, so waitpid cannot be used on
  // it and its end is polled for instead.
  EXPECT_TRUE(test_support::wait_until([&] { return test_support::process_gone(child); }, std::chrono::seconds(10)));
  // Cleans up after a failed expectation, so that the sleep does not outlive the test.
  if (!test_support::process_gone(child)) ::kill(child, SIGKILL);
}

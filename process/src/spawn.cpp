// Child processes with piped, drained output delivered as line events. Children are forked
// on one long-lived thread, get only descriptors 0-2, and (unless told otherwise) die with the
// program: ended in order by stop_children, killed by the kernel when the program dies.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "sorvanti/process.h"
#include "sorvanti/sys_error.h"
#include "sorvanti/utf8.h"

extern char** environ;

namespace sv::process {
namespace asio = boost::asio;
namespace {

constexpr std::size_t kChannelCapacity = 256;
// After the child has ended, how long its pipes may stay open (held by a grandchild) before
// they are closed and the end is reported anyway.
constexpr auto kPipeGrace = std::chrono::seconds(1);
constexpr auto kPollGap = std::chrono::milliseconds(20);

class ChildImpl final : public Child {
 public:
  ChildImpl(pid_t pid, bool dies_with_program) : pid_(pid), dies_with_program_(dies_with_program) {}
  pid_t pid() const override { return pid_; }
  bool dies_with_program() const { return dies_with_program_; }
  sv::Status kill() override { return signal(SIGKILL); }
  sv::Status terminate() override { return signal(SIGTERM); }
  bool running() const override {
    std::lock_guard lock(mu_);
    return !reaped_;
  }
  // Reaps the child if it has ended and keeps its wait status (-1 when it was reaped
  // elsewhere and the status is lost). The pid stays ours (and so safe to signal) until this
  // succeeds, which happens under the same lock as the signals.
  void reap() {
    std::lock_guard lock(mu_);
    if (reaped_) return;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = status;
    } else if (r < 0 && errno == ECHILD) {
      reaped_ = true;
      status_ = -1;
    }
  }
  // The wait status once reaped.
  std::optional<int> status() const {
    std::lock_guard lock(mu_);
    if (!reaped_) return std::nullopt;
    return status_;
  }

 private:
  sv::Status signal(int sig) {
    std::lock_guard lock(mu_);
    if (reaped_) return {};
    if (::kill(pid_, sig) != 0 && errno != ESRCH) {
      return sv::err(fmt::format("failed to signal process {}: {}", pid_, sys_error(errno)));
    }
    return {};
  }

  pid_t pid_;
  bool dies_with_program_;
  mutable std::mutex mu_;
  bool reaped_ = false;
  int status_ = 0;
};

// Every child spawned and not yet reaped, for the end of the program.
struct ChildTable {
  std::mutex mu;
  std::map<pid_t, std::weak_ptr<ChildImpl>> children;
  bool closed = false;

  static ChildTable& get() {
    static ChildTable* table = new ChildTable();  // outlives every static destructor
    return *table;
  }
  void remove(const ChildImpl* c) {
    std::lock_guard lock(mu);
    auto it = children.find(c->pid());
    if (it == children.end()) return;
    auto held = it->second.lock();
    if (!held || held.get() == c) children.erase(it);
  }
  std::vector<std::shared_ptr<ChildImpl>> live() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<ChildImpl>> out;
    for (auto& [pid, weak] : children) {
      if (auto c = weak.lock(); c && c->dies_with_program() && c->running()) out.push_back(c);
    }
    return out;
  }
};

struct Supervisor : std::enable_shared_from_this<Supervisor> {
  Supervisor(asio::any_io_executor ex, std::shared_ptr<ChildImpl> c, std::shared_ptr<EventChannel> ch,
             int out_fd, int err_fd, int pid_fd)
      : strand(asio::make_strand(ex)),
        child(std::move(c)),
        events(std::move(ch)),
        out(strand, out_fd),
        err(strand, err_fd),
        timer(strand) {
    if (pid_fd >= 0) pidfd.emplace(strand, pid_fd);
  }

  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<ChildImpl> child;
  std::shared_ptr<EventChannel> events;
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor err;
  std::optional<asio::posix::stream_descriptor> pidfd;
  asio::steady_timer timer;
  int readers_left = 2;
  bool receiver_gone = false;
  // Counts reads and deliveries: output still moving is not a pipe held open by a grandchild.
  std::uint64_t activity = 0;

  // Takes the event by reference: the caller keeps it alive across the await. (Passing it by
  // value into the coroutine miscompiles with GCC 12.)
  asio::awaitable<void> send(Event& ev) {
    if (receiver_gone) co_return;
    boost::system::error_code ec;
    co_await events->async_send(boost::system::error_code{}, std::move(ev),
                                asio::redirect_error(asio::use_awaitable, ec));
    ++activity;
    if (ec) receiver_gone = true;  // the receiver closed the channel: keep draining, drop lines
  }

  asio::awaitable<void> pump(asio::posix::stream_descriptor& fd, Event::Kind kind) {
    std::string pending;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto got = co_await fd.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      const boost::system::error_code ec = std::get<0>(got);
      const std::size_t n = std::get<1>(got);
      ++activity;
      if (n > 0) {
        pending.append(buf.data(), n);
        std::size_t start = 0;
        for (;;) {
          std::size_t nl = pending.find('\n', start);
          if (nl == std::string::npos) break;
          std::size_t end = nl;
          if (end > start && pending[end - 1] == '\r') --end;
          Event ev{kind, pending.substr(start, end - start), {}, {}};
          co_await send(ev);
          start = nl + 1;
        }
        pending.erase(0, start);
      }
      if (ec) {
        if (ec != asio::error::eof && ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor) {
          Event ev{Event::Kind::Error, fmt::format("failed to read the output: {}", ec.message()), {}, {}};
          co_await send(ev);
        }
        break;
      }
    }
    if (!pending.empty()) {
      if (pending.back() == '\r') pending.pop_back();
      Event ev{kind, std::move(pending), {}, {}};
      co_await send(ev);
    }
    if (--readers_left == 0) timer.cancel();
  }

  asio::awaitable<int> wait_exit() {
    for (;;) {
      child->reap();
      if (auto st = child->status()) {
        ChildTable::get().remove(child.get());
        co_return *st;
      }
      if (pidfd) {
        auto waited = co_await pidfd->async_wait(asio::posix::descriptor_base::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
        if (std::get<0>(waited)) pidfd.reset();  // fall back to polling
      } else {
        timer.expires_after(kPollGap);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
  }

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    asio::co_spawn(strand, pump(out, Event::Kind::Stdout), [self](std::exception_ptr) {});
    asio::co_spawn(strand, pump(err, Event::Kind::Stderr), [self](std::exception_ptr) {});
    int status = co_await wait_exit();
    if (pidfd) pidfd->close();
    // The pipes end when the output is drained. Only pipes that stay silent for the grace time
    // (held open by a grandchild) are closed; output still being read or delivered to a slow
    // receiver is not cut off.
    while (readers_left > 0) {
      const std::uint64_t seen = activity;
      timer.expires_after(kPipeGrace);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (readers_left > 0 && activity == seen) {
        boost::system::error_code ignored;
        out.close(ignored);
        err.close(ignored);
        timer.expires_at(asio::steady_timer::time_point::max());
        while (readers_left > 0) co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    Event end{Event::Kind::Terminated, {}, {}, {}};
    if (status >= 0 && WIFEXITED(status)) end.code = WEXITSTATUS(status);
    if (status >= 0 && WIFSIGNALED(status)) end.signal = WTERMSIG(status);
    co_await send(end);
    // Closing drops what is still buffered, so wait until the receiver has taken everything
    // (or has let go of the channel).
    while (!receiver_gone && events->ready() && events.use_count() > 1) {
      timer.expires_after(kPollGap);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    events->close();
  }
};

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { int f = fd; fd = -1; return f; }
};

std::vector<std::string> build_env(const Command& cmd) {
  std::map<std::string, std::string> vars;
  if (!cmd.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  }
  for (const auto& k : cmd.env_remove) vars.erase(k);
  for (const auto& [k, v] : cmd.env) vars[k] = v;
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

sv::Result<std::string> resolve_program(const Command& cmd) {
  if (cmd.program.empty()) return sv::err("no program given");
  if (cmd.program.find('/') != std::string::npos) {
    std::filesystem::path p(cmd.program);
    std::error_code ec;
    if (p.is_relative()) p = std::filesystem::absolute(p, ec);
    return p.string();
  }
  std::string path_var;
  if (auto it = cmd.env.find("PATH"); it != cmd.env.end()) {
    path_var = it->second;
  } else if (const char* p = std::getenv("PATH")) {
    path_var = p;
  }
  auto found = which_in(cmd.program, path_var);
  if (!found) return sv::err(fmt::format("{}: program not found", cmd.program));
  return found->string();
}

}  // namespace

namespace {

// Children are forked on one thread that lives as long as the program: the kernel's
// parent-death signal follows the thread that forked, not the process, so a child forked on a
// pool thread that ends would be killed with it. The thread keeps every signal blocked, so no
// handler of the program can run in a child between fork and exec.
class Forker {
 public:
  static Forker& get() {
    static Forker* forker = new Forker();  // never destroyed: its thread runs until the end
    return *forker;
  }

  // Runs `job` on the forking thread and waits for it.
  void run(const std::function<void()>& job) {
    Job j{&job};
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(&j);
    }
    cv_.notify_all();
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [&] { return j.done; });
  }

 private:
  struct Job {
    const std::function<void()>* fn;
    bool done = false;
  };

  Forker() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      Job* j = nullptr;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        j = jobs_.front();
        jobs_.pop_front();
      }
      (*j->fn)();
      {
        std::lock_guard lock(mu_);
        j->done = true;
      }
      done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<Job*> jobs_;
};

// What a child that could not start tells its parent through the error pipe.
struct ChildFailure {
  int stage;  // kStageChdir or kStageExec, or kStageSetup
  int error;
};
constexpr int kStageSetup = 0;
constexpr int kStageChdir = 1;
constexpr int kStageExec = 2;

// Puts `fd` on `target` without close-on-exec (async-signal-safe).
int place_fd(int fd, int target) {
  if (fd == target) return ::fcntl(target, F_SETFD, 0);
  return ::dup2(fd, target) < 0 ? -1 : 0;
}

// Closes every descriptor from `low` up, except `keep` (async-signal-safe).
void close_from(int low, int keep) {
  auto close_range = [](unsigned first, unsigned last) {
    return static_cast<int>(::syscall(SYS_close_range, first, last, 0));
  };
  bool ok = true;
  if (keep > low) ok = close_range(static_cast<unsigned>(low), static_cast<unsigned>(keep - 1)) == 0;
  if (ok) ok = close_range(static_cast<unsigned>(std::max(low, keep + 1)), ~0U) == 0;
  if (ok) return;
  struct rlimit rl {};
  long max = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                 ? static_cast<long>(rl.rlim_cur) : 65536;
  for (long fd = low; fd < max; ++fd) {
    if (fd != keep) ::close(static_cast<int>(fd));
  }
}

[[noreturn]] void child_fail(int report_fd, int stage, int error) {
  ChildFailure f{stage, error};
  (void)!::write(report_fd, &f, sizeof f);
  ::_exit(127);
}

// The child side of the fork: only async-signal-safe calls from here to exec.
[[noreturn]] void run_child(pid_t parent, bool dies_with_program, int out_w, int err_w, int report_fd,
                            const char* cwd, const char* program, char* const* argv, char* const* envp) {
  if (dies_with_program) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd, kStageSetup, errno);
    // The program may have died between fork and prctl: then nothing would kill this child.
    if (::getppid() != parent) ::_exit(127);
  }
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) child_fail(report_fd, kStageSetup, errno);
  if (place_fd(null_fd, 0) != 0 || place_fd(out_w, 1) != 0 || place_fd(err_w, 2) != 0) {
    child_fail(report_fd, kStageSetup, errno);
  }
  close_from(3, report_fd);
  if (cwd && ::chdir(cwd) != 0) child_fail(report_fd, kStageChdir, errno);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(program, argv, envp);
  child_fail(report_fd, kStageExec, errno);
}

// Moves a descriptor above 2, so that placing the child's 0-2 cannot overwrite it.
int above_stdio(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

}  // namespace

sv::Result<Spawned> spawn(asio::any_io_executor ex, const Command& cmd) {
  auto program = resolve_program(cmd);
  if (!program) return sv::err(std::move(program).error());

  int out_pipe[2], err_pipe[2], report_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return sv::err(fmt::format("failed to create a pipe: {}", sys_error(errno)));
  Fd out_r{above_stdio(out_pipe[0])}, out_w{above_stdio(out_pipe[1])};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return sv::err(fmt::format("failed to create a pipe: {}", sys_error(errno)));
  Fd err_r{above_stdio(err_pipe[0])}, err_w{above_stdio(err_pipe[1])};
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return sv::err(fmt::format("failed to create a pipe: {}", sys_error(errno)));
  Fd report_r{above_stdio(report_pipe[0])}, report_w{above_stdio(report_pipe[1])};
  if (out_r.fd < 0 || out_w.fd < 0 || err_r.fd < 0 || err_w.fd < 0 || report_r.fd < 0 || report_w.fd < 0) {
    return sv::err(fmt::format("failed to create a pipe: {}", sys_error(errno)));
  }

  // Everything the child needs is built before the fork: it may not allocate.
  std::vector<std::string> argv_s;
  argv_s.push_back(cmd.program);
  argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = build_env(cmd);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cwd = cmd.cwd ? cmd.cwd->string() : std::string();
  const char* cwd_c = cmd.cwd ? cwd.c_str() : nullptr;
  const bool dies = cmd.dies_with_program;

  pid_t pid = -1;
  int fork_errno = 0;
  bool refused = false;
  std::shared_ptr<ChildImpl> child;
  std::function<void()> job = [&] {
    // Under the table's lock: stop_children either sees this child or refuses the start.
    auto& table = ChildTable::get();
    std::lock_guard lock(table.mu);
    if (table.closed && dies) {
      refused = true;
      return;
    }
    pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) {
      run_child(parent, dies, out_w.fd, err_w.fd, report_w.fd, cwd_c, program->c_str(), argv.data(),
                envp.data());
    }
    if (pid < 0) {
      fork_errno = errno;
      return;
    }
    child = std::make_shared<ChildImpl>(pid, dies);
    table.children[pid] = child;
  };
  Forker::get().run(job);
  if (refused) return sv::err(fmt::format("failed to start {}: the program is ending", cmd.program));
  if (pid < 0) return sv::err(fmt::format("failed to start {}: {}", cmd.program, sys_error(fork_errno)));
  out_w.reset();
  err_w.reset();
  report_w.reset();

  // The report pipe closes on exec (nothing to read) or carries why the child did not start.
  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(report_r.fd, &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child->reap();  // marks it ended (ECHILD): the pid is no longer ours to signal
    ChildTable::get().remove(child.get());
    if (failure.stage == kStageChdir && failure.error == ENOENT) {
      return sv::err(fmt::format("failed to start {}: working folder {} does not exist", cmd.program, cwd));
    }
    return sv::err(fmt::format("failed to start {}: {}", cmd.program, sys_error(failure.error)));
  }

  int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pid_fd >= 0) ::fcntl(pid_fd, F_SETFD, FD_CLOEXEC);

  auto channel = std::make_shared<EventChannel>(ex, kChannelCapacity);
  auto sup = std::make_shared<Supervisor>(ex, child, channel, out_r.release(), err_r.release(), pid_fd);
  asio::co_spawn(sup->strand, sup->run(), [sup](std::exception_ptr) {});
  return Spawned{child, channel};
}

std::size_t stop_children(std::chrono::milliseconds grace) {
  auto& table = ChildTable::get();
  {
    std::lock_guard lock(table.mu);
    table.closed = true;
  }
  auto children = table.live();
  if (children.empty()) return 0;
  auto all_ended = [&] {
    bool ended = true;
    for (auto& c : children) {
      c->reap();
      if (c->running()) ended = false;
    }
    return ended;
  };
  auto wait_for_end = [&](std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!all_ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(kPollGap / 2);
  };
  for (auto& c : children) (void)c->terminate();
  wait_for_end(grace);
  for (auto& c : children) {
    if (c->running()) (void)c->kill();
  }
  wait_for_end(std::chrono::seconds(2));
  for (auto& c : children) {
    if (!c->running()) table.remove(c.get());
  }
  return children.size();
}

void allow_spawning() {
  auto& table = ChildTable::get();
  std::lock_guard lock(table.mu);
  table.closed = false;
}

std::vector<pid_t> running_children() {
  std::vector<pid_t> out;
  for (auto& c : ChildTable::get().live()) out.push_back(c->pid());
  return out;
}

sv::CommandOutputResult command_output(const Output& out) {
  sv::CommandOutputResult r;
  // A program ended by a signal has no exit code; it reports 128 + the signal, as shells do.
  r.status = out.code ? *out.code : 128 + out.signal.value_or(0);
  r.ok = out.code && *out.code == 0;
  r.stdout_text = sv::utf8::lossy(out.stdout_text);
  r.stderr_text = sv::utf8::lossy(out.stderr_text);
  return r;
}

sv::Result<Output> run(const Command& cmd, std::optional<std::chrono::milliseconds> timeout) {
  asio::io_context ioc;
  auto sp = SV_TRY(spawn(ioc.get_executor(), cmd));
  Output out;
  auto child = sp.child;
  auto events = sp.events;
  asio::steady_timer timer(ioc);
  if (timeout) {
    timer.expires_after(*timeout);
    timer.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      out.timed_out = true;
      (void)child->kill();
    });
  }
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          boost::system::error_code ec;
          // (GCC 12 mishandles structured bindings of co_await results holding strings.)
          Event ev = co_await events->async_receive(asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
          switch (ev.kind) {
            case Event::Kind::Stdout: out.stdout_text += ev.line; out.stdout_text += '\n'; break;
            case Event::Kind::Stderr: out.stderr_text += ev.line; out.stderr_text += '\n'; break;
            case Event::Kind::Error: break;
            case Event::Kind::Terminated:
              out.code = ev.code;
              out.signal = ev.signal;
              timer.cancel();
              co_return;
          }
        }
      },
      asio::detached);
  ioc.run();
  if (out.timed_out) out.code.reset();
  return out;
}

}  // namespace sv::process

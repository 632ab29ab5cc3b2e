// Child processes with piped, drained output delivered as line events.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "sorvanti/process.h"

extern char** environ;

namespace sv::process {
namespace asio = boost::asio;
namespace {

constexpr std::size_t kChannelCapacity = 256;
// After the child has ended, how long its pipes may stay open (held by a grandchild) before
// they are closed and the end is reported anyway.
constexpr auto kPipeGrace = std::chrono::seconds(1);
constexpr auto kPollGap = std::chrono::milliseconds(20);

std::string errno_text(int e) { return std::strerror(e); }

class ChildImpl final : public Child {
 public:
  explicit ChildImpl(pid_t pid) : pid_(pid) {}
  pid_t pid() const override { return pid_; }
  sv::Status kill() override {
    std::lock_guard lock(mu_);
    if (reaped_) return {};
    if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) {
      return sv::err(fmt::format("failed to kill process {}: {}", pid_, errno_text(errno)));
    }
    return {};
  }
  bool running() const override {
    std::lock_guard lock(mu_);
    return !reaped_;
  }
  // Reaps the child if it has ended; answers its wait status. The pid stays ours (and so
  // safe to signal) until this succeeds, which happens under the same lock as kill().
  std::optional<int> try_reap() {
    std::lock_guard lock(mu_);
    if (reaped_) return std::nullopt;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    if (r < 0 && errno == ECHILD) {  // reaped elsewhere: the status is lost
      reaped_ = true;
      return -1;
    }
    return std::nullopt;
  }

 private:
  pid_t pid_;
  mutable std::mutex mu_;
  bool reaped_ = false;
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

  // Takes the event by reference: the caller keeps it alive across the await. (Passing it by
  // value into the coroutine miscompiles with GCC 12.)
  asio::awaitable<void> send(Event& ev) {
    if (receiver_gone) co_return;
    boost::system::error_code ec;
    co_await events->async_send(boost::system::error_code{}, std::move(ev),
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) receiver_gone = true;  // the receiver closed the channel: keep draining, drop lines
  }

  asio::awaitable<void> pump(asio::posix::stream_descriptor& fd, Event::Kind kind) {
    std::string pending;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await fd.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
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
      if (auto st = child->try_reap()) co_return *st;
      if (pidfd) {
        auto [ec] = co_await pidfd->async_wait(asio::posix::descriptor_base::wait_read,
                                               asio::as_tuple(asio::use_awaitable));
        if (ec) pidfd.reset();  // fall back to polling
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
    if (readers_left > 0) {
      timer.expires_after(kPipeGrace);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (readers_left > 0) {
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

sv::Result<Spawned> spawn(asio::any_io_executor ex, const Command& cmd) {
  auto program = resolve_program(cmd);
  if (!program) return sv::err(std::move(program).error());

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return sv::err(fmt::format("failed to create a pipe: {}", errno_text(errno)));
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return sv::err(fmt::format("failed to create a pipe: {}", errno_text(errno)));
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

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

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program->c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (cmd.cwd && rc == ENOENT && !std::filesystem::is_directory(*cmd.cwd)) {
      return sv::err(fmt::format("failed to start {}: working folder {} does not exist", cmd.program,
                                 cmd.cwd->string()));
    }
    return sv::err(fmt::format("failed to start {}: {}", cmd.program, errno_text(rc)));
  }
  out_w.reset();
  err_w.reset();

  int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pid_fd >= 0) ::fcntl(pid_fd, F_SETFD, FD_CLOEXEC);

  auto child = std::make_shared<ChildImpl>(pid);
  auto channel = std::make_shared<EventChannel>(ex, kChannelCapacity);
  auto sup = std::make_shared<Supervisor>(ex, child, channel, out_r.release(), err_r.release(), pid_fd);
  asio::co_spawn(sup->strand, sup->run(), [sup](std::exception_ptr) {});
  return Spawned{child, channel};
}

sv::Result<Output> run(const Command& cmd, std::optional<std::chrono::milliseconds> timeout) {
  asio::io_context ioc;
  auto sp = spawn(ioc.get_executor(), cmd);
  if (!sp) return sv::err(std::move(sp).error());
  Output out;
  auto child = sp->child;
  auto events = sp->events;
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

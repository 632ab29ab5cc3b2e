// Child processes: spawned with pipes (never through a shell), their output delivered as
// line events, their end as a termination event with exit code and signal.
// A base part: it needs nothing of ours but common/, so the framework, the protocol library and
// the engine all use it.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sorvanti/command_output.h"
#include "sorvanti/result.h"

namespace sv::process {

struct Command {
  std::string program;  // a path, or a bare name looked up on PATH
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  // Variables set on top of the inherited environment (or of an empty one when clear_env).
  std::map<std::string, std::string> env;
  std::vector<std::string> env_remove;
  bool clear_env = false;
  // A child that dies with the program (the default): it is ended when the program ends in
  // order (stop_children) and killed by the kernel when the program dies any other way. A
  // program handed to the user (a browser started through xdg-open) sets this to false.
  bool dies_with_program = true;
};

struct Event {
  enum class Kind { Stdout, Stderr, Error, Terminated } kind;
  std::string line;                // Stdout/Stderr: one line without its line break; Error: text
  std::optional<int> code;         // Terminated: exit status when it exited
  std::optional<int> signal;       // Terminated: signal number when it was killed
};

using EventChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;

// A running (or ended) child. Dropping the handle does not kill the process.
class Child {
 public:
  virtual ~Child() = default;
  virtual pid_t pid() const = 0;
  // Sends SIGKILL (no-op once it has ended). Does not wait.
  virtual sv::Status kill() = 0;
  // Sends SIGTERM (no-op once it has ended). Does not wait.
  virtual sv::Status terminate() = 0;
  virtual bool running() const = 0;
};

struct Spawned {
  std::shared_ptr<Child> child;
  // Stdout/Stderr lines in order, then Terminated last; closed after Terminated.
  std::shared_ptr<EventChannel> events;
};

// Starts the program with stdin from /dev/null and stdout/stderr piped and drained. The child
// gets no other descriptor of the program, only 0, 1 and 2.
sv::Result<Spawned> spawn(boost::asio::any_io_executor ex, const Command& cmd);

// Ends every running child that dies with the program: SIGTERM, then SIGKILL for those still
// running after `grace`; returns once they are all reaped (or a bounded wait for the reaping
// has passed). From then on spawn() fails until allow_spawning(): a start racing the end of the
// program starts nothing. Answers how many children it stopped. Blocking.
std::size_t stop_children(std::chrono::milliseconds grace);
void allow_spawning();

// The pids of the running children that die with the program.
std::vector<pid_t> running_children();

struct Output {
  std::optional<int> code;    // none when killed by a signal or timed out
  std::optional<int> signal;
  bool timed_out = false;
  std::string stdout_text;
  std::string stderr_text;
};

// A finished program's output as a command answers it: its status (128 + the signal for a
// program a signal ended, as shells give it), whether it exited with 0, and its output with
// every byte that is not UTF-8 replaced.
sv::CommandOutputResult command_output(const Output& out);

// Runs the program to its end (or until the time-out, then kills it) and collects its output.
// Blocking: call from the command thread or the blocking pool, never from a runtime thread.
sv::Result<Output> run(const Command& cmd,
                       std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Looks a program name up on PATH (empty and relative entries skipped); executables only.
std::optional<std::filesystem::path> which(std::string_view name);
std::optional<std::filesystem::path> which_in(std::string_view name, std::string_view path_var);

}  // namespace sv::process

// Finding and launching the Velka CLI: the locator with its search notes, the launcher that
// starts one CLI in protocol-server mode on a free local port, the watcher of its output, the
// node program that runs script entries, and the command for one-shot CLI runs.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvanti/framework/app.h"
#include "sorvanti/process.h"
#include "sorvanti/result.h"

namespace sorvanti::velka {

// ---------------------------------------------------------------------------------------------
// Locator

struct CliLocation {
  std::optional<std::filesystem::path> path;  // the CLI entry; none when nothing was found
  bool in_path = false;                       // found through the PATH search
  std::vector<std::string> notes;             // one per step or candidate tried, in order
};

// The CLI copy kept in the resource folder, relative to it.
std::filesystem::path bundled_cli_relative();

// Searches, in order: the resource copy (only with an application handle), VELKA_BIN_PATH,
// PATH ("velka.js", then an executable "velka"), the per-user install folders, the npm global
// prefix's bin folder, /usr/local/bin and /usr/bin. Never fails.
CliLocation locate_agent_cli(const fw::AppHandle* app);

// The first PATH entry holding `file_name` as a regular file (for "velka", an executable one).
// Empty and relative entries are skipped. None when PATH is unset.
std::optional<std::filesystem::path> find_in_path(std::string_view file_name);

// HOME, else USERPROFILE, when set and not blank; the untrimmed value.
std::optional<std::filesystem::path> home_dir();

// "Velka CLI not found. Please install via: ..." with the search notes, one per line.
std::string cli_not_found_text(const CliLocation& location);

// A regular file (metadata followed through symbolic links).
bool is_regular_entry(const std::filesystem::path& path);

// ---------------------------------------------------------------------------------------------
// Launcher

// Fixed values of a launch. The defaults are the program's; tests shorten the waits.
struct LaunchOptions {
  std::uint16_t first_port = 52146;
  std::uint16_t port_count = 100;
  std::chrono::milliseconds probe_timeout{100};
  std::chrono::milliseconds ready_timeout{30000};
};

inline constexpr std::string_view kReadyText = "Velka ACP Server running";

// The handle of a launched CLI process. Dropping it does not stop the process.
struct CliProcess {
  std::shared_ptr<sv::process::Child> child;
  // Set by the output watcher when the process has ended and its output is closed: that can come
  // long after the end itself (a process the agent started may hold its output open).
  std::shared_ptr<std::atomic<bool>> exited = std::make_shared<std::atomic<bool>>(false);
  // Set by kill(): the end that follows was asked for, and is no news to anyone.
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);

  pid_t pid() const { return child ? child->pid() : 0; }
  // Whether the process still runs: false as soon as the process layer has reaped it.
  bool alive() const { return child && child->running() && !exited->load(); }
  sv::Status kill() const;
};

// How a launched agent ended: its exit code or the signal that ended it.
struct CliExit {
  std::optional<int> code;
  std::optional<int> signal;
};

// Called once when an agent that had become ready ends without having been stopped through its
// handle (it crashed, was killed from outside, or exited by itself). Runs on the watcher's
// thread; keep it short.
using CliExitNotice = std::function<void(const CliExit&)>;

// "The agent ended (exit code 1)" / "The agent ended (signal 9)": the reason shown for an agent's
// end.
std::string cli_exit_text(const CliExit& exit);

// The registry's process table, keyed by workspace id. The caller holds the registry's lock.
using ProcessTable = std::map<std::string, CliProcess>;

struct LaunchResult {
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
};

// Picks the first free port of [first, first + count): a 100 ms connect probe (a port that
// answers is taken), then a bind test.
boost::asio::awaitable<sv::Result<std::uint16_t>> find_available_port(
    std::uint16_t first, std::uint16_t count,
    std::chrono::milliseconds probe_timeout = std::chrono::milliseconds(100));

// Whether an entry is run under the node program: extension exactly "js", or a path that
// contains "node_modules".
bool entry_needs_node(const std::filesystem::path& entry);

// Starts the CLI for one workspace, waits for its ready line and records its handle in
// `processes` (stopping a handle it replaces). Any failure after the start kills the process.
// `on_exit`, when given, hears of the agent's end once it had become ready (CliExitNotice).
boost::asio::awaitable<sv::Result<LaunchResult>> launch_agent_cli(
    const std::string& workspace_id, const std::filesystem::path& cwd, fw::AppHandle& app,
    ProcessTable& processes, const std::filesystem::path& cli_path,
    const LaunchOptions& options = {}, std::shared_ptr<const CliExitNotice> on_exit = nullptr);

// The environment table of a launch (added on top of the inherited environment).
std::map<std::string, std::string> build_launch_env(const fw::AppHandle& app,
                                                    const std::string& workspace_id);

// The ready signal: true when the ready line was seen, false when the process ended first;
// closed without a value when the output stream ended.
using ReadyChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

// Follows the process's output for its whole life: logs it, signals the ready line once and
// marks the process ended (`exited`) when it terminates. `port_in_use`, when given, is set once
// the process says on its standard error that its address is in use (a port it could not bind).
// `on_exit`, when given, is called when a process that had become ready ends while `stopping`
// is not set.
boost::asio::awaitable<void> watch_cli_output(std::string workspace_id,
                                              std::shared_ptr<sv::process::EventChannel> events,
                                              std::shared_ptr<ReadyChannel> ready,
                                              std::shared_ptr<std::atomic<bool>> exited,
                                              std::shared_ptr<std::atomic<bool>> port_in_use = nullptr,
                                              std::shared_ptr<std::atomic<bool>> stopping = nullptr,
                                              std::shared_ptr<const CliExitNotice> on_exit = nullptr);

// The node program: `node` beside the executable (the resource folder), else on PATH.
// Without an application handle the executable's own folder is looked at.
sv::Result<sv::process::Command> resolve_node_sidecar(const fw::AppHandle* app);

// The command of a one-shot CLI run: a script entry runs under the node program, any other
// entry runs itself. The caller appends its own arguments.
sv::Result<sv::process::Command> build_cli_command(const std::filesystem::path& entry,
                                                   const fw::AppHandle* app = nullptr);

}  // namespace sorvanti::velka

/*
 * Finds, starts, revives and stops the agent that serves a workspace, either a local CLI process
 * or a remote address. The state lies in tables keyed by workspace id: instances, process handles
 * and starts in progress. A local start reserves its place in the starts table, launches and
 * connects without the registry's lock, then takes the lock again to register the result; callers
 * arriving meanwhile wait on the PendingStart and share its outcome. Functions that are handed the
 * tables take no lock themselves, so their caller must hold it.
 */
#include "engine/instance.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>

#include "sorvanti/log.h"
#include "sorvanti/clock.h"
#include "sorvanti/fsutil.h"
#include "sorvanti/url.h"

namespace sorvanti::velka {
namespace {

namespace asio = boost::asio;

// Reuse and registration lines belong to this module; the creation and clean-up lines share
// the launcher's target.
constexpr std::string_view kLogTarget = "sorvanti::velka::instance";
constexpr std::string_view kCliTarget = "sorvanti::velka::velka_cli";

void log_to(std::string_view target, sv::log::Level level, std::uint32_t line,
            std::string_view message, std::vector<sv::log::Field> fields = {}) {
  if (sv::log::enabled(level, target)) sv::log::write(level, target, line, message, fields);
}
// A macro, so that __LINE__ is the line of the log call and not one inside log_to().
#define INST_LOG(level, message, ...) \
  log_to(kLogTarget, ::sv::log::Level::level, __LINE__, message, {__VA_ARGS__})
#define CLI_LOG(level, message, ...) \
  log_to(kCliTarget, ::sv::log::Level::level, __LINE__, message, {__VA_ARGS__})

InstanceError make_error(InstanceError::Kind kind, std::string text, std::string cause = {}) {
  return InstanceError{kind, std::move(text), std::move(cause)};
}

// Puts a newline between notes but none at the ends: "a" and "b" give "a", newline, "b", and an
// empty list gives an empty string.
std::string join_notes(const std::vector<std::string>& notes) {
  std::string out;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (i) out += "\n";
    out += notes[i];
  }
  return out;
}

// Checks the address without contacting it: healthy is set to true untested, and neither a pid nor
// a client is filled in. The first failing check decides the error, and all of them are of kind
// Argument.
sv::Result<InstanceInfo, InstanceError> remote_instance(const std::string& workspace_id,
                                                        const std::string& workspace_path,
                                                        const std::optional<std::string>& base_url) {
  using K = InstanceError::Kind;
  if (!base_url) return sv::err(make_error(K::Argument, "base_url required for remote workspace"));
  auto url = sv::url::parse(*base_url);
  if (!url) {
    if (url.error() == sv::url::kEmptyHost) {
      return sv::err(make_error(K::Argument, "base_url must have a host"));
    }
    return sv::err(make_error(K::Argument, fmt::format("Invalid base_url: {}", url.error())));
  }
  // An engine is reached over HTTP or a WebSocket, plain or with TLS.
  if (url->scheme != "ws" && url->scheme != "wss" && url->scheme != "http" && url->scheme != "https") {
    return sv::err(make_error(K::Argument, fmt::format("Invalid base_url: unsupported scheme {}", url->scheme)));
  }
  std::string host = url->host_name();
  const std::uint16_t port = url->port_or_default();
  InstanceInfo info;
  info.workspace_id = workspace_id;
  info.host = std::move(host);
  info.created_at = sv::now_millis();
  info.port = port;
  info.mode = InstanceMode::Remote;
  info.healthy = true;
  info.workspace_path = workspace_path;
  return info;
}

constexpr std::string_view kStatusEventName = "session:status";

// Tells the page when the agent of a workspace ends by itself. Not a coroutine: the notice is
// built here and travels behind a shared_ptr.
std::shared_ptr<const CliExitNotice> page_exit_notice(fw::AppHandle& app, const std::string& workspace_id,
                                                      const std::string& workspace_path) {
  // The notice runs long after this function has returned, so it holds copies of the two strings.
  // The application handle is held by address only and must outlive the launched process.
  fw::AppHandle* handle = &app;
  return std::make_shared<const CliExitNotice>([handle, workspace_id, workspace_path](const CliExit& exit) {
    CLI_LOG(Warn, "The Velka CLI of the workspace ended; its sessions are disconnected",
            {"workspace_id", workspace_id});
    handle->emit(kStatusEventName, agent_ended_event(workspace_id, workspace_path, cli_exit_text(exit)));
  });
}

InstanceError stopped_while_starting() {
  const std::string text(kStoppedWhileStartingText);
  return make_error(InstanceError::Kind::Stopped, text, text);
}

// An empty path matches nothing, not even another empty one; otherwise a caller without a folder
// would be given the agent of an instance without one.
bool same_folder(const std::string& a, const std::string& b) {
  return !a.empty() && !b.empty() && sv::fsutil::normal_folder(a) == sv::fsutil::normal_folder(b);
}

// Creates a local instance without the registry's lock: the launched process is recorded in
// `processes` (a table of the caller's own), which the caller moves into the registry.
asio::awaitable<sv::Result<InstanceInfo, InstanceError>> create_local_instance(
    VelkaInstanceManager& registry, fw::AppHandle& app, const std::string& workspace_id,
    const std::string& workspace_path, ProcessTable& processes) {
  using K = InstanceError::Kind;
  CLI_LOG(Info, "Creating Velka CLI instance", {"workspace_id", workspace_id});

  CliLocation location = locate_agent_cli(&app);
  if (!location.path) {
    co_return sv::err(
        make_error(K::NotFound, cli_not_found_text(location), join_notes(location.notes)));
  }
  CLI_LOG(Info, "Found Velka CLI executable", {"workspace_id", workspace_id},
          {"path", location.path->string()});

  // The launcher gets the caller's private table, so until the start is registered no other caller
  // can find this process.
  auto launched = co_await launch_agent_cli(workspace_id, workspace_path, app, processes,
                                            *location.path, registry.launch_options(),
                                            page_exit_notice(app, workspace_id, workspace_path));
  if (!launched) {
    std::string text = launched.error();
    co_return sv::err(make_error(K::Launch, text, text));
  }
  const auto [port, pid] = *launched;

  auto options = ::acp::default_options();
  options.url = fmt::format("ws://127.0.0.1:{}/acp", port);
  options.cwd = std::filesystem::path(workspace_path);
  options.session_id = fmt::format("__workspace_{}", workspace_id);
  options.log_level = sv::log::global_level();
  options.blocking_executor = app.blocking_pool().get_executor();
  // Runs last, so the tuning can override any option set above.
  if (registry.client_tuning()) registry.client_tuning()(options);
  auto client = ::acp::new_client(std::move(options));
  auto connected = co_await client->connect();
  if (!connected) {
    // Nothing will reach this process through the registry: stop it now.
    if (auto it = processes.find(workspace_id); it != processes.end()) {
      (void)it->second.kill();
      processes.erase(it);
    }
    // The bare cause is kept beside the longer text, so a caller can use either.
    std::string cause = connected.error().display();
    co_return sv::err(make_error(
        K::Connect, fmt::format("Failed to establish WebSocket connection for workspace: {}", cause),
        cause));
  }
  CLI_LOG(Info, "workspaceGlobalClient connected and authorized, port is now occupied",
          {"workspace_id", workspace_id}, {"port", std::to_string(port)});

  InstanceInfo info;
  info.workspace_id = workspace_id;
  info.host = "127.0.0.1";
  info.pid = pid;
  // Copies of an InstanceInfo share this client; dropping one copy's pointer leaves the client
  // alive while another copy still holds it.
  info.global_client = std::make_shared<SharedVelkaClient>(std::move(client));
  info.created_at = sv::now_millis();
  info.port = port;
  info.mode = InstanceMode::Host;
  info.healthy = true;
  info.workspace_path = workspace_path;
  CLI_LOG(Info, "Host mode instance created successfully", {"workspace_id", workspace_id},
          {"host", info.host}, {"port", std::to_string(port)}, {"pid", std::to_string(pid)});
  co_return info;
}

// Replaces an entry of the same id without any clean-up, so callers take down the old instance
// first.
void register_instance(VelkaInstanceManager::Maps& maps, const InstanceInfo& info) {
  maps.instances[info.workspace_id] = info;
  INST_LOG(Info, "Instance created and registered", {"workspace_id", info.workspace_id},
           {"mode", std::string(mode_name(info.mode))}, {"host", info.host},
           {"port", std::to_string(info.port)});
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string_view mode_name(InstanceMode mode) {
  return mode == InstanceMode::Host ? "Host" : "Remote";
}

// The channel carries no values: finish() just closes it, which releases however many callers are
// waiting.
PendingStart::PendingStart(asio::any_io_executor ex, std::string workspace_path)
    : done_(std::make_shared<Signal>(ex, 1)), workspace_path_(std::move(workspace_path)) {}

asio::awaitable<void> PendingStart::wait() {
  {
    // The lock ends with this block, so it is not held while the coroutine is suspended. If
    // finish() runs between this check and the receive, the channel is already closed and the
    // receive fails at once, so the wake-up cannot be missed.
    std::lock_guard lock(mu_);
    if (outcome_) co_return;
  }
  // Closed by finish(): the receive then fails, which is the wake-up.
  auto done = done_;
  (void)co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
}

void PendingStart::finish(sv::Result<InstanceInfo, InstanceError> outcome) {
  {
    std::lock_guard lock(mu_);
    // Stored before the channel is closed, so that a woken waiter finds the outcome in place.
    outcome_ = std::move(outcome);
  }
  done_->close();
}

// Returns a copy, as several waiters may read the same outcome. Asked before finish() has run, it
// gives a Launch error instead of blocking.
sv::Result<InstanceInfo, InstanceError> PendingStart::outcome() const {
  std::lock_guard lock(mu_);
  if (!outcome_) {
    return sv::err(InstanceError{InstanceError::Kind::Launch, "the start was abandoned", "the start was abandoned"});
  }
  return *outcome_;
}

VelkaInstanceManager::VelkaInstanceManager() = default;

VelkaInstanceManager::~VelkaInstanceManager() { stop_launched_processes(); }

// Works on the tables without taking the registry's lock, so no coroutine may still be using them.
// Both tables are emptied, so the destructor finds nothing left to stop after an earlier call.
void VelkaInstanceManager::stop_launched_processes() {
  for (auto& [workspace_id, process] : maps_.processes) {
    if (process.alive()) {
      CLI_LOG(Info, "Stopping Velka CLI process at exit", {"workspace_id", workspace_id},
              {"pid", std::to_string(process.pid())});
      (void)process.kill();
    }
  }
  maps_.processes.clear();
  maps_.instances.clear();
}

// Health goes one way here, from true to false. A local instance without a process handle counts
// as ended; a remote one is left as it is, having no process to ask. Entries already marked are
// skipped, so the warning is logged once for each.
void refresh_health(VelkaInstanceManager::Maps& maps, InstanceInfo& entry) {
  if (entry.mode != InstanceMode::Host || !entry.healthy) return;
  auto it = maps.processes.find(entry.workspace_id);
  if (it == maps.processes.end() || !it->second.alive()) {
    entry.healthy = false;
    CLI_LOG(Warn, "Velka CLI process of the instance has ended; marked unhealthy",
            {"workspace_id", entry.workspace_id});
  }
}

// Returns a copy taken under the lock. An ended instance is still returned, with healthy false,
// and stays registered, so callers must check the flag.
asio::awaitable<std::optional<InstanceInfo>> get_instance(VelkaInstanceManager& registry,
                                                          std::string workspace_id) {
  auto guard = co_await registry.lock();
  auto& maps = registry.maps();
  auto it = maps.instances.find(workspace_id);
  if (it == maps.instances.end()) co_return std::nullopt;
  refresh_health(maps, it->second);
  co_return it->second;
}

asio::awaitable<sv::Result<InstanceInfo, InstanceError>> get_or_create_instance_detailed(
    VelkaInstanceManager& registry, fw::AppHandle& app, std::string workspace_id,
    std::string workspace_path, bool remote, std::optional<std::string> base_url) {
  // The quick path: a healthy instance is returned whatever remote and base_url say. The lock is
  // released again after this look, so both branches below repeat the check.
  if (auto existing = co_await get_instance(registry, workspace_id); existing && existing->healthy) {
    INST_LOG(Info, "Reusing existing healthy instance", {"workspace_id", workspace_id});
    co_return std::move(*existing);
  }

  if (remote) {
    // The address is checked before anything is touched, so a bad one leaves an ended instance in
    // place.
    auto info = remote_instance(workspace_id, workspace_path, base_url);
    if (!info) co_return sv::err(std::move(info).error());
    auto guard = co_await registry.lock();
    auto& maps = registry.maps();
    if (auto it = maps.instances.find(workspace_id); it != maps.instances.end()) {
      refresh_health(maps, it->second);
      if (it->second.healthy) co_return it->second;
      // Removes an ended local instance of the same id, with its process handle, before the remote
      // one takes its place.
      cleanup_instance(maps, workspace_id);
    }
    register_instance(maps, *info);
    co_return std::move(info).value();
  }

  std::shared_ptr<PendingStart> start;
  // A dead instance that this start replaces. When the start fails it is put back, still marked
  // ended: the folder's next caller (a prompt of one of its sessions) then tries again and hears
  // why it failed, instead of finding no agent for the folder from then on.
  std::optional<InstanceInfo> ended;
  {
    auto guard = co_await registry.lock();
    auto& maps = registry.maps();
    // Another caller may have created it meanwhile; a dead instance is taken down before its
    // replacement starts.
    if (auto it = maps.instances.find(workspace_id); it != maps.instances.end()) {
      refresh_health(maps, it->second);
      if (it->second.healthy) {
        INST_LOG(Info, "Reusing existing healthy instance", {"workspace_id", workspace_id});
        co_return it->second;
      }
      if (it->second.mode == InstanceMode::Host) {
        ended = it->second;
        // This copy would otherwise keep the shared client alive after cleanup_instance() has
        // dropped the registry's pointer.
        ended->global_client.reset();
      }
      cleanup_instance(maps, workspace_id);
    }
    if (auto it = maps.starts.find(workspace_id); it != maps.starts.end()) {
      // A start of this workspace is running: its agent is this caller's too.
      auto running = it->second;
      // The starting caller needs this lock to register its result, so waiting with it held would
      // block both for good. The copied pointer keeps the start alive once it has left the table.
      guard.unlock();
      INST_LOG(Info, "Waiting for the instance being started", {"workspace_id", workspace_id});
      co_await running->wait();
      co_return running->outcome();
    }
    start = std::make_shared<PendingStart>(co_await asio::this_coro::executor, workspace_path);
    // Entered under the same lock as the checks above, so two callers cannot both find the
    // workspace free. If two ask for w1 at once, the first launches a process and the second waits
    // for it.
    maps.starts[workspace_id] = start;
  }

  // The start itself runs without the lock.
  ProcessTable launched;
  sv::Result<InstanceInfo, InstanceError> created = sv::err(InstanceError{});
  // An exception becomes an ordinary failure here, so that the steps below still run. Otherwise
  // the start would stay in the table and its waiters would never be woken.
  try {
    created = co_await create_local_instance(registry, app, workspace_id, workspace_path, launched);
  } catch (const std::exception& e) {
    created = sv::err(make_error(InstanceError::Kind::Launch, e.what(), e.what()));
  }
  {
    auto guard = co_await registry.lock();
    auto& maps = registry.maps();
    // A stop took this start out of the table already, and a start asked for after it may be
    // there now.
    if (auto it = maps.starts.find(workspace_id); it != maps.starts.end() && it->second == start) {
      maps.starts.erase(it);
    }
    if (created && start->stopped()) {
      // The agent was stopped while it started: the stop wins, its process is stopped and
      // nothing is registered.
      if (auto fresh = launched.find(workspace_id); fresh != launched.end()) {
        CLI_LOG(Info, "Stopping the Velka CLI process stopped while it started",
                {"workspace_id", workspace_id}, {"pid", std::to_string(fresh->second.pid())});
        (void)fresh->second.kill();
      }
      // Callers waiting on this start get the same Stopped error through finish().
      created = sv::err(stopped_while_starting());
    } else if (created) {
      if (auto fresh = launched.find(workspace_id); fresh != launched.end()) {
        // A handle this one replaces belongs to no instance any more: stop its process.
        if (auto old = maps.processes.find(workspace_id);
            old != maps.processes.end() && old->second.alive() && old->second.pid() != fresh->second.pid()) {
          CLI_LOG(Info, "Stopping the replaced Velka CLI process", {"workspace_id", workspace_id},
                  {"pid", std::to_string(old->second.pid())});
          (void)old->second.kill();
        }
        // The handle goes in before the instance and under the same lock, because refresh_health()
        // would take a local instance without a handle for ended.
        maps.processes[workspace_id] = fresh->second;
      }
      register_instance(maps, *created);
    } else if (ended && !start->stopped() && !maps.instances.contains(workspace_id)) {
      // Put back only if nobody stopped the workspace and no other instance has been registered
      // for it meanwhile; a stopped workspace must stay forgotten.
      maps.instances[workspace_id] = std::move(*ended);
    }
  }
  // Sent after the lock is released and before the waiters wake, so the page's note is emitted
  // before they go on to use the agent.
  if (created) app.emit(kStatusEventName, agent_serving_event(workspace_id, workspace_path));
  // Must be reached on success and failure alike, as the waiters have no other wake-up.
  start->finish(created);
  co_return created;
}

asio::awaitable<sv::Result<InstanceInfo>> get_or_create_instance(
    VelkaInstanceManager& registry, fw::AppHandle& app, std::string workspace_id,
    std::string workspace_path, bool remote, std::optional<std::string> base_url) {
  auto r = co_await get_or_create_instance_detailed(registry, app, std::move(workspace_id),
                                                    std::move(workspace_path), remote,
                                                    std::move(base_url));
  // Only the readable text survives; callers that need the kind or the cause use the detailed
  // form.
  if (!r) co_return sv::err(std::move(r).error().text);
  co_return std::move(r).value();
}

// The page's note that a workspace's agent changed: `type` "server.connected",
// "server.disconnected" or "server.stopped", with its folder and workspace (and why, when it ended).
static nlohmann::json agent_change_event(std::string_view type, const std::string& workspace_id,
                                         const std::string& directory, const std::string* reason) {
  nlohmann::json properties = nlohmann::json::object();
  properties["directory"] = directory;
  // Without a reason the key is left out, not set to null. The directory appears twice, at the top
  // level and among the properties.
  if (reason) properties["reason"] = *reason;
  properties["workspaceId"] = workspace_id;
  nlohmann::json payload = nlohmann::json::object();
  payload["directory"] = directory;
  payload["properties"] = std::move(properties);
  payload["type"] = type;
  return payload;
}

nlohmann::json agent_ended_event(const std::string& workspace_id, const std::string& directory,
                                 const std::string& reason) {
  return agent_change_event("server.disconnected", workspace_id, directory, &reason);
}

nlohmann::json agent_serving_event(const std::string& workspace_id, const std::string& directory) {
  return agent_change_event("server.connected", workspace_id, directory, nullptr);
}

nlohmann::json agent_stopped_event(const std::string& workspace_id, const std::string& directory) {
  return agent_change_event("server.stopped", workspace_id, directory, nullptr);
}

// Gives nothing when the folder has no local agent, an agent when one is healthy or could be
// started, and an error when the start failed. It looks by workspace id, then by folder, then
// among the starts in progress.
asio::awaitable<std::optional<sv::Result<InstanceInfo, InstanceError>>> revive_local_instance(
    VelkaInstanceManager& registry, fw::AppHandle& app, std::optional<std::string> workspace_id,
    std::string directory) {
  std::optional<InstanceInfo> found;
  {
    auto guard = co_await registry.lock();
    auto& maps = registry.maps();
    // By the workspace, never by port: a port the agent had can since have passed to another
    // workspace's agent, or to another program's.
    if (workspace_id) {
      if (auto it = maps.instances.find(*workspace_id); it != maps.instances.end() && it->second.mode == InstanceMode::Host) {
        found = it->second;
      }
    }
    // The folder is also tried when an id was given but is not registered: with w1 unknown and the
    // directory belonging to w2, the agent of w2 is used.
    if (!found) {
      for (auto& entry : maps.instances) {
        if (entry.second.mode == InstanceMode::Host && same_folder(entry.second.workspace_path, directory)) {
          found = entry.second;
          break;
        }
      }
    }
    if (!found) {
      // The folder's agent may be being started again (its dead instance is taken down first):
      // this caller's agent is that one.
      std::shared_ptr<PendingStart> running;
      for (auto& [id, start] : maps.starts) {
        if ((workspace_id && id == *workspace_id) || same_folder(start->workspace_path(), directory)) {
          running = start;
          break;
        }
      }
      if (!running) co_return std::nullopt;
      // Released before waiting for the same reason as in get_or_create_instance_detailed(): the
      // start needs the lock to finish.
      guard.unlock();
      co_await running->wait();
      co_return running->outcome();
    }
    // The check must work on the table's entry, since found is a copy made before it; the second
    // line then fetches the updated state. The lock has been held since the entry was found, so
    // indexing cannot add a new one.
    refresh_health(maps, maps.instances[found->workspace_id]);
    found = maps.instances[found->workspace_id];
  }
  if (found->healthy) co_return sv::Result<InstanceInfo, InstanceError>(std::move(*found));
  CLI_LOG(Info, "Starting the Velka CLI of the workspace again: its process has ended",
          {"workspace_id", found->workspace_id});
  // Called after the lock is released, because it takes the lock itself. It looks at the health
  // again, so several callers reviving one workspace share a single start. The recorded folder is
  // passed on, not the spelling the caller gave.
  auto started = co_await get_or_create_instance_detailed(registry, app, found->workspace_id,
                                                         found->workspace_path, false, std::nullopt);
  co_return started;
}

void stop_instance(VelkaInstanceManager::Maps& maps, const std::string& workspace_id) {
  if (auto it = maps.starts.find(workspace_id); it != maps.starts.end()) {
    // The running start cannot be interrupted here; it sees this mark once it has finished
    // launching, then stops its own process. Erasing the entry lets a later request begin a fresh
    // start instead of joining the stopped one.
    it->second->stop_requested();
    maps.starts.erase(it);
  }
  cleanup_instance(maps, workspace_id);
}

// The entry leaves the table first and lives on in the extracted node until the function returns.
// An unknown id does nothing, so a repeated call is harmless.
void cleanup_instance(VelkaInstanceManager::Maps& maps, const std::string& workspace_id) {
  auto node = maps.instances.extract(workspace_id);
  if (node.empty()) return;
  InstanceInfo& entry = node.mapped();
  CLI_LOG(Info, "Cleaning up instance", {"workspace_id", workspace_id},
          {"mode", std::string(mode_name(entry.mode))});
  if (entry.global_client) {
    CLI_LOG(Info, "Disconnecting workspaceGlobalClient", {"workspace_id", workspace_id});
    // The client is let go before the process is killed. This drops the registry's share only; a
    // caller holding a copy of the instance still has the client.
    entry.global_client.reset();
  }
  if (entry.mode != InstanceMode::Host) return;
  // The handle leaves the table whether or not the kill succeeds; a failure is logged and not
  // tried again.
  auto proc = maps.processes.extract(workspace_id);
  if (proc.empty()) {
    CLI_LOG(Warn, "No process handle found for cleanup", {"workspace_id", workspace_id});
    return;
  }
  CLI_LOG(Info, "Killing Velka CLI sidecar process", {"workspace_id", workspace_id},
          {"pid", std::to_string(proc.mapped().pid())});
  if (auto st = proc.mapped().kill(); st) {
    CLI_LOG(Info, "Sidecar process kill signal sent", {"workspace_id", workspace_id});
  } else {
    CLI_LOG(Error, fmt::format("Failed to kill sidecar process: {}", st.error()),
            {"workspace_id", workspace_id});
  }
}

}  // namespace sorvanti::velka

// The registry of running agent instances, one per workspace: a Velka CLI process launched for
// a local workspace with a workspace-wide protocol client connected to it (mode Host), or the
// record of a remote agent server (mode Remote).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sorvanti/framework/app.h"
#include "sorvanti/result.h"
#include "acp/client.h"
#include "sorvanti/async_mutex.h"
#include "engine/velka_cli.h"

namespace sorvanti::velka {

using AsyncMutex = sv::AsyncMutex;

// A protocol client shared by several holders, used under its own asynchronous mutex.
struct SharedVelkaClient {
  explicit SharedVelkaClient(std::unique_ptr<::acp::VelkaClient> c) : client(std::move(c)) {}
  AsyncMutex mutex;
  std::unique_ptr<::acp::VelkaClient> client;
};

enum class InstanceMode { Host, Remote };
std::string_view mode_name(InstanceMode mode);  // "Host", "Remote"

struct InstanceInfo {
  std::string workspace_id;
  std::string host;                 // "127.0.0.1" for Host; the base URL's host for Remote
  std::optional<std::uint32_t> pid;  // Host only
  std::shared_ptr<SharedVelkaClient> global_client;  // the workspace-wide client; Host only
  std::uint64_t created_at = 0;
  std::uint16_t port = 0;
  InstanceMode mode = InstanceMode::Host;
  // True from registration on; cleared once the CLI process of a Host instance has ended.
  bool healthy = true;
  // The workspace folder the instance was created for (Host) or the path the caller gave.
  std::string workspace_path;
};

// Why a local instance could not be created.
struct InstanceError {
  // Stopped: the workspace's agent was stopped while this start ran.
  enum class Kind { Argument, NotFound, Launch, Connect, Stopped } kind = Kind::Argument;
  std::string text;  // the complete error text
  std::string cause;  // NotFound: the joined search notes; Launch/Connect: the inner error text
};

// The failure of a start during which the workspace's agent was stopped.
inline constexpr std::string_view kStoppedWhileStartingText = "The agent was stopped while it was starting";

// A start of a local instance in progress. Every caller asking for the same workspace while it
// runs waits for it and gets its outcome: one workspace never gets two agents.
class PendingStart {
 public:
  PendingStart(boost::asio::any_io_executor ex, std::string workspace_path);
  // The folder of the workspace being started.
  const std::string& workspace_path() const { return workspace_path_; }
  // Waits until finish() (returns at once when it has run).
  boost::asio::awaitable<void> wait();
  void finish(sv::Result<InstanceInfo, InstanceError> outcome);
  sv::Result<InstanceInfo, InstanceError> outcome() const;
  // The workspace's agent was stopped while this start ran: the start then registers nothing,
  // stops the agent it started and fails with kStoppedWhileStartingText; a failed start leaves
  // nothing to be started again by the folder's next caller.
  void stop_requested() { stopped_ = true; }
  bool stopped() const { return stopped_; }

 private:
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::shared_ptr<Signal> done_;
  mutable std::mutex mu_;
  std::optional<sv::Result<InstanceInfo, InstanceError>> outcome_;
  std::string workspace_path_;
  std::atomic<bool> stopped_{false};
};

class VelkaInstanceManager {
 public:
  struct Maps {
    std::map<std::string, InstanceInfo> instances;
    ProcessTable processes;
    // Starts in progress, by workspace id.
    std::map<std::string, std::shared_ptr<PendingStart>> starts;
  };

  VelkaInstanceManager();
  // Stops every CLI process still in the process table.
  ~VelkaInstanceManager();
  VelkaInstanceManager(const VelkaInstanceManager&) = delete;
  VelkaInstanceManager& operator=(const VelkaInstanceManager&) = delete;

  // The lock over the maps; hold it while touching maps(), and only for that: never across an
  // agent start (a start waits up to its ready time-out).
  boost::asio::awaitable<AsyncMutex::Guard> lock() { return mutex_.lock(); }
  Maps& maps() { return maps_; }

  // Ports and waits of launches; tests shorten them.
  void set_launch_options(const LaunchOptions& options) { launch_options_ = options; }
  const LaunchOptions& launch_options() const { return launch_options_; }
  // Adjusts the workspace-wide client's options (tests shorten its waits).
  using ClientTuning = std::function<void(::acp::VelkaOptions&)>;
  void set_client_tuning(ClientTuning tuning) { client_tuning_ = std::move(tuning); }
  const ClientTuning& client_tuning() const { return client_tuning_; }

  // Kills every launched CLI process that is still running and forgets the registry. For the
  // end of the program, when no task uses the registry any more.
  void stop_launched_processes();

 private:
  AsyncMutex mutex_;
  Maps maps_;
  LaunchOptions launch_options_;
  ClientTuning client_tuning_;
};

// Marks a Host entry unhealthy once its process has ended (or its handle is gone). The caller
// holds the lock.
void refresh_health(VelkaInstanceManager::Maps& maps, InstanceInfo& entry);

// A copy of the workspace's entry (health refreshed), or none.
boost::asio::awaitable<std::optional<InstanceInfo>> get_instance(VelkaInstanceManager& registry,
                                                                 std::string workspace_id);

// The workspace's healthy instance, or a new one. A dead instance is cleaned up and replaced.
// The registry's lock is held only while the maps change: other workspaces' starts and every
// reader go on while an agent starts; callers for the same workspace share its start.
boost::asio::awaitable<sv::Result<InstanceInfo, InstanceError>> get_or_create_instance_detailed(
    VelkaInstanceManager& registry, fw::AppHandle& app, std::string workspace_id,
    std::string workspace_path, bool remote, std::optional<std::string> base_url);

// The same, failing with the error's text.
boost::asio::awaitable<sv::Result<InstanceInfo>> get_or_create_instance(
    VelkaInstanceManager& registry, fw::AppHandle& app, std::string workspace_id,
    std::string workspace_path, bool remote, std::optional<std::string> base_url);

// The engine's agent of a local workspace: the instance registered for `workspace_id`, else the
// local one of the workspace folder `directory` (a page that knows no workspace of the folder
// names the folder), started again through the engine's finder and
// launcher when its agent has ended. None when the registry holds no such instance (the agent
// was stopped, or never started): an agent at some other port is never taken in its place.
boost::asio::awaitable<std::optional<sv::Result<InstanceInfo, InstanceError>>> revive_local_instance(
    VelkaInstanceManager& registry, fw::AppHandle& app, std::optional<std::string> workspace_id,
    std::string directory);

// The refusal of a session of a local workspace whose agent is not running.
inline constexpr std::string_view kAgentNotRunningText = "The agent of this workspace is not running";

// The payloads of the "session:status" events through which the page hears that a workspace's
// agent ended ("server.disconnected", with the reason) or serves again ("server.connected").
// Both carry the workspace folder as `directory`.
nlohmann::json agent_ended_event(const std::string& workspace_id, const std::string& directory,
                                 const std::string& reason);
nlohmann::json agent_serving_event(const std::string& workspace_id, const std::string& directory);
// The user's stop of a workspace's agent ("server.stopped"): no news of an end, but the page that
// did not ask for it hears that the agent no longer serves.
nlohmann::json agent_stopped_event(const std::string& workspace_id, const std::string& directory);

// Removes the workspace's entry, releases its client and kills its CLI process (not waited
// for). Does nothing when there is no entry. The caller holds the lock.
void cleanup_instance(VelkaInstanceManager::Maps& maps, const std::string& workspace_id);

// The user's stop of a workspace's agent: its entry cleaned up, and a start of it that is
// running is stopped too: it is taken out of the starts (a start asked for later is one of its
// own), and when it ends it registers nothing, stops the agent it started and answers every
// caller waiting for it that the agent was stopped. The caller holds the lock.
void stop_instance(VelkaInstanceManager::Maps& maps, const std::string& workspace_id);

}  // namespace sorvanti::velka

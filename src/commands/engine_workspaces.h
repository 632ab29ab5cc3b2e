// The engine commands of a workspace: start (or find running), stop, describe, list.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sorvanti/framework/app.h"
#include "sorvanti/result.h"
#include "engine/instance.h"

namespace sorvanti::velka {
class VelkaStore;
}

namespace sorvanti::commands {

struct EngineStatus {
  bool running = false;
  std::string workspace_id;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::uint32_t> pid;
  std::uint64_t session_count = 0;
  std::string mode;
};

// {running, workspaceId, host, port, pid, sessionCount, mode}; pid null when absent.
nlohmann::ordered_json serialize_engine_status(const EngineStatus& status);

// How many stored sessions run in this workspace folder.
std::uint64_t count_workspace_sessions(const velka::VelkaStore* store,
                                       const std::string& workspace_path);

// engine_workspace_start: the workspace's instance, started when there is none (or it died).
// mode "remote" (exactly) makes a remote instance from base_url; the answer's mode is the
// request's text, "local" without one. `store` may be null (sessionCount 0).
boost::asio::awaitable<sv::Result<nlohmann::ordered_json>> engine_workspace_start(
    velka::VelkaInstanceManager& registry, fw::AppHandle& app, const velka::VelkaStore* store,
    std::string workspace_id, std::string workspace_path, std::optional<std::string> mode,
    std::optional<std::string> base_url);

// engine_workspace_stop: removes the instance and kills its CLI; null.
boost::asio::awaitable<nlohmann::ordered_json> engine_workspace_stop(
    velka::VelkaInstanceManager& registry, std::string workspace_id);

// engine_workspace_info: the instance's status, or null.
boost::asio::awaitable<nlohmann::ordered_json> engine_workspace_info(
    velka::VelkaInstanceManager& registry, const velka::VelkaStore* store,
    std::string workspace_id);

// engine_workspace_list_all: the status of every instance.
boost::asio::awaitable<nlohmann::ordered_json> engine_workspace_list_all(
    velka::VelkaInstanceManager& registry, const velka::VelkaStore* store);

}  // namespace sorvanti::commands

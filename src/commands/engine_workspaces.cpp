/*
 * Carries out the workspace commands on the instance registry and describes instances as JSON.
 * Start, info and list take an instance, let status_of turn it into an EngineStatus with a session
 * count from the store, put the caller's workspace id in, and serialize it; stop answers null.
 * Stop and list lock the registry themselves, while start and info go through the instance
 * functions of the engine.
 */
#include "commands/engine_workspaces.h"

#include "sessions/store.h"
#include "sorvanti/fsutil.h"

namespace sorvanti::commands {
namespace {

namespace asio = boost::asio;

// The mode has two values here: every instance that is not remote reads "local". `running` is the
// health flag as last recorded, so a caller that needs it fresh must refresh it first.
EngineStatus status_of(const velka::InstanceInfo& info, std::uint64_t session_count) {
  EngineStatus s;
  s.running = info.healthy;
  s.workspace_id = info.workspace_id;
  s.host = info.host;
  s.port = info.port;
  s.pid = info.pid;
  s.session_count = session_count;
  s.mode = info.mode == velka::InstanceMode::Remote ? "remote" : "local";
  return s;
}

// Both sides are normalised before comparing, so spellings that normal_folder maps to the same
// text count as one folder. Without a store or a path the count is 0, not an error.
std::uint64_t count_in(const velka::VelkaStore* store, const std::string& workspace_path) {
  if (!store || workspace_path.empty()) return 0;
  const std::string wanted = sv::fsutil::normal_folder(workspace_path);
  return store->read([&](const velka::StoreState& state) {
    std::uint64_t n = 0;
    for (const auto& session : state.sessions)
      if (sv::fsutil::normal_folder(session.directory) == wanted) ++n;
    return n;
  });
}

}  // namespace

nlohmann::ordered_json serialize_engine_status(const EngineStatus& s) {
  nlohmann::ordered_json j;
  j["running"] = s.running;
  j["workspaceId"] = s.workspace_id;
  j["host"] = s.host;
  j["port"] = s.port;
  j["pid"] = s.pid ? nlohmann::ordered_json(*s.pid) : nlohmann::ordered_json(nullptr);
  j["sessionCount"] = s.session_count;
  j["mode"] = s.mode;
  return j;
}

std::uint64_t count_workspace_sessions(const velka::VelkaStore* store,
                                       const std::string& workspace_path) {
  return count_in(store, workspace_path);
}

asio::awaitable<sv::Result<nlohmann::ordered_json>> engine_workspace_start(
    velka::VelkaInstanceManager& registry, fw::AppHandle& app, const velka::VelkaStore* store,
    std::string workspace_id, std::string workspace_path, std::optional<std::string> mode,
    std::optional<std::string> base_url) {
  const bool remote = mode && *mode == "remote";
  auto instance = co_await velka::get_or_create_instance(registry, app, workspace_id,
                                                         workspace_path, remote,
                                                         std::move(base_url));
  if (!instance) co_return sv::err(std::move(instance).error());
  // Counts by the folder the instance holds, which need not be the text of this request.
  EngineStatus s = status_of(*instance, count_workspace_sessions(store, instance->workspace_path));
  s.workspace_id = std::move(workspace_id);
  // Echoes the request, unlike info and list: mode "Remote" does not match "remote" exactly, so a
  // non-remote instance is asked for, yet this answer says "Remote".
  s.mode = mode ? *mode : "local";
  co_return serialize_engine_status(s);
}

asio::awaitable<nlohmann::ordered_json> engine_workspace_stop(velka::VelkaInstanceManager& registry,
                                                              std::string workspace_id) {
  // Held until the coroutine ends, so the maps are changed only under the registry's lock.
  auto guard = co_await registry.lock();
  velka::stop_instance(registry.maps(), workspace_id);
  co_return nullptr;
}

asio::awaitable<nlohmann::ordered_json> engine_workspace_info(velka::VelkaInstanceManager& registry,
                                                              const velka::VelkaStore* store,
                                                              std::string workspace_id) {
  auto instance = co_await velka::get_instance(registry, workspace_id);
  // No instance is a normal answer, null, and not a failure.
  if (!instance) co_return nullptr;
  EngineStatus s = status_of(*instance, count_workspace_sessions(store, instance->workspace_path));
  s.workspace_id = std::move(workspace_id);
  co_return serialize_engine_status(s);
}

asio::awaitable<nlohmann::ordered_json> engine_workspace_list_all(
    velka::VelkaInstanceManager& registry, const velka::VelkaStore* store) {
  // The guard covers the whole loop, since it walks and updates the live entries. Code that takes
  // both locks must keep this order, or two calls could wait for each other.
  auto guard = co_await registry.lock();  // registry first, then the store
  auto& maps = registry.maps();
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (auto& [id, entry] : maps.instances) {
    // Must come before status_of, which copies the health flag into `running`.
    velka::refresh_health(maps, entry);
    EngineStatus s = status_of(entry, count_in(store, entry.workspace_path));
    // The map's key is the id reported, whatever the entry itself holds.
    s.workspace_id = id;
    out.push_back(serialize_engine_status(s));
  }
  co_return out;
}

}  // namespace sorvanti::commands

// Connect and reconnect: a new session (its own client, a second session/new with the session's
// configuration), a connection to an existing one (session/load, automatic agent start),
// interrupting a turn, and disconnecting every session.
#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include <filesystem>

#include "agent_config/files.h"
#include "sorvanti/clock.h"
#include "sorvanti/framework/app.h"
#include "sorvanti/log.h"
#include "sorvanti/text.h"
#include "sorvanti/url.h"
#include "sessions/log_text.h"
#include "sessions/manager.h"
#include "sessions/session_app.h"
#include "sessions/store.h"

namespace sorvanti::velka {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {
constexpr std::string_view kLogTarget = "sorvanti::velka::manager";

// ---- the session's configuration -------------------------------------------------------------------

std::vector<acp::SessionMcpServer> filter_mcp_servers(const std::vector<agent_config::McpServerConfig>& in) {
  // An entry with the remote command is skipped, and so is one whose enabled flag is explicitly
  // false; an absent flag counts as enabled. The rest keep their order. With three entries, one of
  // them remote and one without a flag, the remote one is dropped and the one without a flag
  // stays.
  std::vector<acp::SessionMcpServer> out;
  for (const auto& s : in) {
    if (s.command == agent_config::kRemoteMcpCommand) continue;
    if (s.enabled && !*s.enabled) continue;
    acp::SessionMcpServer m;
    m.name = s.name;
    m.command = s.command;
    m.args = s.args;
    for (const auto& e : s.env) m.env.push_back({e.name, e.value});
    out.push_back(std::move(m));
  }
  return out;
}

// Optional flags of the configuration become plain booleans here, and an absent proactive,
// is_inherit_tools or is_inherit_mcps is sent as false.
std::vector<acp::SessionSubAgent> convert_sub_agents(const std::vector<agent_config::SubAgentConfig>& in) {
  std::vector<acp::SessionSubAgent> out;
  for (const auto& a : in) {
    acp::SessionSubAgent s;
    s.agent_type = a.agent_type;
    s.when_to_use = a.when_to_use;
    s.allowed_tools = a.allowed_tools;
    s.system_prompt = a.system_prompt;
    s.name = a.name;
    s.description = a.description;
    s.allowed_mcps = a.allowed_mcps;
    s.proactive = a.proactive.value_or(false);
    s.model = a.model;
    s.is_inherit_tools = a.is_inherit_tools.value_or(false);
    s.is_inherit_mcps = a.is_inherit_mcps.value_or(false);
    // The comparison is exact and case-sensitive. Any other text, or no location, leaves the field
    // as SessionSubAgent initialises it.
    if (a.location && *a.location == "global") s.location = acp::SessionSubAgentLocation::Global;
    if (a.location && *a.location == "project") s.location = acp::SessionSubAgentLocation::Project;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<acp::SessionCommand> convert_commands(const std::vector<agent_config::CommandConfig>& in) {
  std::vector<acp::SessionCommand> out;
  for (const auto& c : in) out.push_back({c.name, c.content});
  return out;
}

// Builds the session/new parameters for create_agent_session. Each list the caller gave replaces
// the configured one as a whole, without merging, so an empty list from the caller means none at
// all and not "use the configuration".
json session_new_params(const CreateSessionParams& p, const agent_config::SessionAgentSettings& cfg,
                        std::size_t& mcp_count) {
  const auto& mcp = p.mcp_servers ? *p.mcp_servers : cfg.mcp_servers;
  const auto& hooks = p.hooks ? *p.hooks : cfg.hooks;
  const auto& commands = p.commands ? *p.commands : cfg.commands;
  const auto& agents = p.agents ? *p.agents : cfg.agents;
  // Taken before filter_mcp_servers runs, so it counts the disabled and remote entries too: three
  // servers with one disabled give a count of 3 while params carries 2. It goes into a log line
  // and decides nothing.
  mcp_count = mcp.size();
  json params = json::object();
  params["agents"] = acp::serialize_subagents(convert_sub_agents(agents));
  params["commands"] = acp::serialize_commands(convert_commands(commands));
  params["cwd"] = p.directory;
  params["hooks"] = acp::serialize_hooks(agent_config::convert_hooks(hooks));
  params["mcpServers"] = acp::serialize_mcp_servers(filter_mcp_servers(mcp));
  // Both an absent settings value and an explicit JSON null are sent as an empty object, so the
  // agent gets no null here.
  params["settings"] = p.settings && !p.settings->is_null() ? *p.settings : json::object();
  return params;
}

// MCP server entries with their environment values hidden, for log lines.
json redact_params(json params) {
  // The function works on its own copy of params, so the request that is really sent keeps the
  // values. Parts without the expected shape are passed over, which lets any JSON be handed in.
  if (auto it = params.find("mcpServers"); it != params.end() && it->is_array()) {
    for (auto& server : *it) {
      if (auto env = server.find("env"); env != server.end() && env->is_array()) {
        for (auto& var : *env) {
          if (var.is_object() && var.contains("value")) var["value"] = "[redacted]";
        }
      }
    }
  }
  return params;
}

// The id the agent knows a stored session by: its own, unless the store keeps the agent's apart.
std::string agent_session_id_of(const VelkaStore* store, const std::string& session_id) {
  // A null store, a session without a record and a record without an agent id all fall back to
  // session_id. The agent id is written by create_agent_session when the two ids differ.
  auto record = store ? store->session(session_id) : std::nullopt;
  return record && record->agent_session_id ? *record->agent_session_id : session_id;
}

}  // namespace

// Decides which agent a create or connect talks to. A url without a workspace is taken as it is;
// otherwise the workspace's own agent is looked for, and started again if need be. If there is
// none, a named workspace is an error, while a request that named nothing gets an empty address
// and leaves the choice to the client options.
asio::awaitable<sv::Result<AgentAddress>> engine_agent_url(std::shared_ptr<fw::AppHandle> app,
                                                          std::optional<std::string> url, std::string directory,
                                                          std::optional<std::string> workspace_id) {
  // A server the caller named is that server: an agent of this machine at its port may be any
  // program's.
  if (url && !workspace_id) co_return AgentAddress{url, false, std::nullopt};
  auto registry = app->try_state<VelkaInstanceManager>();
  // There are three outcomes to keep apart: no value means there is no local instance to use, an
  // error means that bringing it back failed, and a value is a running instance.
  std::optional<sv::Result<InstanceInfo, InstanceError>> instance;
  if (registry) instance = co_await revive_local_instance(*registry, *app, workspace_id, directory);
  if (!instance) {
    if (!workspace_id) co_return AgentAddress{};
    SV_WARN("The workspace's agent is not running workspace_id={} directory={}", *workspace_id, directory);
    co_return sv::err(std::string(kAgentNotRunningText));
  }
  if (!*instance) {
    SV_ERROR("Failed to start the workspace's agent again directory={} error={}", directory, instance->error().text);
    co_return sv::err(instance->error().text);
  }
  std::optional<std::string> served = fmt::format("ws://127.0.0.1:{}/acp", (*instance)->port);
  if (served != url) SV_INFO("Using the workspace's agent at {} directory={}", *served, directory);
  co_return AgentAddress{served, true, (*instance)->workspace_id};
}

bool same_agent_server(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto x = sv::url::parse(a);
  auto y = sv::url::parse(b);
  if (!x || !y) return false;
  // Just the name localhost is folded into 127.0.0.1. No name lookup is done, so another name for
  // the same machine counts as a different host.
  auto host = [](const sv::url::Address& u) {
    std::string h = u.host_name();
    return h == "localhost" ? std::string("127.0.0.1") : h;
  };
  auto path = [](const sv::url::Address& u) { return u.path.empty() ? std::string("/") : u.path; };
  return x->scheme == y->scheme && host(*x) == host(*y) && x->port_or_default() == y->port_or_default() &&
         path(*x) == path(*y);
}

namespace {

// An address for the user's eyes: without credentials or query.
std::string shown_address(const std::string& url) {
  auto parsed = sv::url::parse(url);
  return parsed ? parsed->log_text : url;
}

// The failure of a connection to a server the caller named: when nothing answered there, or
// the server took the connection and answered nothing in time, the text says which server cannot
// be reached, with the client's reason.
std::string connect_failure(const std::optional<std::string>& named, const acp::VelkaError& e) {
  using Kind = acp::VelkaError::Kind;
  // Other kinds of failure mean that the server was reached or that the fault lies elsewhere, so
  // they keep the client's own text. The same holds when no server was named, as the user would
  // not recognise the address.
  if (named && (e.kind() == Kind::Connection || e.kind() == Kind::Timeout)) {
    return fmt::format("Cannot reach the agent server at {}: {}", shown_address(*named), e.display());
  }
  return e.display();
}

// Whether a live entry answers a connect for the local workspace `workspace_id` (its engine's
// agent, at whatever port it has now), or else for the server `url` (none: no server named).
bool entry_serves(const SessionEntry& e, const std::optional<std::string>& url,
                  const std::optional<std::string>& workspace_id) {
  // Asked for by workspace, the entry has to belong to an engine agent. An engine entry that
  // recorded no workspace id is accepted for any workspace, since there is nothing to compare.
  if (workspace_id) return e.engine && (!e.workspace_id || *e.workspace_id == *workspace_id);
  // Without a url there is nothing to contradict, and an entry with neither address cannot be
  // shown to be elsewhere, so both cases accept the live connection.
  if (!url || (!e.asked_url && !e.agent_url)) return true;
  if (e.engine) return false;
  // The address the caller once gave and the one really connected to may differ, so a match with
  // either is enough.
  return (e.asked_url && same_agent_server(*e.asked_url, *url)) || (e.agent_url && same_agent_server(*e.agent_url, *url));
}

std::string other_server_text(const std::string& session_id, const SessionEntry& e, const std::optional<std::string>& url,
                              const std::optional<std::string>& workspace_id) {
  // Dereferences url when workspace_id is absent. That holds because entry_serves accepts every
  // request that has neither, so a refusal without a workspace implies a url. Keep this call
  // behind that check.
  const std::string asked =
      workspace_id ? std::string("the agent of this workspace") : fmt::format("the agent server at {}", shown_address(*url));
  if (e.engine) {
    return fmt::format("Session {} belongs to the agent of the workspace in {}, not to {}", session_id, e.directory,
                       asked);
  }
  const std::string& at = e.asked_url ? *e.asked_url : *e.agent_url;
  return fmt::format("Session {} belongs to the agent server at {}, not to {}", session_id, shown_address(at),
                     workspace_id ? asked : shown_address(*url));
}

}  // namespace

namespace {

// Takes the slot by value so that the client outlives the map entry until the coroutine ends.
// Waiting for the slot's mutex lets a call already under way on this client finish before the
// connection is closed.
asio::awaitable<void> disconnect_slot(std::shared_ptr<ClientSlot> slot) {
  auto guard = co_await slot->mutex.lock();
  if (slot->client) co_await slot->client->disconnect();
}

}  // namespace

// Winds down the entry that insert pushed out of the map. Its event stream is stopped at once,
// while the disconnect is spawned on the stream's strand and not awaited, so the new connection is
// not held up by the old one. The completion handler drops any exception, as nobody is left to
// receive it.
void VelkaManager::end_entry(std::optional<SessionEntry> replaced) {
  if (!replaced) return;
  if (replaced->event_task) replaced->event_task->stop();
  if (replaced->client && replaced->event_task) {
    asio::co_spawn(replaced->event_task->strand, disconnect_slot(replaced->client), [](std::exception_ptr) {});
  }
}

// ---- a new session -----------------------------------------------------------------------------------

asio::awaitable<sv::Result<SessionRecord>> VelkaManager::create_agent_session(std::shared_ptr<fw::AppHandle> app,
                                                                              CreateSessionParams p) {
  // Trimming serves this check alone: a directory of nothing but spaces is refused, while an
  // accepted one is used exactly as given.
  if (sv::text::trim_unicode(p.directory).empty()) {
    SV_ERROR("Session create failed: directory cannot be empty");
    co_return sv::err(std::string("Workspace directory cannot be empty. Please select a valid workspace directory."));
  }
  SV_INFO("Creating new session directory={}", p.directory);
  SV_INFO("Received base_url parameter base_url={}", or_none(p.base_url));
  auto agent_url = co_await engine_agent_url(app, p.base_url, p.directory, p.workspace_id);
  if (!agent_url) co_return sv::err(agent_url.error());
  // A server the caller named (not the engine's own agent) is where the session lives.
  const std::optional<std::string> named = agent_url->engine ? std::nullopt : p.base_url;
  auto options = base_options();
  options.url = agent_url->url;
  SV_INFO("Set options.url options_url={}", or_none(options.url));
  // No session id and no automatic start: the client must connect to an agent that already runs
  // and must not load a session, because create_session below asks for a new one.
  options.session_id.reset();
  options.cwd = fs::path(p.directory);
  options.auto_start_process = false;
  auto slot = std::make_shared<ClientSlot>(acp::new_client(options));
  if (auto r = co_await slot->client->connect(); !r) {
    SV_ERROR("Failed to establish WebSocket connection error={}", r.error().display());
    co_return sv::err(connect_failure(named, r.error()));
  }
  auto cfg = agent_config::build_session_agent_settings(p.directory);
  std::size_t mcp_count = 0;
  json params = session_new_params(p, cfg, mcp_count);
  SV_INFO("Calling Velka CLI create_session with params directory={} title={} mcp_count={}", p.directory,
          clipped_debug(p.title), mcp_count);
  SV_DEBUG("Full create_session params params={}", redact_params(params).dump());
  // From here on the connection is open, so each early return has to disconnect the client before
  // it leaves.
  auto created = co_await slot->client->create_session(params);
  if (!created) {
    SV_ERROR("Failed to create session in Velka CLI error={} params={}", created.error().display(),
             redact_params(params).dump());
    co_await slot->client->disconnect();
    co_return sv::err(created.error().display());
  }
  const std::string agent_session_id = slot->client->session_id().value_or("");
  // An id the store or the map already holds names an earlier session (an agent started afresh
  // numbers its sessions from the start again): that session keeps its id, record and history,
  // and the new one is kept under an id of ours, while its client speaks to the agent with the
  // agent's id.
  auto store = store_of(*app);
  (void)co_await ready_for_use(store);
  // Claiming reserves the id until the entry is inserted, so two creations running at once cannot
  // end up with the same one. It must come after the store is ready, or ids of earlier sessions
  // could be missed. If the agent answers "s1" and the store already has an "s1", the result is a
  // different id.
  const std::string session_id = claim_session_id(agent_session_id, store.get());
  if (session_id != agent_session_id) {
    SV_WARN("Velka CLI gave the new session the id of an earlier one, keeping it under another session_id={} "
            "agent_session_id={}",
            session_id, agent_session_id);
  }
  SV_INFO("Session created and loaded in Velka CLI session_id={} directory={}", session_id, p.directory);
  auto receiver = slot->client->take_message_receiver();
  if (!receiver) {
    SV_ERROR("Failed to get message stream session_id={} error={}", session_id, receiver.error().display());
    // Without this the claimed id would stay reserved for a session that does not exist. Any
    // further early return added between the claim and the insert needs the same release.
    release_session_id(session_id);
    co_await slot->client->disconnect();
    co_return sv::err(receiver.error().display());
  }
  SessionEntry entry;
  entry.client = slot;
  entry.directory = p.directory;
  // What was asked for and what was connected to are kept side by side, because entry_serves
  // compares a later request with both.
  entry.asked_url = p.base_url;
  entry.agent_url = agent_url->url;
  entry.engine = agent_url->engine;
  entry.workspace_id = agent_url->workspace_id;
  // The receiver is moved into the stream, which from now on is its one reader. The task has to
  // exist before the insert, since end_entry and disconnect_all stop the stream through the entry.
  entry.event_task = start_event_stream(app, *this, session_id, p.directory, std::move(*receiver), slot, true);
  const auto now = sv::now_millis();
  entry.connected_at = now;
  entry.connected = true;
  end_entry(insert(session_id, entry));
  SV_INFO("Session state stored in manager session_id={} total_sessions={}", session_id, session_count());
  SessionRecord record;
  record.id = session_id;
  record.title = p.title;
  record.directory = p.directory;
  record.created_at = now;
  record.updated_at = now;
  record.status = std::string(kStatusIdle);
  // Left empty for the workspace's own agent: its port can change between runs, so a saved address
  // could point at another program later.
  record.base_url = named;
  // Stored just when the ids differ. connect_velka reads it back through agent_session_id_of, so
  // without it a reconnect would ask the agent for our id and reach the wrong session or none.
  if (session_id != agent_session_id) record.agent_session_id = agent_session_id;
  // With no store the session still works, but it lives in the map alone and its record is not
  // saved.
  if (store) {
    bool added = store->update([&](StoreChange& s) { return s.add_session(record); });
    // Only a connection of this very session, made since the check above, gets here first.
    if (!added) SV_WARN("Session already in the store, its record kept session_id={}", session_id);
    (void)co_await flush_on_blocking(*app, store);  // on disk before it is answered
  }
  SV_INFO("Session created and saved to store session_id={} directory={} title={}", session_id, p.directory,
          clipped_debug(p.title));
  co_return record;
}

// ---- a connection to an existing session ---------------------------------------------------------------

asio::awaitable<sv::Result<VelkaConnectResult>> VelkaManager::connect_velka(std::shared_ptr<fw::AppHandle> app,
                                                                            std::optional<std::string> url,
                                                                            std::optional<std::string> session_id,
                                                                            std::optional<std::string> directory,
                                                                            std::optional<std::string> workspace_id) {
  // Built before the arguments are checked, so a missing directory is passed as an empty string
  // here and refused two lines further down.
  auto cfg = agent_config::build_session_agent_settings(directory.value_or(""));
  if (!session_id) co_return sv::err(std::string("session_id is required for connect_velka"));
  if (!directory) co_return sv::err(std::string("directory is required for connect_velka"));
  // One connection attempt per session at a time: a second caller waits and then finds the
  // session connected.
  auto lock = connect_lock(*session_id);
  // Held until the coroutine returns, on the error paths as well. It covers the check, the
  // connection and the insert, which is what keeps two callers from both opening a client for the
  // same session.
  auto held = co_await lock->lock();
  {
    // The block ends before the next co_await on purpose. A std::mutex has to be released by the
    // thread that took it, and a coroutine may resume on another thread.
    std::lock_guard map_lock(mutex_);
    SV_DEBUG("connect_velka - checking if session already exists session_id={} total_sessions={}", *session_id,
             sessions_.size());
    auto it = sessions_.find(*session_id);
    if (it != sessions_.end() && it->second.connected) {
      // A session lives on one server: asked for at another, it is not that server's session.
      if (!entry_serves(it->second, url, workspace_id)) {
        SV_WARN("Session is connected at another agent server session_id={}", *session_id);
        co_return sv::err(other_server_text(*session_id, it->second, url, workspace_id));
      }
      SV_INFO("Session already connected, returning existing snapshot session_id={}", *session_id);
      // Answers with the directory the live entry was connected with, which may differ from the
      // one in this request.
      co_return VelkaConnectResult{true, *session_id, it->second.directory};
    }
    if (it != sessions_.end()) SV_WARN("Session exists but not connected, will reconnect session_id={}", *session_id);
    else SV_DEBUG("Session not found in manager, will create new connection session_id={}", *session_id);
  }
  SV_INFO("Connecting new session session_id={} directory={}", *session_id, *directory);
  auto agent_url = co_await engine_agent_url(app, url, *directory, workspace_id);
  if (!agent_url) co_return sv::err(agent_url.error());
  const std::optional<std::string> named = agent_url->engine ? std::nullopt : url;
  auto store = store_of(*app);
  (void)co_await ready_for_use(store);
  auto options = base_options();
  options.url = agent_url->url;
  // The client has to load the session under the agent's id, while the map, the store and the log
  // lines go on using ours. For most of this function the two must not be swapped.
  options.session_id = agent_session_id_of(store.get(), *session_id);
  if (*options.session_id != *session_id) {
    SV_INFO("The agent knows the session by another id session_id={} agent_session_id={}", *session_id,
            *options.session_id);
  }
  options.cwd = fs::path(*directory);
  // An agent of its own is started only when neither a server nor a workspace was named: one
  // started in place of either would take the session somewhere the user did not ask for.
  options.auto_start_process = !url && !workspace_id;
  // Unlike a new session, a reconnect takes no lists from the caller: servers, hooks, commands and
  // sub-agents all come from the directory's configuration as it is now, so edits made since the
  // session was created take effect.
  options.mcp_servers = filter_mcp_servers(cfg.mcp_servers);
  options.hooks = agent_config::convert_hooks(cfg.hooks);
  options.commands = convert_commands(cfg.commands);
  options.agents = convert_sub_agents(cfg.agents);
  auto slot = std::make_shared<ClientSlot>(acp::new_client(options));
  // The store is written further down, after the connection stands, so a failed attempt leaves an
  // existing record as it was.
  if (auto r = co_await slot->client->connect(); !r) {
    SV_ERROR("Failed to establish WebSocket connection session_id={} error={}", *session_id, r.error().display());
    co_return sv::err(connect_failure(named, r.error()));
  }
  auto receiver = slot->client->take_message_receiver();
  if (!receiver) {
    SV_ERROR("Failed to get message stream session_id={} error={}", *session_id, receiver.error().display());
    co_await slot->client->disconnect();
    co_return sv::err(receiver.error().display());
  }
  const auto now = sv::now_millis();
  if (store) {
    store->update([&](StoreChange& s) {
      // A known session keeps its title, status, creation time and agent id. A base_url from an
      // earlier connection is overwritten even with nothing, so a session now served by the
      // workspace's agent no longer carries an old address.
      if (auto* r = s.session(*session_id)) {
        r->updated_at = now;
        r->directory = *directory;
        r->base_url = named;
        return;
      }
      // The store has not seen this id, so a record without a title is made for it, with creation
      // and update at the same moment.
      SessionRecord r;
      r.id = *session_id;
      r.directory = *directory;
      r.base_url = named;
      r.created_at = now;
      r.updated_at = now;
      r.status = std::string(kStatusIdle);
      s.add_session(std::move(r));
    });
    (void)co_await flush_on_blocking(*app, store);
  }
  SessionEntry entry;
  entry.client = slot;
  entry.directory = *directory;
  entry.asked_url = url;
  entry.agent_url = agent_url->url;
  entry.engine = agent_url->engine;
  entry.workspace_id = agent_url->workspace_id;
  entry.connected_at = now;
  entry.connected = true;
  entry.event_task = start_event_stream(app, *this, *session_id, *directory, std::move(*receiver), slot, false);
  // An entry that was found but not connected is still in the map at this point. The insert
  // replaces it and hands it back, and end_entry stops its stream and closes its client.
  end_entry(insert(*session_id, entry));
  SV_INFO("Session connected and stored session_id={} total_sessions={}", *session_id, session_count());
  co_return VelkaConnectResult{true, *session_id, *directory};
}

// ---- interrupt and disconnect ----------------------------------------------------------------------------

asio::awaitable<sv::Status> VelkaManager::interrupt(std::string session_id) {
  SV_INFO("Interrupt requested session_id={}", session_id);
  auto found = entry(session_id);
  if (!found) co_return sv::err(fmt::format("Session {} not found", session_id));
  if (!found->connected) co_return sv::err(fmt::format("Session {} not connected", session_id));
  // This own reference keeps the client alive across the waits below, even if the session is
  // removed from the map meanwhile.
  std::shared_ptr<ClientSlot> slot = found->client;
  auto guard = co_await slot->mutex.lock();
  auto r = co_await slot->client->interrupt();
  if (!r) {
    SV_ERROR("Failed to interrupt session session_id={} error={}", session_id, r.error().display());
    co_return sv::err(fmt::format("Failed to interrupt: {}", r.error().display()));
  }
  SV_INFO("Interrupt signal sent successfully session_id={}", session_id);
  // Permission requests still waiting would hold the agent's turn open: answer them cancelled.
  auto answered = co_await slot->client->cancel_pending_permissions();
  // A failure here is logged and not returned, because the interrupt itself has already been sent
  // and the caller is told about that.
  if (!answered) {
    SV_WARN("Failed to cancel pending permissions session_id={} error={}", session_id,
            answered.error().display());
  } else if (*answered > 0) {
    SV_INFO("Pending permissions cancelled session_id={} count={}", session_id, *answered);
  }
  co_return sv::Status{};
}

// Works through a list of ids taken at the start, one session after another, so the time adds up
// over slow disconnects. Sessions that appear while it runs are not in the list and stay
// connected.
asio::awaitable<VelkaConnectResult> VelkaManager::disconnect_all() {
  auto ids = session_ids();
  SV_INFO("Disconnecting all sessions session_count={}", ids.size());
  for (const auto& id : ids) {
    // Removing the entry first takes it out of reach of new lookups before its client is closed.
    // No value means that someone else removed it in the meantime.
    auto e = remove(id);
    if (!e) continue;
    // Stopped before waiting for the slot, so the stream is already told to end when the
    // connection goes down.
    if (e->event_task) e->event_task->stop();
    if (e->client) {
      auto guard = co_await e->client->mutex.lock();
      if (e->client->client) co_await e->client->client->disconnect();
    }
    SV_INFO("Session disconnected session_id={}", id);
  }
  VelkaConnectResult r;
  std::lock_guard lock(mutex_);
  // The map is normally empty by now, and the default result is returned. Otherwise a session was
  // added during the waits, and the first one in the map is reported. Nothing is awaited while
  // this lock is held.
  if (!sessions_.empty()) {
    const auto& [id, entry] = *sessions_.begin();
    r.connected = entry.connected;
    r.session_id = id;
    r.directory = entry.directory;
  }
  co_return r;
}

}  // namespace sorvanti::velka

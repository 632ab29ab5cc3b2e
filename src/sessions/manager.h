// The session manager: every live agent session by its id (the one the agent gave it, or one of
// ours when an earlier session has that id: claim_session_id), each with its own protocol client,
// which speaks to the agent with the agent's id, and event-stream task. The manager ties the rooms
// of the sessions part:
//   velka/translator.h      the agent's messages into stored messages, parts, todos, permissions
//                           and interface events (no sockets; table-tested)
//   velka/event_stream.h    a session's task that feeds the translator and does the waiting work
//   velka/session_events.h  the interface events' payloads and their sending
//   velka/tool_texts.h      a tool call's title, output, status and path
//   velka/connection.cpp    create_agent_session, connect_velka, interrupt, disconnect_all
//   velka/prompt.h          send_prompt and its eight steps
//   velka/answers.h         permission_respond, question_respond
//   velka/manager.cpp       the map, the clients' options, mode and model, turn-end observers
//
// For the scheduler (and anyone else that drives a session without the interface):
//   auto record = co_await manager->create_agent_session(app, {directory, title, base_url, workspace_id});
//   auto sent   = co_await manager->send_prompt(app, record->id, prompt_text, {});
//   manager->subscribe_turn_ends([](const TurnEnd& end) { ... });   // or:
//   auto end    = co_await manager->wait_for_turn_end(record->id, timeout);
//   auto stop   = co_await manager->interrupt(record->id);
// A turn end also closes the run of task_instances.json that names the session
// (velka/runs_file.h).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent_config/records.h"
#include "sorvanti/log.h"
#include "sorvanti/result.h"
#include "acp/client.h"
#include "sessions/answers.h"
#include "sessions/event_stream.h"
#include "engine/instance.h"
#include "sessions/log_text.h"
#include "sessions/prompt.h"
#include "sessions/records.h"
#include "sessions/tool_texts.h"
#include "sessions/translator.h"

namespace fw {
class AppHandle;
}

namespace sorvanti::velka {

class VelkaStore;

// Where a session's agent is: `url` (none: the protocol client's default) and whether it is the
// engine's own local agent (else a server the caller named, or none).
struct AgentAddress {
  std::optional<std::string> url;
  bool engine = false;
  std::optional<std::string> workspace_id;  // the engine's agent: the workspace it was started for
};

// The address of the agent for a session of `directory`. A session of a local workspace
// (`workspace_id`) is served by the agent the engine started for that workspace, at whatever
// port it has now, started again through the engine when it has ended; when the engine runs no
// agent for it the answer is kAgentNotRunningText, and no other address is tried. A named server
// (`url`, no workspace) is that server and nothing else. With neither, the engine's agent of the
// folder when there is one, else none (the client's default). A failed start answers its text.
boost::asio::awaitable<sv::Result<AgentAddress>> engine_agent_url(
    std::shared_ptr<fw::AppHandle> app, std::optional<std::string> url, std::string directory,
    std::optional<std::string> workspace_id);

// Whether two agent addresses name the same server (scheme, host, port and path; "localhost"
// and 127.0.0.1 are one host).
bool same_agent_server(const std::string& a, const std::string& b);

struct SessionEntry {
  std::shared_ptr<ClientSlot> client;
  std::string directory;
  // The address the session was connected at as the caller gave it, and the one its client
  // uses (the engine's current one for its own agent); both none when unknown. A connect that
  // names another server is not answered with this entry. `engine`: the agent is the engine's
  // own for the folder, whose local port changes when the engine starts it again.
  std::optional<std::string> asked_url;
  std::optional<std::string> agent_url;
  bool engine = false;
  // The local workspace whose engine agent serves the session, when the caller named one.
  std::optional<std::string> workspace_id;
  std::shared_ptr<EventTask> event_task;
  std::uint64_t connected_at = 0;
  bool connected = true;
};

struct VelkaConnectResult {
  bool connected = false;
  std::optional<std::string> session_id;
  std::optional<std::string> directory;
};
nlohmann::ordered_json serialize_velka_connect_result(const VelkaConnectResult& r);

// The inputs of a new session; the five configuration inputs replace the agent configuration's
// values when given.
struct CreateSessionParams {
  std::string directory;
  std::optional<std::string> title;
  std::optional<std::string> base_url;
  // The local workspace the session is made for: its engine agent serves it, whatever
  // `base_url` says. None: the session lives at `base_url`, a server the caller names.
  std::optional<std::string> workspace_id;
  std::optional<std::vector<agent_config::McpServerConfig>> mcp_servers;
  std::optional<agent_config::HooksMap> hooks;
  std::optional<std::vector<agent_config::CommandConfig>> commands;
  std::optional<std::vector<agent_config::SubAgentConfig>> agents;
  std::optional<nlohmann::json> settings;
};

// The end of a turn of a session: normal (the agent's task finish) or with the agent's error.
struct TurnEnd {
  std::string session_id;
  bool failed = false;
};

// Adjusts the options of the clients the manager opens (tests shorten the waits).
using SessionClientTuning = std::function<void(acp::VelkaOptions&)>;

class VelkaManager {
 public:
  // `client_log_level`: the log level every client the manager opens takes.
  explicit VelkaManager(sv::log::Level client_log_level = sv::log::Level::Info);

  void set_client_tuning(SessionClientTuning tuning);

  // ---- the map ----
  std::size_t session_count() const;
  std::optional<SessionEntry> entry(const std::string& session_id) const;
  // Inserts, answering the entry it replaced (whose client and task the caller ends).
  std::optional<SessionEntry> insert(const std::string& session_id, SessionEntry entry);
  std::optional<SessionEntry> remove(const std::string& session_id);
  std::vector<std::string> session_ids() const;
  // The id a new session is kept under, given the id its agent gave it: that id, unless a
  // session of the map or of `store`, or another new session not yet inserted, has it (an agent
  // started afresh numbers its sessions from the start again); then an id of ours made from it.
  // The id is held for the caller until it inserts its entry under it or lets it go.
  std::string claim_session_id(const std::string& agent_session_id, const VelkaStore* store);
  void release_session_id(const std::string& session_id);

  // ---- operations (each answers the text the interface gets on failure) ----
  boost::asio::awaitable<sv::Result<SessionRecord>> create_agent_session(
      std::shared_ptr<fw::AppHandle> app, CreateSessionParams params);
  boost::asio::awaitable<sv::Result<VelkaConnectResult>> connect_velka(
      std::shared_ptr<fw::AppHandle> app, std::optional<std::string> url,
      std::optional<std::string> session_id, std::optional<std::string> directory,
      std::optional<std::string> workspace_id = std::nullopt);
  boost::asio::awaitable<sv::Status> send_prompt(std::shared_ptr<fw::AppHandle> app,
                                                 std::optional<std::string> session_id,
                                                 std::string text,
                                                 std::optional<std::vector<PromptFileInput>> files);
  boost::asio::awaitable<sv::Status> interrupt(std::string session_id);
  boost::asio::awaitable<VelkaConnectResult> disconnect_all();
  boost::asio::awaitable<sv::Status> permission_respond(std::shared_ptr<fw::AppHandle> app,
                                                       std::string request_id, std::string option_id,
                                                       std::optional<std::string> session_id);
  boost::asio::awaitable<sv::Status> question_respond(std::shared_ptr<fw::AppHandle> app,
                                                     std::string session_id, std::string question_id,
                                                     std::vector<QuestionAnswerInput> answers);
  boost::asio::awaitable<sv::Result<nlohmann::json>> config_get(std::string session_id, std::string key);
  boost::asio::awaitable<sv::Status> config_set(std::string session_id, std::string key,
                                                nlohmann::json value);

  // ---- turn ends ----
  using TurnEndFn = std::function<void(const TurnEnd&)>;
  std::uint64_t subscribe_turn_ends(TurnEndFn fn);
  void unsubscribe_turn_ends(std::uint64_t id);
  // Waits for the next turn end of the session (none when `timeout` passes first).
  boost::asio::awaitable<std::optional<TurnEnd>> wait_for_turn_end(std::string session_id,
                                                                  std::chrono::milliseconds timeout);
  void notify_turn_end(const TurnEnd& end);
  // The event stream of `client` ended: the entry (if it still holds that client) is marked not
  // connected, so the next velka_connect opens a new connection.
  void stream_ended(const std::string& session_id, const std::shared_ptr<ClientSlot>& client);

  // The work after a turn's end (its calendar row, the scheduler's run record) goes on after the
  // page hears of the end. Each such piece of work holds a token from before the end is sent
  // until it is done; work that must come last (a reset deleting the data folder) waits for the
  // tokens to be given back. `wait_turn_tails` answers false when `timeout` passed first.
  std::shared_ptr<void> turn_tail();
  std::size_t turn_tails() const;
  bool wait_turn_tails(std::chrono::milliseconds timeout) const;

 private:
  acp::VelkaOptions base_options() const;
  void end_entry(std::optional<SessionEntry> replaced);
  std::shared_ptr<AsyncMutex> connect_lock(const std::string& session_id);

  sv::log::Level client_log_level_;
  mutable std::mutex mutex_;  // over the map; held only for look-ups and changes
  std::map<std::string, SessionEntry> sessions_;
  std::set<std::string> claimed_;  // ids of new sessions not yet inserted
  SessionClientTuning tuning_;
  std::unordered_map<std::string, std::weak_ptr<AsyncMutex>> connect_locks_;

  std::mutex observers_mutex_;
  std::uint64_t next_observer_ = 1;
  std::map<std::uint64_t, TurnEndFn> observers_;

  struct TurnTails {
    mutable std::mutex mutex;
    mutable std::condition_variable done;
    std::size_t count = 0;
  };
  std::shared_ptr<TurnTails> tails_ = std::make_shared<TurnTails>();
};

}  // namespace sorvanti::velka

// Agent sessions: the rows of this area.
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "commands/areas.h"
#include "commands/records.h"
#include "sorvanti/clock.h"
#include "sorvanti/blocking.h"
#include "sorvanti/log.h"
#include "engine/instance.h"
#include "sessions/manager.h"
#include "sessions/store.h"

namespace sorvanti::commands {
namespace {

// Serves the velka_* commands, which create, connect, prompt and configure agent sessions and read
// back what the session store holds. The table in sessions_rows ties a command name to a
// coroutine, and that coroutine's request struct names in fields() the arguments and shared state
// it takes. Live work goes through VelkaManager, listings and titles through VelkaStore, and
// workspace configuration straight to the client of a running instance. The bodies turn results
// into ordered JSON or an error text, and calls that only succeed or fail answer null. Store
// changes that must report their write also wait for a flush on the blocking pool.
constexpr std::string_view kLogTarget = "sorvanti::commands::velka";
namespace asio = boost::asio;
using ordered_json = nlohmann::ordered_json;
using Text = std::string;
using velka::VelkaManager;
using velka::VelkaStore;
using Manager = std::shared_ptr<VelkaManager>;
using Store = std::shared_ptr<VelkaStore>;

// ---- requests ----------------------------------------------------------------------------------
// The arguments are read first, then the managed state the command uses.

struct SessionCreateArgs {
  // Shared ownership keeps the manager alive as long as the request exists, which is until the
  // coroutine that took the request by value has finished.
  Manager manager;
  Store store;
  SessionCreateRequest input;
  static auto fields() {
    // The order of this tuple sets the reading order, not the order of the members: input comes
    // first here although it is declared last. Keep shared state at the end when adding an
    // argument.
    return std::tuple{arg("input", &SessionCreateArgs::input), arg("manager", &SessionCreateArgs::manager), arg("store", &SessionCreateArgs::store)};
  }
};

struct ConnectRequest {
  Manager manager;
  VelkaConnectRequest input;
  static auto fields() {
    return std::tuple{arg("input", &ConnectRequest::input), arg("manager", &ConnectRequest::manager)};
  }
};

struct DisconnectRequest {
  Manager manager;
  static auto fields() { return std::tuple{arg("manager", &DisconnectRequest::manager)}; }
};

struct PromptRequest {
  Manager manager;
  // An absent session id travels on to send_prompt as nullopt, which stays distinct from an empty
  // string.
  std::optional<Text> session_id;
  Text text;
  // Absent and empty are kept apart: nullopt means no list was given, an empty vector means a list
  // without entries.
  std::optional<std::vector<velka::PromptFileInput>> files;
  static auto fields() {
    return std::tuple{arg("sessionId", &PromptRequest::session_id), arg("text", &PromptRequest::text), arg("files", &PromptRequest::files), arg("manager", &PromptRequest::manager)};
  }
};

struct InterruptRequest {
  Manager manager;
  Text session_id;
  static auto fields() {
    return std::tuple{arg("sessionId", &InterruptRequest::session_id), arg("manager", &InterruptRequest::manager)};
  }
};

// sessionId is optional: without it the reply goes to the connected session whose client holds
// the request (request ids repeat across connections).
struct PermissionRespondRequest {
  Manager manager;
  Store store;
  Text request_id;
  Text option_id;
  std::optional<Text> session_id;
  static auto fields() {
    return std::tuple{arg("requestId", &PermissionRespondRequest::request_id), arg("optionId", &PermissionRespondRequest::option_id), arg("sessionId", &PermissionRespondRequest::session_id), arg("manager", &PermissionRespondRequest::manager), arg("store", &PermissionRespondRequest::store)};
  }
};

struct QuestionRespondRequest {
  Manager manager;
  Store store;
  Text session_id;
  Text question_id;
  std::vector<velka::QuestionAnswerInput> answers;
  static auto fields() {
    return std::tuple{arg("sessionId", &QuestionRespondRequest::session_id), arg("questionId", &QuestionRespondRequest::question_id), arg("answers", &QuestionRespondRequest::answers), arg("manager", &QuestionRespondRequest::manager), arg("store", &QuestionRespondRequest::store)};
  }
};

struct StoreRequest {
  Store store;
  static auto fields() { return std::tuple{arg("store", &StoreRequest::store)}; }
};

struct StoreSessionRequest {
  Store store;
  Text session_id;
  static auto fields() {
    return std::tuple{arg("sessionId", &StoreSessionRequest::session_id), arg("store", &StoreSessionRequest::store)};
  }
};

// Addresses a value by session and goes through the manager; WorkspaceConfigGetRequest addresses
// it by workspace and needs no session.
struct ConfigGetRequest {
  Manager manager;
  Text session_id;
  Text key;
  static auto fields() {
    return std::tuple{arg("sessionId", &ConfigGetRequest::session_id), arg("key", &ConfigGetRequest::key), arg("manager", &ConfigGetRequest::manager)};
  }
};

struct WorkspaceConfigGetRequest {
  // Bound under the name instanceMgr in fields(), so renaming this member does not change the name
  // it is looked up by.
  std::shared_ptr<velka::VelkaInstanceManager> registry;
  Text workspace_id;
  Text key;
  static auto fields() {
    return std::tuple{arg("workspaceId", &WorkspaceConfigGetRequest::workspace_id), arg("key", &WorkspaceConfigGetRequest::key), arg("instanceMgr", &WorkspaceConfigGetRequest::registry)};
  }
};

struct ConfigSetArgs {
  Manager manager;
  ConfigSetRequest input;
  static auto fields() {
    return std::tuple{arg("input", &ConfigSetArgs::input), arg("manager", &ConfigSetArgs::manager)};
  }
};

struct SessionUpdateRequest {
  Store store;
  Text session_id;
  // Leaving the title out clears it: retitle assigns this optional as it is, so nullopt replaces
  // whatever title was stored.
  std::optional<Text> title;
  static auto fields() {
    return std::tuple{arg("sessionId", &SessionUpdateRequest::session_id), arg("title", &SessionUpdateRequest::title), arg("store", &SessionUpdateRequest::store)};
  }
};

// ---- helpers -----------------------------------------------------------------------------------

Outcome status_answer(sv::Status st) {
  if (!st) return sv::err(std::move(st).error());
  // Success carries no value, so the caller receives JSON null; only a failed status becomes an
  // error with its text.
  return ordered_json(nullptr);
}

// Runs on the blocking pool: a write that must report its outcome waits for the file.
auto flush_job(Store store) {
  // The job owns its own shared_ptr, so the store stays alive until the flush ends, whatever
  // happens to the request that started it.
  return [store = std::move(store)] { return store->flush(); };
}

// Sets the title and the update time of one session within a single store update. An unknown id
// changes nothing and gives nullopt, which session_update later turns into its "Session not found"
// error.
std::optional<velka::SessionRecord> retitle(VelkaStore& store, const std::string& session_id,
                                            const std::optional<Text>& title) {
  const auto now = sv::now_millis();
  return store.update([&](velka::StoreChange& s) -> std::optional<velka::SessionRecord> {
    auto* r = s.session(session_id);
    if (!r) return std::nullopt;
    r->title = title;
    r->updated_at = now;
    // Returns a copy, so the caller can build its answer after the callback has ended without
    // holding a pointer into the store's data.
    return *r;
  });
}

// Writes one message as an object with "info" first and "parts" second. A message without parts
// still gets an empty array, so both keys are present in every answer. The velka_session_messages
// row derives its key list from this same function, so a key added here shows up there too.
ordered_json message_answer(const velka::MessageWithParts& m) {
  ordered_json item = ordered_json::object();
  item["info"] = velka::to_answer(m.info);
  ordered_json parts = ordered_json::array();
  for (const auto& p : m.parts) parts.push_back(velka::to_answer(p));
  item["parts"] = std::move(parts);
  return item;
}

ordered_json messages_answer(const VelkaStore& store, const std::string& session_id) {
  ordered_json out = ordered_json::array();
  for (const auto& m : store.messages_with_parts(session_id)) out.push_back(message_answer(m));
  return out;
}

// Builds a payload from an empty path and no error just to read its keys. The list thus comes from
// the function that writes the real answer and needs no separate upkeep.
std::vector<std::string> save_state_keys() {
  return keys_in(ordered_json(velka::save_state_payload({}, std::nullopt)));
}

// Works like save_state_keys: an answer made from empty inputs supplies the key names, and its
// values are thrown away.
std::vector<std::string> set_aside_keys() {
  return keys_in(ordered_json(velka::set_aside_answer({}, std::nullopt, {})));
}

// Names the JSON kind for the log line in workspace_config_get. Strings, numbers and booleans all
// come out as "other", so the log tells containers and null apart but not the scalars.
std::string_view type_word(const nlohmann::json& v) {
  if (v.is_null()) return "null";
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  return "other";
}

// Takes the input by value so that each field can be moved out of it. The mapping is written by
// hand: a field added to SessionCreateRequest reaches the manager only once it is also moved here.
velka::CreateSessionParams create_params(SessionCreateRequest input) {
  velka::CreateSessionParams p;
  p.directory = std::move(input.directory);
  p.title = std::move(input.title);
  p.base_url = std::move(input.base_url);
  p.workspace_id = std::move(input.workspace_id);
  p.mcp_servers = std::move(input.mcp_servers);
  p.hooks = std::move(input.hooks);
  p.commands = std::move(input.commands);
  p.agents = std::move(input.agents);
  p.settings = std::move(input.settings);
  return p;
}

// ---- bodies ------------------------------------------------------------------------------------

asio::awaitable<Outcome> session_create(std::shared_ptr<fw::AppHandle> app, SessionCreateArgs r) {
  // The input is moved out of the request because nothing reads it afterwards; r itself lives in
  // the coroutine frame and so survives the wait.
  SV_CO_TRY(created, co_await r.manager->create_agent_session(app, create_params(std::move(r.input))));
  co_return velka::to_answer(created);
}

// Parameters are taken by value on purpose: a coroutine may resume after its caller has returned,
// and a reference parameter would then dangle.
asio::awaitable<Outcome> connect(std::shared_ptr<fw::AppHandle> app, ConnectRequest r) {
  SV_CO_TRY(result, co_await r.manager->connect_velka(app, r.input.url, r.input.session_id, r.input.directory,
                                                               r.input.workspace_id));
  co_return velka::serialize_velka_connect_result(result);
}

asio::awaitable<Outcome> disconnect(std::shared_ptr<fw::AppHandle>, DisconnectRequest r) {
  // There is no error path here; the result goes through the same serializer as connect, so both
  // commands answer with the same keys.
  auto result = co_await r.manager->disconnect_all();
  co_return velka::serialize_velka_connect_result(result);
}

asio::awaitable<Outcome> prompt(std::shared_ptr<fw::AppHandle> app, PromptRequest r) {
  co_return status_answer(co_await r.manager->send_prompt(app, r.session_id, r.text, std::move(r.files)));
}

asio::awaitable<Outcome> interrupt(std::shared_ptr<fw::AppHandle>, InterruptRequest r) {
  co_return status_answer(co_await r.manager->interrupt(r.session_id));
}

asio::awaitable<Outcome> permission_respond(std::shared_ptr<fw::AppHandle> app, PermissionRespondRequest r) {
  // session_id is passed on as an optional, so the choice of a session when none is named is left
  // to the manager.
  co_return status_answer(
      co_await r.manager->permission_respond(app, r.request_id, r.option_id, r.session_id));
}

asio::awaitable<Outcome> question_respond(std::shared_ptr<fw::AppHandle> app, QuestionRespondRequest r) {
  co_return status_answer(
      co_await r.manager->question_respond(app, r.session_id, r.question_id, std::move(r.answers)));
}

asio::awaitable<Outcome> permission_list(std::shared_ptr<fw::AppHandle>, StoreRequest r) {
  ordered_json out = ordered_json::array();
  for (const auto& record : r.store->permissions()) out.push_back(velka::to_answer(record));
  co_return out;
}

// Whether the session store's writes fail (a full disk), for the page's banner.
asio::awaitable<Outcome> store_save_state(std::shared_ptr<fw::AppHandle>, StoreRequest r) {
  // Reports the directory that holds the store's file, not the file itself, along with the last
  // save error if there is one.
  co_return ordered_json(velka::save_state_payload(r.store->path().parent_path(), r.store->save_error()));
}

// What the store's load set aside of a damaged journal, for the page's notice; told until the
// user dismisses it. (Built outside the coroutine: no lambda in a coroutine's body.)
ordered_json set_aside_of(const velka::VelkaStore& store) {
  return velka::set_aside_answer(store.path().parent_path(), store.set_aside(), [&](const std::string& id) {
    // The leading true marks a session that is still in the store, so one without a title can be
    // told from an id that is no longer known, which gets a default SessionName.
    auto record = store.session(id);
    return record ? velka::SessionName{true, record->title} : velka::SessionName{};
  });
}

asio::awaitable<Outcome> store_set_aside(std::shared_ptr<fw::AppHandle>, StoreRequest r) {
  co_return set_aside_of(*r.store);
}

asio::awaitable<Outcome> store_set_aside_dismiss(std::shared_ptr<fw::AppHandle>, StoreRequest r) {
  r.store->dismiss_set_aside();
  co_return ordered_json(nullptr);
}

asio::awaitable<Outcome> config_get(std::shared_ptr<fw::AppHandle>, ConfigGetRequest r) {
  SV_CO_TRY(value, co_await r.manager->config_get(r.session_id, r.key));
  co_return ordered_json(value);
}

asio::awaitable<Outcome> workspace_config_get(std::shared_ptr<fw::AppHandle>, WorkspaceConfigGetRequest r) {
  SV_INFO("[velka_workspace_config_get] Called with workspace_id: {}, key: {}", r.workspace_id, r.key);
  auto instance = co_await velka::get_instance(*r.registry, r.workspace_id);
  // A workspace that is unknown and one that was never started look the same at this point, so a
  // single message covers both.
  if (!instance) {
    std::string e = fmt::format("Workspace {} not found or not started", r.workspace_id);
    SV_WARN("[velka_workspace_config_get] {}", e);
    co_return sv::err(std::move(e));
  }
  SV_DEBUG("[velka_workspace_config_get] Found workspace instance");
  // Both levels are tested because both are dereferenced below: the mutex through the outer
  // object, get_config through the inner client.
  if (!instance->global_client || !instance->global_client->client) {
    std::string e = fmt::format("Workspace {} has no client (remote mode?)", r.workspace_id);
    SV_WARN("[velka_workspace_config_get] {}", e);
    co_return sv::err(std::move(e));
  }
  SV_DEBUG("[velka_workspace_config_get] Got workspace client");
  auto client = instance->global_client;
  // Declared outside the block so that the result outlives the lock. The initial null is only a
  // placeholder, since get_config's result overwrites it on success and on failure alike.
  acp::VResult<nlohmann::json> value = nlohmann::json();
  {
    // The guard ends with this block, so the client is held for the one call and released before
    // the logging and serializing that follow. Widening the block would make other users of the
    // client wait for that work.
    auto guard = co_await client->mutex.lock();
    value = client->client->get_config(r.key);
  }
  if (!value) {
    SV_ERROR("[velka_workspace_config_get] Failed to get config: {}", value.error().display());
    co_return sv::err(value.error().display());
  }
  SV_INFO("[velka_workspace_config_get] Successfully retrieved config, key: {}, result type: {}", r.key,
          type_word(*value));
  if (r.key == "models") {
    // The replace handler swaps invalid UTF-8 for a substitute character. With the default strict
    // handler dump() would throw, and a log line would then fail the whole command.
    SV_DEBUG("[velka_workspace_config_get] Models config: {}",
             value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  co_return ordered_json(*value);
}

asio::awaitable<Outcome> config_set(std::shared_ptr<fw::AppHandle>, ConfigSetArgs r) {
  co_return status_answer(co_await r.manager->config_set(r.input.session_id, r.input.key, r.input.value));
}

asio::awaitable<Outcome> session_list(std::shared_ptr<fw::AppHandle>, StoreRequest r) {
  ordered_json out = ordered_json::array();
  for (const auto& record : r.store->sessions()) out.push_back(velka::to_answer(record));
  co_return out;
}

asio::awaitable<Outcome> session_get(std::shared_ptr<fw::AppHandle>, StoreSessionRequest r) {
  auto record = r.store->session(r.session_id);
  // An unknown id is not an error for this command: it answers null, while session_update reports
  // the same case as an error.
  if (!record) co_return ordered_json(nullptr);
  co_return velka::to_answer(*record);
}

// Changes the record first, then waits for the file, and only then answers. The flush runs even if
// no session matched, and a failed write is reported ahead of a missing session, so a caller sees
// "Session not found" only after a flush that succeeded.
asio::awaitable<Outcome> session_update(std::shared_ptr<fw::AppHandle> app, SessionUpdateRequest r) {
  auto updated = retitle(*r.store, r.session_id, r.title);
  // This command reports a failed write, so it writes at once (on the blocking pool).
  auto exec = app->blocking_pool().get_executor();
  sv::Status written = co_await sv::run_blocking(exec, flush_job(r.store));
  if (!written) co_return sv::err(std::move(written).error());
  if (!updated) co_return sv::err(std::string("Session not found"));
  co_return velka::to_answer(*updated);
}

asio::awaitable<Outcome> session_messages(std::shared_ptr<fw::AppHandle>, StoreSessionRequest r) {
  co_return messages_answer(*r.store, r.session_id);
}

asio::awaitable<Outcome> session_todo(std::shared_ptr<fw::AppHandle>, StoreSessionRequest r) {
  ordered_json out = ordered_json::array();
  for (const auto& item : r.store->todo_items(r.session_id)) out.push_back(ordered_json(item));
  co_return out;
}

}  // namespace

std::vector<CommandRow> sessions_rows() {
  constexpr auto connect_result = &written_keys<&velka::serialize_velka_connect_result, velka::VelkaConnectResult>;
  constexpr auto session = &listed_keys<velka::SessionRecord>;
  return {
      built<&connect>("velka_connect").answers(connect_result),
      built<&disconnect>("velka_disconnect").answers(connect_result),
      built<&prompt>("velka_prompt"),
      built<&interrupt>("velka_interrupt"),
      built<&permission_respond>("velka_permission_respond"),
      built<&question_respond>("velka_question_respond"),
      built<&permission_list>("velka_permission_list").answers(&listed_keys<velka::PermissionRecord>),
      built<&config_get>("velka_config_get"),
      built<&workspace_config_get>("velka_workspace_config_get"),
      built<&config_set>("velka_config_set"),
      built<&session_list>("velka_session_list").answers(session),
      built<&store_save_state>("velka_store_save_state").answers(&save_state_keys),
      built<&store_set_aside>("velka_store_set_aside").answers(&set_aside_keys),
      built<&store_set_aside_dismiss>("velka_store_set_aside_dismiss"),
      built<&session_get>("velka_session_get").answers(session),
      built<&session_create>("velka_session_create").answers(session),
      built<&session_update>("velka_session_update").answers(session),
      built<&session_messages>("velka_session_messages").answers(&written_keys<&message_answer, velka::MessageWithParts>),
      built<&session_todo>("velka_session_todo"),
  };
}

}  // namespace sorvanti::commands

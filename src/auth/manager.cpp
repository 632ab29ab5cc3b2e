/*
 * Finds out whether the user is signed in to the agent and stores who it is. check_authorization
 * drives the work in order: set up the starter workspace, get an agent instance for it, connect a
 * temporary client, authenticate and open a session, save the profile, then start the message
 * loop. File and database work runs on the blocking pool while the coroutine waits. The cache
 * holds the starter workspace's id and the last client, and its mutex guards both. An error from
 * the check means that one of the first two steps failed; an agent that refuses or cannot be
 * reached is answered with false.
 */
#include "auth/manager.h"

#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <random>

#include "database/connection.h"
#include "sorvanti/jsonkit.h"
#include "sorvanti/record_fields.h"
#include "sorvanti/blocking.h"
#include "sorvanti/log.h"
#include "sorvanti/uuid.h"
#include "sorvanti/clock.h"
#include "engine/instance.h"
#include "workspace/registry.h"
#include "workspace/user_profile.h"

namespace sorvanti::auth {
namespace {

constexpr std::string_view kLogTarget = "sorvanti::auth::manager";
namespace asio = boost::asio;

// Ends with the heading for the search notes, so the cause of a NotFound error is appended
// directly to it.
constexpr std::string_view kNotFoundPrefix =
    "Velka CLI not found. Please install via:\n  npm install -g velka-cli\n\nSearch notes:\n";

// The JSON form escapes quotes and line breaks, so a value cannot break out of its place in a log
// line.
std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

using namespace sv::jsonkit::fields;

// methodId is the one key an answer must have; without it the answer cannot be read, and
// authenticate treats that as a failed sign-in.
const auto kAuthenticateResultFields = std::tuple{
    defaulted("success", &ACPAuthenticateResult::success),
    required("methodId", &ACPAuthenticateResult::method_id),
    defaulted("userId", &ACPAuthenticateResult::user_id),
    defaulted("userName", &ACPAuthenticateResult::user_name),
    defaulted("email", &ACPAuthenticateResult::email),
    defaulted("avatar", &ACPAuthenticateResult::avatar)};

sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const nlohmann::json& v,
                              ACPAuthenticateResult& out) {
  // Set before the fields are read, so an answer that leaves out success counts as granted, while
  // an explicit false still overrides it.
  out.success = true;
  return sv::jsonkit::read_record("ACPAuthenticateResult", kAuthenticateResultFields, ctx, v, out);
}

workspace::UserProfile profile_of(const ACPAuthenticateResult& r) {
  // Filled by position, so this order must follow the members of UserProfile. success is not part
  // of the stored profile.
  return workspace::UserProfile{r.user_id, r.user_name, r.email, r.avatar, r.method_id};
}

// The table holds one profile, in the row with id 1, so signing in as another user replaces the
// previous one. created_at is missing from the update list on purpose of the conflict case: the
// first insert sets it and later saves change only updated_at.
constexpr const char* kUpsertProfile =
    "INSERT INTO user_profile (id, user_id, user_name, email, avatar, method_id, created_at, "
    "updated_at)\n         VALUES (1, ?, ?, ?, ?, ?, ?, ?)\n         ON CONFLICT(id) DO UPDATE "
    "SET\n            user_id = excluded.user_id,\n            user_name = "
    "excluded.user_name,\n            email = excluded.email,\n            avatar = "
    "excluded.avatar,\n            method_id = excluded.method_id,\n            updated_at = "
    "excluded.updated_at";

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string debug_form(const ACPAuthenticateResult& r, bool redact_email) {
  // An empty email is shown as "" even when redacted, so the log still tells whether the agent
  // sent one.
  std::string email = redact_email ? (r.email.empty() ? "\"\"" : "<redacted>") : quoted(r.email);
  return fmt::format(
      "ACPAuthenticateResult {{ success: {}, method_id: {}, user_id: {}, user_name: {}, email: "
      "{}, avatar: {} }}",
      r.success, quoted(r.method_id), quoted(r.user_id), quoted(r.user_name), email,
      quoted(r.avatar));
}

sv::Result<ACPAuthenticateResult> read_authenticate_result(const nlohmann::json& result) {
  sv::jsonkit::Ctx ctx;
  ACPAuthenticateResult out;
  if (auto e = read_value(ctx, result, out)) return sv::err(e->text());
  return out;
}

// Needs a client that is already connected. A missing connection or a failed session comes back as
// an error; a request that fails or gets an unreadable answer comes back as a value with success
// false. The caller therefore has to test both the result and its success flag.
asio::awaitable<::acp::VResult<ACPAuthenticateResult>> authenticate(::acp::VelkaClient& client) {
  if (!client.is_connected()) {
    co_return sv::err(::acp::VelkaError::connection("not connected, call connect_new() first"));
  }
  const auto& options = client.options();
  ACPAuthenticateResult result;
  // With no method configured nothing is sent: the result is a success with the method "none", and
  // opening the session below decides whether the agent accepts the client.
  if (!options.auth_method_id) {
    result.success = true;
    result.method_id = "none";
  } else {
    const std::string method = *options.auth_method_id;
    nlohmann::json params{{"methodId", method}};
    if (const auto& info = options.auth_method_info) {
      // An absent setting is sent as null, so methodInfo has its three keys whenever it is sent at
      // all.
      auto opt = [](const std::optional<std::string>& v) -> nlohmann::json {
        return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
      };
      params["methodInfo"] = {{"api_key", opt(info->api_key)},
                              {"base_url", opt(info->base_url)},
                              {"model_name", opt(info->model_name)}};
    }
    // The parameters can hold an API key, so they must stay out of this log line.
    SV_INFO("Sending authenticate request");
    auto reply = co_await client.request("authenticate", std::move(params));
    // Stays empty both when the request fails and when its answer cannot be read, which makes the
    // two cases one for the code below.
    std::optional<ACPAuthenticateResult> read;
    if (reply) {
      SV_DEBUG("Authenticate response received");
      if (auto r = read_authenticate_result(*reply)) read = std::move(r).value();
    }
    if (!read) {
      ACPAuthenticateResult failed;
      failed.success = false;
      // Names the method that was tried, since there is no answer to take it from;
      // check_authorization logs it.
      failed.method_id = method;
      co_return failed;
    }
    result = std::move(*read);
    SV_DEBUG("Authentication completed: {}", debug_form(result));
  }
  // The sign-in answer alone is not enough: the call succeeds only when a session can be opened as
  // well.
  auto session = co_await client.create_or_load_session();
  if (!session) co_return sv::err(std::move(session).error());
  SV_DEBUG("Authorization completed");
  co_return result;
}

// Opens the database anew for each save. The statement is declared after the connection and so is
// destroyed before it, an order to keep when moving these lines.
sv::Status save_user_profile(const std::filesystem::path& app_data_dir,
                             const ACPAuthenticateResult& r) {
  auto db = db::open_database(app_data_dir);
  if (!db) return sv::err(fmt::format("Database init failed: {}", db.error()));
  const auto now = static_cast<std::int64_t>(sv::now_millis());
  auto fail = [](const std::string& e) {
    return sv::err(fmt::format("Failed to save user profile to database: {}", e));
  };
  const workspace::UserProfile p = profile_of(r);
  auto stmt = db->prepare(kUpsertProfile);
  if (!stmt) return fail(stmt.error());
  // The values follow the question marks of kUpsertProfile one by one. now is bound twice, for
  // created_at and updated_at, and the first of these has no effect when the row already exists.
  if (auto st = stmt->bind_all(p.user_id, p.user_name, p.email, p.avatar, p.method_id, now, now);
      !st)
    return fail(st.error());
  if (auto st = stmt->run(); !st) return fail(st.error());
  SV_INFO("[AuthManager] User profile saved to database: userId={}, userName={}", p.user_id,
          p.user_name);
  return {};
}

// Only finds the data folder and hands over to the overload above. A folder that cannot be found
// is reported with the same prefix as a database that does not open.
sv::Status save_user_profile(fw::AppHandle& app, const ACPAuthenticateResult& r) {
  auto dir = app.app_data_dir();
  if (!dir) return sv::err(fmt::format("Database init failed: {}", dir.error()));
  return save_user_profile(*dir, r);
}

namespace {
// The profile write opens SQLite: it runs on the blocking pool. The job is built here, outside
// the coroutine that awaits it (HACKING.md).
auto save_profile_job(std::shared_ptr<fw::AppHandle> app, ACPAuthenticateResult r) {
  // The job owns its share of the handle and its own copy of the result, so it refers to nothing
  // in the frame of the waiting coroutine.
  return [app = std::move(app), r = std::move(r)] { return save_user_profile(*app, r); };
}
}  // namespace

// ---------------------------------------------------------------------------------------------

AuthManager::AuthManager(std::shared_ptr<AuthCache> cache,
                         std::shared_ptr<velka::VelkaInstanceManager> instances)
    : cache_(cache ? std::move(cache) : std::make_shared<AuthCache>()),
      instances_(std::move(instances)) {}

AuthManager::~AuthManager() = default;

namespace {
// The workspace registry's bootstrap: the registry with the starter workspace set up and saved.
sv::Result<workspace::WorkspaceList> bootstrap(fw::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return sv::err(fmt::format("Failed to resolve app data dir: {}", dir.error()));
  return workspace::bootstrap_workspaces(*dir);
}

// Step 1 writes files (the registry, the starter's folder): it runs on the blocking pool. The
// job holds the handle so that it outlives the run.
auto starter_job(AuthManager* manager, std::shared_ptr<fw::AppHandle> app) {
  // Only the handle is kept alive by the job. The manager is a bare pointer and must outlive the
  // run.
  return [manager, app = std::move(app)] { return manager->ensure_starter_workspace(*app); };
}
}  // namespace

// Tries the cached id first and falls back to looking up the starter. The registry is loaded in
// both cases, so the path returned is the current one; the cache only remembers which workspace
// was chosen. An id that is no longer in the list leads to the fallback, which stores the new one.
sv::Result<StarterWorkspace> AuthManager::ensure_starter_workspace(fw::AppHandle& app) {
  {
    // The inner block ends this shared lock before the exclusive one is taken further down. A
    // shared lock cannot be upgraded, so taking the second while holding the first would block the
    // thread on itself.
    std::shared_lock lock(cache_->mutex);
    if (cache_->starter_workspace_id) {
      auto list = SV_TRY(bootstrap(app));
      if (const auto* w = list.find(*cache_->starter_workspace_id)) {
        SV_DEBUG("[AuthManager] Using cached starter workspace: {}", w->id);
        return StarterWorkspace{w->id, w->path};
      }
    }
  }
  SV_INFO("[AuthManager] Bootstrapping workspaces to ensure starter exists");
  auto list = SV_TRY(bootstrap(app));
  if (const auto* w = list.starter()) {
    SV_INFO("[AuthManager] Found starter workspace: id={}, path={}", w->id, w->path);
    std::unique_lock lock(cache_->mutex);
    cache_->starter_workspace_id = w->id;
    return StarterWorkspace{w->id, w->path};
  }
  return sv::err("No starter workspace found after bootstrap");
}

// Has three outcomes: an address with a URL, an address without one when the agent could not be
// connected to, and an error for everything else. The caller turns the second into the answer
// false and passes the third on as an error.
asio::awaitable<sv::Result<AuthManager::InstanceAddress>> AuthManager::ensure_instance(
    fw::AppHandle& app, const std::string& id, const std::string& path) {
  SV_INFO("[AuthManager] Ensuring Velka instance is running");
  // The constructor replaces a null cache with a new one but keeps null instances as they are, so
  // the test is needed here.
  if (!instances_) co_return sv::err("instance registry not available");
  // An instance that is registered but not healthy is not used directly; it goes on to the call
  // below like a missing one.
  if (auto existing = co_await velka::get_instance(*instances_, id); existing && existing->healthy) {
    std::string url = fmt::format("ws://{}:{}/acp", existing->host, existing->port);
    SV_INFO("[AuthManager] Using existing instance at: {}", url);
    co_return InstanceAddress{url, {}};
  }
  // The agent started for the check is registered like any workspace's agent, so the next
  // check (and the starter workspace's engine) reuses it instead of starting another one.
  auto created = co_await velka::get_or_create_instance_detailed(*instances_, app, id, path,
                                                                 false, std::nullopt);
  if (!created) {
    const auto& e = created.error();
    using K = velka::InstanceError::Kind;
    switch (e.kind) {
      case K::NotFound:
        co_return sv::err(std::string(kNotFoundPrefix) + e.cause);
      case K::Connect:
        // Returned as a value, not an error, so that the check ends with false instead of a step 2
        // failure.
        co_return InstanceAddress{std::nullopt, e.cause};
      case K::Launch:
        co_return sv::err(fmt::format("Failed to start Velka CLI: {}", e.cause));
      case K::Argument:
      case K::Stopped:
        co_return sv::err(e.text);
    }
  }
  std::string url = fmt::format("ws://127.0.0.1:{}/acp", created->port);
  SV_INFO("[AuthManager] Velka CLI started at: {}", url);
  co_return InstanceAddress{url, {}};
}

// True means that the user is signed in, a session was opened and the message loop runs. False
// covers a failed connection, a refusal and a loop that does not start; an error names the step
// that failed, such as "[Step 2/3 - ensure_instance]".
asio::awaitable<sv::Result<bool>> AuthManager::check_authorization(fw::AppHandle& app) {
  SV_INFO("[AuthManager] Checking authorization status");
  auto exec = app.blocking_pool().get_executor();
  sv::Result<StarterWorkspace> starter = co_await sv::run_blocking(exec, starter_job(this, app.shared_from_this()));
  if (!starter) {
    co_return sv::err(fmt::format("[Step 1/3 - ensure_starter_workspace] {}", starter.error()));
  }
  SV_DEBUG("[AuthManager] ✓ Step 1/3: Starter workspace: {} at {}", starter->id, starter->path);

  auto address = co_await ensure_instance(app, starter->id, starter->path);
  if (!address) {
    co_return sv::err(fmt::format("[Step 2/3 - ensure_instance] {}", address.error()));
  }
  if (!address->url) {
    SV_ERROR("[AuthManager] WebSocket connection failed: {}", address->connection_error);
    co_return false;
  }
  const std::string url = *address->url;
  SV_DEBUG("[AuthManager] ✓ Step 2/3: Instance running at: {}", url);

  SV_INFO("[AuthManager] Step 3/3: Creating temporary client to check auth status");
  SV_DEBUG("[AuthManager] Using temporary session_id: {}", sv::uuid_v4());
  SV_INFO("[AuthManager] Creating VelkaClient with url: {}", url);
  auto options = ::acp::default_options();
  options.url = url;
  options.cwd = std::filesystem::path(starter->path);
  options.session_id.reset();
  options.timeout = request_timeout_;
  // With a method set, authenticate sends its request instead of taking the branch that reports
  // "none".
  options.auth_method_id = std::string(kAuthMethod);
  options.log_level = sv::log::global_level();
  options.blocking_executor = app.blocking_pool().get_executor();
  // Runs after the options are filled in, so it can override each of them, and before they are
  // moved into the client.
  if (client_tuning_) client_tuning_(options);
  auto client = ::acp::new_client(std::move(options));

  SV_INFO("[AuthManager] Connecting to {} with new SDK API", url);
  // Must come before authenticate, which refuses a client that is not connected.
  if (auto st = co_await client->connect_new(); !st) {
    SV_ERROR("[AuthManager] WebSocket connection failed: {}", st.error().display());
    co_return false;
  }
  SV_INFO("[AuthManager] WebSocket connection established");

  // Takes the client over, so the caller's pointer is empty afterwards and this has to be its last
  // use. The wrapper is made before the lock is taken, and only the exchange happens under it.
  auto keep_as_last = [this](std::unique_ptr<::acp::VelkaClient> c) {
    auto shared = std::make_shared<velka::SharedVelkaClient>(std::move(c));
    std::shared_ptr<velka::SharedVelkaClient> previous;
    {
      std::unique_lock lock(cache_->mutex);
      previous = std::exchange(cache_->last_client, std::move(shared));
    }
    // `previous` is released here, outside the lock.
  };

  auto auth = co_await authenticate(*client);
  if (!auth) {
    SV_WARN("[AuthManager] Authorization failed: {}", auth.error().display());
    // A client whose authorization ended in an error is still kept as the last one. A refusal
    // below is different: there the client is destroyed on return and the cached one stays.
    keep_as_last(std::move(client));
    co_return false;
  }
  const ACPAuthenticateResult& r = *auth;
  if (!r.success) {
    // No answer, an unreadable one or a refusal: not signed in, and nothing to store.
    SV_WARN("[AuthManager] Authorization not granted (method {})", r.method_id);
    co_return false;
  }
  SV_INFO("[AuthManager] Authorization successful for user: {}", r.user_name);
  SV_DEBUG(
      "[AuthManager] Auth result details: success={}, method_id={}, user_id={}, user_name={}, "
      "email={}, avatar={}",
      r.success, r.method_id, r.user_id, r.user_name, r.email.empty() ? "" : "<redacted>",
      r.avatar);
  SV_DEBUG("[AuthManager] Full auth_result: {}", debug_form(r));

  auto pool = app.blocking_pool().get_executor();
  sv::Status saved = co_await sv::run_blocking(pool, save_profile_job(app.shared_from_this(), r));
  // A profile that cannot be saved does not undo the sign-in; the check goes on and can still
  // answer true.
  if (!saved) {
    SV_WARN("[AuthManager] Failed to save user profile: {}", saved.error());
  } else {
    SV_INFO("[AuthManager] User profile saved to database");
  }

  // Comes before keep_as_last, which would leave client empty. If the loop does not start, the
  // client is dropped and the cached one stays, though the profile may already be stored.
  if (auto st = co_await client->start_message_handler(); !st) {
    SV_ERROR("[AuthManager] Failed to start message loop: {}", st.error().display());
    co_return false;
  }
  SV_INFO("[AuthManager] Message loop started");
  keep_as_last(std::move(client));
  SV_INFO("[AuthManager] Authorization check completed successfully");
  co_return true;
}

}  // namespace sorvanti::auth

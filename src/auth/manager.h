// The authorisation check behind auth_is_authorized: makes sure the starter workspace and its
// agent exist, asks the agent to authenticate the user and stores the signed-in user's profile.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "sorvanti/framework/app.h"
#include "sorvanti/result.h"
#include "acp/client.h"

namespace sorvanti::velka {
class VelkaInstanceManager;
struct SharedVelkaClient;
}  // namespace sorvanti::velka

namespace sorvanti::auth {

// The answer of the agent's "authenticate" request.
struct ACPAuthenticateResult {
  bool success = true;
  std::string method_id;
  std::string user_id;
  std::string user_name;
  std::string email;
  std::string avatar;
};

// ACPAuthenticateResult { success: true, method_id: "...", ... }. With redact_email the e-mail
// shows only whether it is set.
std::string debug_form(const ACPAuthenticateResult& r, bool redact_email = true);

// Reads the "result" of an authenticate reply ("methodId" required, the rest defaulted).
sv::Result<ACPAuthenticateResult> read_authenticate_result(const nlohmann::json& result);

// The method the check authenticates with.
inline constexpr std::string_view kAuthMethod = "oauth-velka";

// Sends "authenticate" with the options' method id (no request when there is none: success with
// method "none"), then sets up the session. A failed or unreadable reply answers success false
// without a session. Fails only when not connected or when the session set-up fails.
boost::asio::awaitable<::acp::VResult<ACPAuthenticateResult>> authenticate(
    ::acp::VelkaClient& client);

// Upserts the single user_profile row (id 1) with the answer's `UserProfile` (the workspace
// part's record): the first store creates it, later ones replace the profile columns and
// updated_at and keep created_at.
sv::Status save_user_profile(fw::AppHandle& app, const ACPAuthenticateResult& r);
sv::Status save_user_profile(const std::filesystem::path& app_data_dir,
                             const ACPAuthenticateResult& r);

// The check's own state.
struct AuthCache {
  mutable std::shared_mutex mutex;
  std::optional<std::string> starter_workspace_id;
  // The client of the latest check that reached the authentication answer; keeping it keeps
  // that client's connection and session alive until a later check replaces it.
  std::shared_ptr<velka::SharedVelkaClient> last_client;
};

struct StarterWorkspace {
  std::string id;
  std::string path;
};

class AuthManager {
 public:
  AuthManager(std::shared_ptr<AuthCache> cache,
              std::shared_ptr<velka::VelkaInstanceManager> instances);
  ~AuthManager();

  const std::shared_ptr<velka::VelkaInstanceManager>& instances() const { return instances_; }
  const std::shared_ptr<AuthCache>& cache() const { return cache_; }

  // Time-out of each request of the check's client (120 s); tests shorten it.
  void set_request_timeout(std::chrono::milliseconds t) { request_timeout_ = t; }
  // Adjusts the check's client options after they are built (tests shorten its waits).
  void set_client_tuning(std::function<void(::acp::VelkaOptions&)> tuning) {
    client_tuning_ = std::move(tuning);
  }

  // Signed in or not; the error texts of steps 1 and 2 otherwise.
  boost::asio::awaitable<sv::Result<bool>> check_authorization(fw::AppHandle& app);

  // Step 1: the starter workspace's id and folder.
  sv::Result<StarterWorkspace> ensure_starter_workspace(fw::AppHandle& app);

  // Step 2: the agent's address. The starter workspace's registered instance is reused; when
  // there is none, one is created and registered, so later checks reuse it.
  struct InstanceAddress {
    std::optional<std::string> url;      // none: the agent's connection failed
    std::string connection_error;        // when url is none
  };
  boost::asio::awaitable<sv::Result<InstanceAddress>> ensure_instance(
      fw::AppHandle& app, const std::string& id, const std::string& path);

 private:
  std::shared_ptr<AuthCache> cache_;
  std::shared_ptr<velka::VelkaInstanceManager> instances_;
  std::chrono::milliseconds request_timeout_{120'000};
  std::function<void(::acp::VelkaOptions&)> client_tuning_;
};

}  // namespace sorvanti::auth

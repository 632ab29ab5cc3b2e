/*
 * Answers whether the user is signed in, by way of the manager's check. The command row unpacks
 * the request and calls auth_is_authorized, whose error text passes through unchanged.
 */
#include "commands/auth.h"

#include "commands/areas.h"

namespace sorvanti::commands {

namespace {

nlohmann::ordered_json authorized_answer(bool authenticated) {
  nlohmann::ordered_json out;
  out["authenticated"] = authenticated;
  return out;
}

}  // namespace

boost::asio::awaitable<sv::Result<nlohmann::ordered_json>> auth_is_authorized(
    auth::AuthManager& manager, fw::AppHandle& app) {
  SV_CO_TRY(r, co_await manager.check_authorization(app));
  co_return authorized_answer(r);
}

namespace {

struct AuthorizedRequest {
  std::shared_ptr<auth::AuthManager> manager;
  static auto fields() { return std::tuple{arg("manager", &AuthorizedRequest::manager)}; }
};

// Both parameters are taken by value so that the coroutine owns them; the references passed on
// stay valid while the check is suspended.
boost::asio::awaitable<Outcome> is_authorized_cmd(std::shared_ptr<fw::AppHandle> app,
                                                  AuthorizedRequest r) {
  SV_CO_TRY(answer, co_await auth_is_authorized(*r.manager, *app));
  co_return nlohmann::ordered_json(std::move(answer));
}

}  // namespace

std::vector<CommandRow> auth_rows() {
  // The answer's keys come from the same function that builds it, so the two cannot drift apart.
  return {built<&is_authorized_cmd>("auth_is_authorized").answers(&written_keys<&authorized_answer, bool>)};
}

}  // namespace sorvanti::commands

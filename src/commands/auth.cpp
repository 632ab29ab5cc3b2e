#include "commands/auth.h"

namespace sorvanti::commands {

boost::asio::awaitable<sv::Result<nlohmann::ordered_json>> auth_is_authorized(
    auth::AuthManager& manager, fw::AppHandle& app) {
  auto r = co_await manager.check_authorization(app);
  if (!r) co_return sv::err(std::move(r).error());
  nlohmann::ordered_json out;
  out["authenticated"] = *r;
  co_return out;
}

}  // namespace sorvanti::commands

// auth_is_authorized: whether the user is signed in to the Velka CLI.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/manager.h"
#include "sorvanti/framework/app.h"
#include "sorvanti/result.h"

namespace sorvanti::commands {

// {"authenticated": bool}, or the check's error text.
boost::asio::awaitable<sv::Result<nlohmann::ordered_json>> auth_is_authorized(
    auth::AuthManager& manager, fw::AppHandle& app);

}  // namespace sorvanti::commands

// The signed-in user: stored by the sign-in check as the user_profile row, embedded in each
// workspace's settings file, answered to the page.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "sorvanti/jsonkit.h"

namespace sorvanti::workspace {

struct UserProfile {
  std::string user_id;
  std::string user_name;
  std::string email;
  std::string avatar;
  std::string method_id;

  // {userId, userName, email, avatar, methodId} in this order.
  nlohmann::ordered_json to_json() const;
};
// All five keys required.
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const nlohmann::json& v, UserProfile& out);

}  // namespace sorvanti::workspace

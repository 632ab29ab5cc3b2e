/*
 * Writes and reads the user record through one shared field table, so both directions agree on the
 * key names.
 */
#include "workspace/user_profile.h"

#include "sorvanti/record_fields.h"

namespace sorvanti::workspace {

namespace {

using namespace sv::jsonkit::fields;

// A key added, renamed or removed here changes the written record and what the reader demands at
// once.
const auto kUserProfileFields = std::tuple{
    required("userId", &UserProfile::user_id), required("userName", &UserProfile::user_name),
    required("email", &UserProfile::email), required("avatar", &UserProfile::avatar),
    required("methodId", &UserProfile::method_id)};

}  // namespace

nlohmann::ordered_json UserProfile::to_json() const {
  return sv::jsonkit::write_record(kUserProfileFields, *this);
}

sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const nlohmann::json& v, UserProfile& out) {
  return sv::jsonkit::read_record("UserProfile", kUserProfileFields, ctx, v, out);
}

}  // namespace sorvanti::workspace

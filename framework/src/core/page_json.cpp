#include "core/page_json.h"

namespace fw::detail {

nlohmann::json to_page_json(const nlohmann::json& value) {
  if (value.is_binary()) {
    nlohmann::json arr = nlohmann::json::array();
    for (auto b : value.get_binary()) arr.push_back(static_cast<int>(b));
    return arr;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : value) out.push_back(to_page_json(v));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = to_page_json(it.value());
    return out;
  }
  return value;
}

std::string dump_for_page(const nlohmann::json& value) {
  return to_page_json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace fw::detail

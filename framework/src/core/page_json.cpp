#include "core/page_json.h"

namespace fw::detail {

nlohmann::ordered_json to_page_json(const nlohmann::ordered_json& value) {
  if (value.is_binary()) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (auto b : value.get_binary()) arr.push_back(static_cast<int>(b));
    return arr;
  }
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& v : value) out.push_back(to_page_json(v));
    return out;
  }
  if (value.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = to_page_json(it.value());
    return out;
  }
  return value;
}

std::string dump_for_page(const nlohmann::ordered_json& value) {
  return to_page_json(value).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace fw::detail

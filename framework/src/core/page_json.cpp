#include "core/page_json.h"

#include "core/app_core.h"
#include "sorvanti/base64.h"

namespace fw::detail {

using sv::base64_encode;

nlohmann::ordered_json to_page_json(const nlohmann::ordered_json& value) {
  if (value.is_binary()) return base64_encode(value.get_binary());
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

std::string page_answer(bool ok, const nlohmann::ordered_json& value) {
  nlohmann::ordered_json body;
  if (!ok) {
    body = {{"ok", false}, {"error", error_text(value)}};
  } else if (value.is_binary()) {
    body = {{"ok", true}, {"bytes", base64_encode(value.get_binary())}};
  } else {
    body = {{"ok", true}, {"value", to_page_json(value)}};
  }
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace fw::detail

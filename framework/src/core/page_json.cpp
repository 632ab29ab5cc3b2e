#include "core/page_json.h"

#include <malloc.h>

#include "core/app_core.h"
#include "sorvanti/base64.h"

namespace fw::detail {

using sv::base64_encode;

namespace {
// The byte-string kind that marks an answer written as JSON text.
constexpr std::uint64_t kJsonTextSubtype = 0x6a736f6e;  // "json"

std::string_view text_of(const nlohmann::ordered_json& value) {
  const auto& bytes = value.get_binary();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
}  // namespace

nlohmann::ordered_json to_page_json(const nlohmann::ordered_json& value) {
  if (is_json_text_answer(value)) return nlohmann::ordered_json::parse(text_of(value));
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

void release_after_large_answer(std::size_t bytes) {
  // Below this an answer's work leaves too little behind to be worth the walk over the heap.
  constexpr std::size_t kLargeAnswer = 4 * 1024 * 1024;
  if (bytes >= kLargeAnswer) ::malloc_trim(0);
}

std::string page_answer(bool ok, const nlohmann::ordered_json& value) {
  if (ok && is_json_text_answer(value)) {
    // Copied once into the envelope, never parsed or serialised again.
    constexpr std::string_view head = R"({"ok":true,"value":)";
    std::string_view text = text_of(value);
    std::string out;
    out.reserve(head.size() + text.size() + 1);
    out.append(head).append(text).push_back('}');
    return out;
  }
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

namespace fw {

Answer json_text_answer(std::vector<std::uint8_t> text) {
  return Answer::binary(std::move(text), detail::kJsonTextSubtype);
}

bool is_json_text_answer(const Answer& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == detail::kJsonTextSubtype;
}

std::string answer_json_text(const Answer& value) {
  if (is_json_text_answer(value)) return std::string(detail::text_of(value));
  return value.dump(-1, ' ', false, Answer::error_handler_t::replace);
}

}  // namespace fw

#include "core/page_json.h"

#include <malloc.h>

#include "core/app_core.h"
#include "sorvanti/base64.h"

namespace fw::detail {

using sv::base64_encode;

namespace {
// An answer written as JSON text travels as an object of one member under this key, which no
// JSON text can hold (it is not UTF-8), its value the whole text of the page's answer but its
// closing brace.
constexpr std::string_view kJsonTextKey = "\xff" "json text";
// What the page's answer holds ahead of the value.
constexpr std::string_view kAnswerStart = R"({"ok":true,"value":)";

std::string& answer_text(nlohmann::ordered_json& value) { return value.begin().value().get_ref<std::string&>(); }

// The value's own text.
std::string_view text_of(const nlohmann::ordered_json& value) {
  return std::string_view(value.begin().value().get_ref<const std::string&>()).substr(kAnswerStart.size());
}

// Whether anything in the value travels to the page in another form (a byte string, an answer
// written as JSON text). Most values hold neither and are written as they are, never copied.
bool has_page_forms(const nlohmann::ordered_json& value) {
  if (value.is_binary() || is_json_text_answer(value)) return true;
  if (value.is_structured()) {
    for (const auto& v : value)
      if (has_page_forms(v)) return true;
  }
  return false;
}

std::string dump_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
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
  if (!has_page_forms(value)) return dump_text(value);
  return dump_text(to_page_json(value));
}

void join_update(nlohmann::ordered_json& newer, nlohmann::ordered_json& older,
                 const std::vector<nlohmann::json::json_pointer>& joined) {
  for (const auto& pointer : joined) {
    if (!older.contains(pointer) || !newer.contains(pointer)) continue;
    auto& before = older[pointer];
    auto& after = newer[pointer];
    if (!before.is_string() || !after.is_string()) continue;
    std::string whole = std::move(before.get_ref<std::string&>());
    whole += after.get_ref<const std::string&>();
    after = std::move(whole);
  }
}

void release_after_large_answer(std::size_t bytes) {
  // Below this an answer's work leaves too little behind to be worth the walk over the heap.
  constexpr std::size_t kLargeAnswer = 4 * 1024 * 1024;
  if (bytes >= kLargeAnswer) ::malloc_trim(0);
}

std::string page_answer(bool ok, nlohmann::ordered_json value) {
  if (ok && is_json_text_answer(value)) {
    // Its text already is the answer but for the closing brace: never copied, parsed or
    // serialised again.
    std::string out = std::move(answer_text(value));
    out.push_back('}');
    return out;
  }
  if (!ok) return dump_text({{"ok", false}, {"error", error_text(value)}});
  if (value.is_binary()) return dump_text({{"ok", true}, {"bytes", base64_encode(value.get_binary())}});
  std::string out(kAnswerStart);
  out += dump_for_page(value);
  out.push_back('}');
  return out;
}

}  // namespace fw::detail

namespace fw {

std::string json_text_start() { return std::string(detail::kAnswerStart); }

Answer json_text_answer(std::string text) {
  if (!text.starts_with(detail::kAnswerStart)) {
    std::string whole;
    whole.reserve(detail::kAnswerStart.size() + text.size());
    whole.append(detail::kAnswerStart).append(text);
    text = std::move(whole);
  }
  Answer value = Answer::object();
  value[std::string(detail::kJsonTextKey)] = std::move(text);
  return value;
}

bool is_json_text_answer(const Answer& value) {
  return value.is_object() && value.size() == 1 && value.begin().key() == detail::kJsonTextKey &&
         value.begin().value().is_string();
}

std::string answer_json_text(const Answer& value) {
  if (is_json_text_answer(value)) return std::string(detail::text_of(value));
  return value.dump(-1, ' ', false, Answer::error_handler_t::replace);
}

}  // namespace fw

/*
 * Turns protocol messages into text fit for the log by building a redacted copy and leaving the
 * input unchanged. walk() recurses through the JSON, hiding values by key and shortening long
 * strings, and the public functions combine it with parsing and printing.
 */
#include "utils.h"

#include <fmt/format.h>

namespace acp::utils {

using nlohmann::json;

namespace {

constexpr std::string_view kRedacted = "[redacted]";

bool secret_key(const std::string& key) {
  return key == "api_key" || key == "apiKey" || key == "methodInfo";
}

// In an array of objects only "value" is hidden, so the variable names stay readable; in a plain
// object the keys stay. Any other shape except null is hidden whole.
json redact_env(const json& env) {
  if (env.is_array()) {
    json out = json::array();
    for (const auto& item : env) {
      if (item.is_object()) {
        json copy = item;
        if (copy.contains("value")) copy["value"] = kRedacted;
        out.push_back(std::move(copy));
      } else {
        out.push_back(kRedacted);
      }
    }
    return out;
  }
  if (env.is_object()) {
    json out = json::object();
    for (const auto& [k, v] : env.items()) out[k] = kRedacted;
    return out;
  }
  return env.is_null() ? env : json(kRedacted);
}

json walk(const json& v, std::size_t max_string) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.size() > max_string) return truncate_for_log(s, max_string);
    return v;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& item : v) out.push_back(walk(item, max_string));
    return out;
  }
  if (v.is_object()) {
    json out = json::object();
    for (const auto& [k, item] : v.items()) {
      if (secret_key(k)) {
        // Null is kept, so the log still shows that no value was set.
        out[k] = item.is_null() ? item : json(kRedacted);
      } else if (k == "env") {
        out[k] = redact_env(item);
      } else {
        out[k] = walk(item, max_string);
      }
    }
    return out;
  }
  return v;
}

}  // namespace

std::string truncate_for_log(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // For the five bytes of "abcé" and a limit of 4, the cut falls on the second byte of é and moves
  // back to 3, giving "abc... (5 bytes)". The suffix comes on top of the limit.
  std::size_t cut = max_bytes;
  // Back up to the start of a UTF-8 character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} bytes)", text.substr(0, cut), text.size());
}

json redact_for_log(const json& message, std::size_t max_string) {
  return walk(message, max_string);
}

std::string log_text(const json& message, bool indent, std::size_t max_string) {
  json r = redact_for_log(message, max_string);
  return r.dump(indent ? 2 : -1, ' ', false, json::error_handler_t::replace);
}

std::string log_frame_text(std::string_view text, bool indent, std::size_t max_string) {
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return truncate_for_log(text, max_string);
  return log_text(parsed, indent, max_string);
}

}  // namespace acp::utils

#include "workspace/templates.h"

#include <fmt/format.h>

namespace sorvanti::workspace {

namespace {

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Length of the UTF-8 sequence starting with this byte (1 for anything malformed).
std::size_t sequence_length(unsigned char b) {
  if (b >= 0xF0 && b <= 0xF4) return 4;
  if (b >= 0xE0) return b <= 0xEF ? 3 : 1;
  if (b >= 0xC2) return 2;
  return 1;
}

std::uint32_t decode(std::string_view s, std::size_t at, std::size_t len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[at + k]); };
  switch (len) {
    case 2: return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    case 3: return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    case 4:
      return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    default: return b(0);
  }
}

// The byte ranges of the characters of the text.
template <class Fn>
void for_each_char(std::string_view s, Fn fn) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = sequence_length(static_cast<unsigned char>(s[i]));
    if (i + len > s.size()) len = 1;
    fn(i, len, len == 1 ? static_cast<unsigned char>(s[i]) : decode(s, i, len));
    i += len;
  }
}

}  // namespace

std::string_view trim_unicode_end(std::string_view text) {
  std::size_t keep = 0;
  for_each_char(text, [&](std::size_t at, std::size_t len, std::uint32_t cp) {
    if (!is_unicode_space(cp)) keep = at + len;
  });
  return text.substr(0, keep);
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t start = text.size();
  bool found = false;
  for_each_char(text, [&](std::size_t at, std::size_t, std::uint32_t cp) {
    if (!found && !is_unicode_space(cp)) {
      start = at;
      found = true;
    }
  });
  return trim_unicode_end(text.substr(start));
}

nlohmann::ordered_json WorkspaceTemplate::to_json() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["id"] = id;
  o["title"] = title;
  o["description"] = description;
  o["prompt"] = prompt;
  o["createdAt"] = created_at;
  return o;
}

sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const nlohmann::json& v, WorkspaceTemplate& out) {
  sv::jsonkit::RecordReader r("WorkspaceTemplate");
  r.required("id", out.id)
      .required("title", out.title)
      .required("description", out.description)
      .required("prompt", out.prompt)
      .defaulted("createdAt", out.created_at);
  return r.read(ctx, v);
}

sv::Result<WorkspaceTemplate, std::string> workspace_template_from_value(const nlohmann::json& value) {
  return sv::jsonkit::from_value<WorkspaceTemplate>(value);
}

std::optional<std::string> sanitize_template_id(std::string_view id) {
  std::string out;
  for (char c : trim_unicode(id)) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
    if (keep) out += c;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string quote_template_value(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::string render_template_file(const WorkspaceTemplate& tmpl) {
  return fmt::format("---\nid: {}\ntitle: {}\ndescription: {}\ncreatedAt: {}\n---\n\n{}\n",
                     quote_template_value(tmpl.id), quote_template_value(tmpl.title),
                     quote_template_value(tmpl.description), tmpl.created_at,
                     trim_unicode_end(tmpl.prompt));
}

}  // namespace sorvanti::workspace

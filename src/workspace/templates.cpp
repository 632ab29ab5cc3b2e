#include "workspace/templates.h"

#include <fmt/format.h>

#include "sorvanti/record_fields.h"
#include "sorvanti/text.h"

namespace sorvanti::workspace {

namespace {

using namespace sv::jsonkit::fields;

// The template's keys, for its reader and its writer.
const auto kTemplateFields = std::tuple{
    required("id", &WorkspaceTemplate::id), required("title", &WorkspaceTemplate::title),
    required("description", &WorkspaceTemplate::description),
    required("prompt", &WorkspaceTemplate::prompt), defaulted("createdAt", &WorkspaceTemplate::created_at)};

}  // namespace

nlohmann::ordered_json WorkspaceTemplate::to_json() const {
  return sv::jsonkit::write_record(kTemplateFields, *this);
}

sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const nlohmann::json& v, WorkspaceTemplate& out) {
  return sv::jsonkit::read_record("WorkspaceTemplate", kTemplateFields, ctx, v, out);
}

sv::Result<WorkspaceTemplate, std::string> workspace_template_from_value(const nlohmann::json& value) {
  return sv::jsonkit::from_value<WorkspaceTemplate>(value);
}

std::optional<std::string> sanitize_template_id(std::string_view id) {
  std::string out;
  for (char c : sv::text::trim_unicode(id)) {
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
                     sv::text::trim_unicode_end(tmpl.prompt));
}

}  // namespace sorvanti::workspace

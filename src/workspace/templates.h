// Prompt templates: the record, the id rule that names a template's folder, and the text of the
// template.yml file.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sorvanti/jsonkit.h"
#include "sorvanti/result.h"

namespace sorvanti::workspace {

struct WorkspaceTemplate {
  std::string id;
  std::string title;
  std::string description;
  std::string prompt;
  std::uint64_t created_at = 0;  // Unix milliseconds; 0 when not given

  // {"id","title","description","prompt","createdAt"} in that order.
  nlohmann::ordered_json to_json() const;
};

// id, title, description and prompt required; createdAt a non-negative integer, 0 when absent.
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const nlohmann::json& v, WorkspaceTemplate& out);
// The reader's message on failure (the caller names the argument and the command).
sv::Result<WorkspaceTemplate, std::string> workspace_template_from_value(const nlohmann::json& value);

// Trimmed (Unicode white space) and reduced to ASCII letters, digits, '-' and '_'; none when
// nothing is left.
std::optional<std::string> sanitize_template_id(std::string_view id);

// The front-matter form of one value: double-quoted, with \t \n \r \" \\ escaped.
std::string quote_template_value(std::string_view value);

// The text of a template.yml file: front matter (id, title, description, createdAt) and the
// prompt without its trailing white space, ending with one line feed.
std::string render_template_file(const WorkspaceTemplate& tmpl);


}  // namespace sorvanti::workspace

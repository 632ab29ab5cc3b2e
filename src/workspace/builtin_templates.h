// The prompt templates every new local workspace starts with: two that teach how the program
// works with files and skills, and 35 business and engineering tasks.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "sorvanti/result.h"
#include "workspace/templates.h"

namespace sorvanti::workspace {

struct BuiltinTemplate {
  std::string_view id;
  std::string_view title;
  std::string_view description;
  std::string_view prompt;
};

// The 37 rows, in the order they are written.
std::span<const BuiltinTemplate> builtin_template_table();

// The rows as templates, each stamped with the clock as it is built (in table order).
std::vector<WorkspaceTemplate> builtin_templates();

// Writes the built-in templates into a commands folder that has no entry at all (hidden ones
// count); a folder holding anything is left alone. The first failure ends the writing and leaves
// the templates already written. Errors: "Failed to read {}: {}", "Failed to create {}: {}",
// "Failed to write {}: {}".
sv::Status builtin_workspace_templates(const std::filesystem::path& commands_dir);

}  // namespace sorvanti::workspace

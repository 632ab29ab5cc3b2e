// Prompt templates: the record, the id rule that names a template's folder, the template.yml
// file (writer and reader), and the template folders of a workspace and of the home folder.
//
// A template lives in <commands folder>/<id>/template.yml, where the commands folder is
// <workspace>/.velka/commands or ~/.velka/commands.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvanti/jsonkit.h"
#include "sorvanti/result.h"
#include "workspace/text.h"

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

// Reads a template file: front matter between two "---" lines, then the prompt (trimmed at both
// ends). A value in double quotes as the writer quotes it reads back exactly (its escapes
// undone); any other value is trimmed and stripped of surrounding double, then single quotes.
// None when the id, the title or the prompt is empty, or the front matter is not closed.
// A missing or unusable createdAt reads as the current time.
std::optional<WorkspaceTemplate> parse_template_file(std::string_view text);

// A JSON array of templates in list order.
nlohmann::ordered_json serialize_template_list(const std::vector<WorkspaceTemplate>& templates);

// ---- folders -------------------------------------------------------------------------------

// <workspace>/.velka/commands.
std::filesystem::path workspace_templates_dir(const std::filesystem::path& workspace);
// ~/.velka/commands, built without touching the disk; "Could not determine home directory"
// when there is no home folder.
sv::Result<std::filesystem::path> global_templates_dir();

// The templates of a commands folder, newest first (equal times in folder-name order). A
// missing folder lists as empty; unreadable or invalid template files are passed over.
// Error: "Failed to read {}: {}" when the folder cannot be listed.
sv::Result<std::vector<WorkspaceTemplate>> list_templates(const std::filesystem::path& commands_dir);

// Refuses what the reader could never list again: "template.title is required" for an empty
// title, "template.prompt is required" for a prompt of white space only.
sv::Status check_template_content(const WorkspaceTemplate& tmpl);

// Writes <commands_dir>/<tmpl.id>/template.yml (the id already sanitised), replacing it whole;
// creates the folders. Answers the file's path. Errors: "Failed to create {}: {}",
// "Failed to write {}: {}".
sv::Result<std::filesystem::path> write_template_file(const std::filesystem::path& commands_dir,
                                                      const WorkspaceTemplate& tmpl);

// The template commands' work; each answers the line for the command's stdout.
// Workspace templates ("workspacePath is required" when blank; the workspace must be an existing
// folder named by an absolute path).
sv::Result<std::vector<WorkspaceTemplate>> list_workspace_templates(std::string_view workspace_path);
sv::Result<std::string> write_workspace_template(std::string_view workspace_path, WorkspaceTemplate tmpl);
sv::Result<std::string> delete_workspace_template(std::string_view workspace_path, std::string_view template_id);
// Global templates.
sv::Result<std::vector<WorkspaceTemplate>> list_global_templates();
sv::Result<std::string> write_global_template(WorkspaceTemplate tmpl);
sv::Result<std::string> delete_global_template(std::string_view template_id);

}  // namespace sorvanti::workspace

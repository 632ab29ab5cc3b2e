// The per-workspace settings file <workspace>/.velka/sorvanti.json: who and what the workspace
// is, the folders authorised for it, and optionally the signed-in user's profile.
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
#include "workspace/user_profile.h"

namespace sorvanti::workspace {

struct WorkspaceKestrovaWorkspace {
  std::optional<std::string> name;
  std::optional<std::uint64_t> created_at;
  std::optional<std::string> preset;

  // {name, createdAt, preset}, null when none.
  nlohmann::ordered_json to_json() const;
};
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const nlohmann::json& v, WorkspaceKestrovaWorkspace& out);

struct WorkspaceKestrovaConfig {
  std::uint32_t version = 1;
  std::optional<WorkspaceKestrovaWorkspace> workspace;
  std::vector<std::string> authorized_roots;
  std::optional<UserProfile> user_profile;

  // {version, workspace, authorizedRoots[, userProfile]}: the workspace's three keys always
  // (null when none), userProfile only when there is one.
  nlohmann::ordered_json to_json() const;
};
// Its keys, in written order (userProfile included).
std::vector<std::string> record_keys(const WorkspaceKestrovaConfig*);
// version required (u32); workspace and userProfile absent or null give none; authorizedRoots
// absent gives [] (null is refused). A key given twice in the text is refused.
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const nlohmann::json& v, WorkspaceKestrovaConfig& out);

// <workspace>/.velka/sorvanti.json.
std::filesystem::path workspace_settings_path(const std::filesystem::path& workspace);

// Reads the file's text; the JSON reader's message on failure.
sv::Result<WorkspaceKestrovaConfig> parse_workspace_kestrova_config(std::string_view text);
// The file form: two-space indentation, no line break after the closing brace. Fails with the
// JSON writer's message (text that is not UTF-8).
sv::Result<std::string> write_workspace_kestrova_config(const WorkspaceKestrovaConfig& config);

// The record of a workspace without a settings file: version 1, no workspace, the workspace
// folder as the only authorised root.
WorkspaceKestrovaConfig default_workspace_kestrova_config(std::string workspace_path);

// ---- the settings commands' work -------------------------------------------------------------
// "workspacePath is required" for a blank path; paths are trimmed first.

// The file's record, or the default when there is no file (nothing is written).
// Errors: "Failed to read {}: {}", "Failed to parse {}: {}".
sv::Result<WorkspaceKestrovaConfig> read_workspace_settings(std::string_view workspace_path);
// Stores the record exactly as given; answers the file's path.
// Errors: "Failed to create {}: {}", "Failed to write {}: {}".
sv::Result<std::filesystem::path> write_workspace_settings(std::string_view workspace_path,
                                                           const WorkspaceKestrovaConfig& config);
// Appends the folder to authorizedRoots unless the exact text is there already, and rewrites
// the file. "folderPath is required" for a blank folder; a file that does not parse is left as it
// is: "Failed to parse {}: {}".
sv::Status add_authorized_root(std::string_view workspace_path, std::string_view folder_path);

}  // namespace sorvanti::workspace

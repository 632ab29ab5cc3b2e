// The workspace and template commands: the registry (bootstrap, set_active, create,
// create_remote, update_remote, forget), the settings file (read, write, add_authorized_root)
// and the workspace and global templates (list, write, delete).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "sorvanti/framework/app.h"
#include "sorvanti/result.h"
#include "workspace/settings.h"
#include "workspace/templates.h"

namespace sorvanti::commands {

using WorkspaceOutcome = sv::Result<nlohmann::ordered_json, std::string>;

// Each answers the registry {activeId, workspaces} as saved.
WorkspaceOutcome workspace_bootstrap(fw::AppHandle& app);
WorkspaceOutcome workspace_set_active(fw::AppHandle& app, const std::string& workspace_id);
WorkspaceOutcome workspace_create(fw::AppHandle& app, const std::string& folder_path, const std::string& name,
                                  const std::string& preset);
WorkspaceOutcome workspace_create_remote(fw::AppHandle& app, const std::string& base_url,
                                         const std::optional<std::string>& directory,
                                         const std::optional<std::string>& display_name);
WorkspaceOutcome workspace_update_remote(fw::AppHandle& app, const std::string& workspace_id,
                                         const std::optional<std::string>& base_url,
                                         const std::optional<std::string>& directory,
                                         const std::optional<std::string>& display_name);
WorkspaceOutcome workspace_forget(fw::AppHandle& app, const std::string& workspace_id);

// The settings file.
WorkspaceOutcome workspace_kestrova_read(const std::string& workspace_path);
WorkspaceOutcome workspace_kestrova_write(const std::string& workspace_path,
                                          const workspace::WorkspaceKestrovaConfig& config);
WorkspaceOutcome workspace_add_authorized_root(const std::string& workspace_path, const std::string& folder_path);

// Templates. The workspace path of a write or delete must be an existing folder named by an
// absolute path.
WorkspaceOutcome workspace_template_list(const std::string& workspace_path);
// <workspace>/.velka/commands/<id>/template.yml, then the older flat files of the id removed.
// Answers CommandOutputResult {ok, 0, "Wrote <path>", ""}.
WorkspaceOutcome workspace_template_write(const std::string& workspace_path, workspace::WorkspaceTemplate tmpl);
// The template's files, then its folder when empty. Answers {ok, 0, "Deleted <path>", ""}, also
// for a template that never existed.
WorkspaceOutcome workspace_template_delete(const std::string& workspace_path, const std::string& template_id);
WorkspaceOutcome global_template_list();
WorkspaceOutcome global_template_write(workspace::WorkspaceTemplate tmpl);
WorkspaceOutcome global_template_delete(const std::string& template_id);

}  // namespace sorvanti::commands

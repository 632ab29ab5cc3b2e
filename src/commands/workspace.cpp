#include "commands/workspace.h"

#include <fmt/format.h>

#include "commands/args.h"
#include "util/command_output.h"
#include "workspace/registry.h"

namespace sorvanti::commands {

namespace {

namespace fs = std::filesystem;

WorkspaceOutcome registry_answer(sv::Result<workspace::WorkspaceList> list) {
  if (!list) return sv::err(std::move(list).error());
  return list->to_json();
}

sv::Result<fs::path> data_dir(fw::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return sv::err(fmt::format("Failed to resolve app data dir: {}", dir.error()));
  return *dir;
}

WorkspaceOutcome output_answer(sv::Result<std::string> line) {
  if (!line) return sv::err(std::move(line).error());
  util::CommandOutputResult r;
  r.ok = true;
  r.status = 0;
  r.stdout_text = std::move(*line);
  return r.to_json();
}

WorkspaceOutcome template_list_answer(sv::Result<std::vector<workspace::WorkspaceTemplate>> list) {
  if (!list) return sv::err(std::move(list).error());
  return workspace::serialize_template_list(*list);
}

}  // namespace

WorkspaceOutcome workspace_bootstrap(fw::AppHandle& app) {
  SV_ARG(dir, data_dir(app));
  return registry_answer(workspace::bootstrap_workspaces(dir));
}

WorkspaceOutcome workspace_set_active(fw::AppHandle& app, const std::string& workspace_id) {
  SV_ARG(dir, data_dir(app));
  return registry_answer(workspace::set_active_workspace(dir, workspace_id));
}

WorkspaceOutcome workspace_create(fw::AppHandle& app, const std::string& folder_path, const std::string& name,
                                  const std::string& preset) {
  SV_ARG(dir, data_dir(app));
  return registry_answer(workspace::create_local_workspace(dir, folder_path, name, preset));
}

WorkspaceOutcome workspace_create_remote(fw::AppHandle& app, const std::string& base_url,
                                         const std::optional<std::string>& directory,
                                         const std::optional<std::string>& display_name) {
  SV_ARG(dir, data_dir(app));
  return registry_answer(workspace::create_remote_workspace(dir, base_url, directory, display_name));
}

WorkspaceOutcome workspace_update_remote(fw::AppHandle& app, const std::string& workspace_id,
                                         const std::optional<std::string>& base_url,
                                         const std::optional<std::string>& directory,
                                         const std::optional<std::string>& display_name) {
  SV_ARG(dir, data_dir(app));
  return registry_answer(workspace::update_remote_workspace(dir, workspace_id, base_url, directory, display_name));
}

WorkspaceOutcome workspace_forget(fw::AppHandle& app, const std::string& workspace_id) {
  SV_ARG(dir, data_dir(app));
  return registry_answer(workspace::forget_workspace(dir, workspace_id));
}

WorkspaceOutcome workspace_kestrova_read(const std::string& workspace_path) {
  auto config = workspace::read_workspace_settings(workspace_path);
  if (!config) return sv::err(std::move(config).error());
  return config->to_json();
}

WorkspaceOutcome workspace_kestrova_write(const std::string& workspace_path,
                                          const workspace::WorkspaceKestrovaConfig& config) {
  auto file = workspace::write_workspace_settings(workspace_path, config);
  if (!file) return sv::err(std::move(file).error());
  return output_answer(fmt::format("Wrote {}", file->string()));
}

WorkspaceOutcome workspace_add_authorized_root(const std::string& workspace_path, const std::string& folder_path) {
  auto added = workspace::add_authorized_root(workspace_path, folder_path);
  if (!added) return sv::err(std::move(added).error());
  return output_answer(std::string("Updated authorizedRoots"));
}

WorkspaceOutcome workspace_template_list(const std::string& workspace_path) {
  return template_list_answer(workspace::list_workspace_templates(workspace_path));
}

WorkspaceOutcome workspace_template_write(const std::string& workspace_path, workspace::WorkspaceTemplate tmpl) {
  return output_answer(workspace::write_workspace_template(workspace_path, std::move(tmpl)));
}

WorkspaceOutcome workspace_template_delete(const std::string& workspace_path, const std::string& template_id) {
  return output_answer(workspace::delete_workspace_template(workspace_path, template_id));
}

WorkspaceOutcome global_template_list() { return template_list_answer(workspace::list_global_templates()); }

WorkspaceOutcome global_template_write(workspace::WorkspaceTemplate tmpl) {
  return output_answer(workspace::write_global_template(std::move(tmpl)));
}

WorkspaceOutcome global_template_delete(const std::string& template_id) {
  return output_answer(workspace::delete_global_template(template_id));
}

}  // namespace sorvanti::commands

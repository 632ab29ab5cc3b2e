// Workspaces and their templates: the rows of this area. The work is the workspace part's
// (registry, folder set-up, settings file, templates); the bodies read the request, resolve the
// application data folder where the registry is involved, and shape the answer.
#include <fmt/format.h>

#include "commands/areas.h"
#include "sorvanti/command_output.h"
#include "workspace/registry.h"
#include "workspace/settings.h"
#include "workspace/templates.h"

namespace sorvanti::commands {
namespace {

namespace fs = std::filesystem;
using Text = std::string;

// fields() pairs each key of the request with the member that receives it, here and in the structs
// below. This one serves both set_active_cmd and forget_cmd.
struct WorkspaceIdRequest {
  Text workspace_id;
  static auto fields() { return std::tuple{arg("workspaceId", &WorkspaceIdRequest::workspace_id)}; }
};

// Shared by settings_read_cmd and template_list_cmd, which need nothing but the path.
struct WorkspacePathRequest {
  Text workspace_path;
  static auto fields() { return std::tuple{arg("workspacePath", &WorkspacePathRequest::workspace_path)}; }
};

struct CreateRequest {
  Text folder_path;
  Text name;
  Text preset;
  static auto fields() {
    return std::tuple{arg("folderPath", &CreateRequest::folder_path), arg("name", &CreateRequest::name),
                      arg("preset", &CreateRequest::preset)};
  }
};

// The optional members keep a value that was left out apart from one sent as an empty string; both
// reach the registry call in that form.
struct CreateRemoteRequest {
  Text base_url;
  std::optional<Text> directory;
  std::optional<Text> display_name;
  static auto fields() {
    return std::tuple{arg("baseUrl", &CreateRemoteRequest::base_url),
                      arg("directory", &CreateRemoteRequest::directory),
                      arg("displayName", &CreateRemoteRequest::display_name)};
  }
};

// Only the id is a plain string. An absent value is passed on as absent, so
// update_remote_workspace can tell which fields the caller sent.
struct UpdateRemoteRequest {
  Text workspace_id;
  std::optional<Text> base_url;
  std::optional<Text> directory;
  std::optional<Text> display_name;
  static auto fields() {
    return std::tuple{arg("workspaceId", &UpdateRemoteRequest::workspace_id),
                      arg("baseUrl", &UpdateRemoteRequest::base_url),
                      arg("directory", &UpdateRemoteRequest::directory),
                      arg("displayName", &UpdateRemoteRequest::display_name)};
  }
};

// Both members have the same type, so the compiler would not notice if add_root_cmd passed them in
// the wrong order.
struct AddRootRequest {
  Text workspace_path;
  Text folder_path;
  static auto fields() {
    return std::tuple{arg("workspacePath", &AddRootRequest::workspace_path),
                      arg("folderPath", &AddRootRequest::folder_path)};
  }
};

// The member is called tmpl because template is a C++ keyword; the key in the request is still
// "template".
struct TemplateWriteRequest {
  Text workspace_path;
  workspace::WorkspaceTemplate tmpl;
  static auto fields() {
    return std::tuple{arg("workspacePath", &TemplateWriteRequest::workspace_path),
                      arg("template", &TemplateWriteRequest::tmpl)};
  }
};

struct TemplateDeleteRequest {
  Text workspace_path;
  Text template_id;
  static auto fields() {
    return std::tuple{arg("workspacePath", &TemplateDeleteRequest::workspace_path),
                      arg("templateId", &TemplateDeleteRequest::template_id)};
  }
};

// Carries no workspace path, since global templates are addressed without one.
struct GlobalTemplateWriteRequest {
  workspace::WorkspaceTemplate tmpl;
  static auto fields() { return std::tuple{arg("template", &GlobalTemplateWriteRequest::tmpl)}; }
};

struct GlobalTemplateDeleteRequest {
  Text template_id;
  static auto fields() { return std::tuple{arg("templateId", &GlobalTemplateDeleteRequest::template_id)}; }
};

// The configuration arrives as one typed value and is handed whole to write_workspace_settings.
struct KestrovaWriteRequest {
  Text workspace_path;
  workspace::WorkspaceKestrovaConfig config;
  static auto fields() {
    return std::tuple{arg("workspacePath", &KestrovaWriteRequest::workspace_path),
                      arg("config", &KestrovaWriteRequest::config)};
  }
};

// ---- answers -------------------------------------------------------------------------------

Outcome registry_answer(sv::Result<workspace::WorkspaceList> list) {
  if (!list) return sv::err(std::move(list).error());
  return list->to_json();
}

// Every registry command calls this before anything else, so a failed lookup ends it with the
// registry untouched. The prefix tells such a failure from an error of the registry itself.
sv::Result<fs::path> data_dir(fw::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return sv::err(fmt::format("Failed to resolve app data dir: {}", dir.error()));
  return *dir;
}

// CommandOutputResult {ok true, status 0, stdout <line>, stderr ""}.
Outcome output_answer(sv::Result<std::string> line) {
  // A failure goes back as the error text and never as a command output with a non-zero status, so
  // an output built here always says ok.
  if (!line) return sv::err(std::move(line).error());
  sv::CommandOutputResult r;
  r.ok = true;
  r.status = 0;
  r.stdout_text = std::move(*line);
  return r.to_json();
}

// Only a failed listing is an error; an empty list is serialized like any other.
Outcome template_list_answer(sv::Result<std::vector<workspace::WorkspaceTemplate>> list) {
  if (!list) return sv::err(std::move(list).error());
  return workspace::serialize_template_list(*list);
}

// ---- the registry --------------------------------------------------------------------------

Outcome bootstrap_cmd(fw::AppHandle& app, NoRequest) {
  // SV_TRY hands over the value on success and returns the error from the command otherwise. The
  // handle is needed only for this folder, which is why the commands outside the registry leave
  // theirs unnamed.
  auto dir = SV_TRY(data_dir(app));
  return registry_answer(workspace::bootstrap_workspaces(dir));
}

Outcome set_active_cmd(fw::AppHandle& app, WorkspaceIdRequest r) {
  auto dir = SV_TRY(data_dir(app));
  return registry_answer(workspace::set_active_workspace(dir, r.workspace_id));
}

Outcome create_cmd(fw::AppHandle& app, CreateRequest r) {
  auto dir = SV_TRY(data_dir(app));
  // Folder, name and preset are all strings, so their order here has to follow the callee's
  // parameters; a swap would still compile.
  return registry_answer(workspace::create_local_workspace(dir, r.folder_path, r.name, r.preset));
}

Outcome create_remote_cmd(fw::AppHandle& app, CreateRemoteRequest r) {
  auto dir = SV_TRY(data_dir(app));
  return registry_answer(workspace::create_remote_workspace(dir, r.base_url, r.directory, r.display_name));
}

Outcome update_remote_cmd(fw::AppHandle& app, UpdateRemoteRequest r) {
  auto dir = SV_TRY(data_dir(app));
  // The id picks the workspace, and the three optional values follow as received, with no defaults
  // filled in.
  return registry_answer(
      workspace::update_remote_workspace(dir, r.workspace_id, r.base_url, r.directory, r.display_name));
}

Outcome forget_cmd(fw::AppHandle& app, WorkspaceIdRequest r) {
  auto dir = SV_TRY(data_dir(app));
  return registry_answer(workspace::forget_workspace(dir, r.workspace_id));
}

// ---- the settings file ---------------------------------------------------------------------

Outcome settings_read_cmd(fw::AppHandle&, WorkspacePathRequest r) {
  // Answers with the configuration itself and not with a command output, unlike the write below,
  // so its row declares a different answer.
  auto config = SV_TRY(workspace::read_workspace_settings(r.workspace_path));
  return config.to_json();
}

Outcome settings_write_cmd(fw::AppHandle&, KestrovaWriteRequest r) {
  auto file = SV_TRY(workspace::write_workspace_settings(r.workspace_path, r.config));
  // The path comes from the write call, so the line names the file that call reported and not the
  // path in the request.
  return output_answer(fmt::format("Wrote {}", file.string()));
}

Outcome add_root_cmd(fw::AppHandle&, AddRootRequest r) {
  // Used as a statement because no value is needed, only the early return on failure. The line
  // that follows is fixed and names neither the folder nor the file.
  SV_TRY(workspace::add_authorized_root(r.workspace_path, r.folder_path));
  return output_answer(std::string("Updated authorizedRoots"));
}

// ---- templates -----------------------------------------------------------------------------

Outcome template_list_cmd(fw::AppHandle&, WorkspacePathRequest r) {
  return template_list_answer(workspace::list_workspace_templates(r.workspace_path));
}

Outcome template_write_cmd(fw::AppHandle&, TemplateWriteRequest r) {
  // The request is this function's own copy, so the template can be moved out of it. Moving that
  // member leaves workspace_path intact, whichever argument is evaluated first.
  return output_answer(workspace::write_workspace_template(r.workspace_path, std::move(r.tmpl)));
}

Outcome template_delete_cmd(fw::AppHandle&, TemplateDeleteRequest r) {
  // The id goes on exactly as received; this body does not check or clean it.
  return output_answer(workspace::delete_workspace_template(r.workspace_path, r.template_id));
}

Outcome global_list_cmd(fw::AppHandle&, NoRequest) {
  // Needs neither a request nor the application handle, and shares its answer form with the
  // workspace listing.
  return template_list_answer(workspace::list_global_templates());
}

Outcome global_write_cmd(fw::AppHandle&, GlobalTemplateWriteRequest r) {
  return output_answer(workspace::write_global_template(std::move(r.tmpl)));
}

Outcome global_delete_cmd(fw::AppHandle&, GlobalTemplateDeleteRequest r) {
  return output_answer(workspace::delete_global_template(r.template_id));
}

}  // namespace

// Ties each command name to its body and to the form of its answer. A new command needs a body
// above and a row here. The argument of answers() has to agree with what the body returns:
// registry for those ending in registry_answer, templates for the two listings, kOutputAnswer for
// those ending in output_answer. A body that changes its answer needs its row changed as well.
std::vector<CommandRow> workspace_rows() {
  constexpr auto registry = &written_keys<&workspace::WorkspaceList::to_json, workspace::WorkspaceList>;
  constexpr auto templates = &written_keys<&workspace::WorkspaceTemplate::to_json, workspace::WorkspaceTemplate>;
  return {
      built<&bootstrap_cmd>("workspace_bootstrap").answers(registry),
      built<&set_active_cmd>("workspace_set_active").answers(registry),
      built<&create_cmd>("workspace_create").answers(registry),
      built<&create_remote_cmd>("workspace_create_remote").answers(registry),
      built<&update_remote_cmd>("workspace_update_remote").answers(registry),
      built<&forget_cmd>("workspace_forget").answers(registry),
      built<&add_root_cmd>("workspace_add_authorized_root").answers(kOutputAnswer),
      built<&template_list_cmd>("workspace_template_list").answers(templates),
      built<&template_write_cmd>("workspace_template_write").answers(kOutputAnswer),
      built<&template_delete_cmd>("workspace_template_delete").answers(kOutputAnswer),
      built<&global_list_cmd>("global_template_list").answers(templates),
      built<&global_write_cmd>("global_template_write").answers(kOutputAnswer),
      built<&global_delete_cmd>("global_template_delete").answers(kOutputAnswer),
      built<&settings_read_cmd>("workspace_kestrova_read").answers(&listed_keys<workspace::WorkspaceKestrovaConfig>),
      built<&settings_write_cmd>("workspace_kestrova_write").answers(kOutputAnswer),
  };
}

}  // namespace sorvanti::commands

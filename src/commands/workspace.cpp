// Workspaces and their templates: the rows of this area.
#include <boost/asio/awaitable.hpp>

#include "commands/areas.h"
#include "commands/templates.h"
#include "workspace/templates.h"

namespace sorvanti::commands {
namespace {

using Text = std::string;

struct WorkspaceIdRequest {
  Text workspace_id;
  static auto fields() { return std::tuple{arg("workspaceId", &WorkspaceIdRequest::workspace_id)}; }
};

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

struct AddRootRequest {
  Text workspace_path;
  Text folder_path;
  static auto fields() {
    return std::tuple{arg("workspacePath", &AddRootRequest::workspace_path),
                      arg("folderPath", &AddRootRequest::folder_path)};
  }
};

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

struct GlobalTemplateWriteRequest {
  workspace::WorkspaceTemplate tmpl;
  static auto fields() { return std::tuple{arg("template", &GlobalTemplateWriteRequest::tmpl)}; }
};

struct GlobalTemplateDeleteRequest {
  Text template_id;
  static auto fields() { return std::tuple{arg("templateId", &GlobalTemplateDeleteRequest::template_id)}; }
};

struct KestrovaWriteRequest {
  Text workspace_path;
  json config;  // any value, null included
  static auto fields() {
    return std::tuple{arg("workspacePath", &KestrovaWriteRequest::workspace_path),
                      arg("config", &KestrovaWriteRequest::config)};
  }
};

Outcome template_write_cmd(fw::AppHandle& app, TemplateWriteRequest r) {
  return workspace_template_write(app, r.workspace_path, std::move(r.tmpl));
}

Outcome template_delete_cmd(fw::AppHandle& app, TemplateDeleteRequest r) {
  return workspace_template_delete(app, r.workspace_path, r.template_id);
}

}  // namespace

std::vector<CommandRow> workspace_rows() {
  using R = Runs;
  return {
      pending<NoRequest>("workspace_bootstrap", R::Ui),
      pending<WorkspaceIdRequest>("workspace_set_active", R::Ui),
      pending<CreateRequest>("workspace_create", R::Ui),
      pending<CreateRemoteRequest>("workspace_create_remote", R::Ui),
      pending<UpdateRemoteRequest>("workspace_update_remote", R::Ui),
      pending<WorkspaceIdRequest>("workspace_forget", R::Ui),
      pending<AddRootRequest>("workspace_add_authorized_root", R::Ui),
      pending<WorkspacePathRequest>("workspace_template_list", R::Ui),
      built<&template_write_cmd>("workspace_template_write"),
      built<&template_delete_cmd>("workspace_template_delete"),
      pending<NoRequest>("global_template_list", R::Ui),
      pending<GlobalTemplateWriteRequest>("global_template_write", R::Ui),
      pending<GlobalTemplateDeleteRequest>("global_template_delete", R::Ui),
      pending<WorkspacePathRequest>("workspace_kestrova_read", R::Ui),
      pending<KestrovaWriteRequest>("workspace_kestrova_write", R::Ui),
  };
}

}  // namespace sorvanti::commands

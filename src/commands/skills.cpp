// Skills, extensions and maintenance: the rows of this area.
#include <boost/asio/awaitable.hpp>

#include "commands/areas.h"
#include "commands/records.h"

namespace sorvanti::commands {
namespace {

using Text = std::string;

struct OpkgInstallRequest {
  Text project_dir;
  Text package;
  static auto fields() {
    return std::tuple{arg("projectDir", &OpkgInstallRequest::project_dir),
                      arg("package", &OpkgInstallRequest::package)};
  }
};

struct ImportSkillRequest {
  Text project_dir;
  Text source_dir;
  bool overwrite = false;
  static auto fields() {
    return std::tuple{arg("projectDir", &ImportSkillRequest::project_dir),
                      arg("sourceDir", &ImportSkillRequest::source_dir),
                      arg("overwrite", &ImportSkillRequest::overwrite)};
  }
};

struct InstallTemplateRequest {
  Text project_dir;
  Text name;
  Text content;
  bool overwrite = false;
  static auto fields() {
    return std::tuple{arg("projectDir", &InstallTemplateRequest::project_dir),
                      arg("name", &InstallTemplateRequest::name),
                      arg("content", &InstallTemplateRequest::content),
                      arg("overwrite", &InstallTemplateRequest::overwrite)};
  }
};

struct InstallMarketRequest {
  InstallMarketSkillInput input;
  static auto fields() { return std::tuple{arg("input", &InstallMarketRequest::input)}; }
};

struct ProjectDirRequest {
  Text project_dir;
  static auto fields() { return std::tuple{arg("projectDir", &ProjectDirRequest::project_dir)}; }
};

struct UninstallRequest {
  Text project_dir;
  Text name;
  static auto fields() {
    return std::tuple{arg("projectDir", &UninstallRequest::project_dir), arg("name", &UninstallRequest::name)};
  }
};

struct ReadConfigRequest {
  Text scope;
  Text project_dir;
  static auto fields() {
    return std::tuple{arg("scope", &ReadConfigRequest::scope), arg("projectDir", &ReadConfigRequest::project_dir)};
  }
};

struct WriteConfigRequest {
  Text scope;
  Text project_dir;
  json content;  // any value, null included
  static auto fields() {
    return std::tuple{arg("scope", &WriteConfigRequest::scope), arg("projectDir", &WriteConfigRequest::project_dir),
                      arg("content", &WriteConfigRequest::content)};
  }
};

struct ResetStateRequest {
  Text mode;
  static auto fields() { return std::tuple{arg("mode", &ResetStateRequest::mode)}; }
};

struct McpAuthRequest {
  Text project_dir;
  Text server_name;
  static auto fields() {
    return std::tuple{arg("projectDir", &McpAuthRequest::project_dir),
                      arg("serverName", &McpAuthRequest::server_name)};
  }
};

}  // namespace

std::vector<CommandRow> skills_rows() {
  using R = Runs;
  return {
      pending<OpkgInstallRequest>("opkg_install", R::Ui),
      pending<ImportSkillRequest>("import_skill", R::Ui),
      pending<InstallTemplateRequest>("install_skill_template", R::Ui),
      pending<InstallMarketRequest>("install_market_skill", R::Task),
      pending<ProjectDirRequest>("list_local_skills", R::Ui),
      pending<UninstallRequest>("uninstall_skill", R::Ui),
      pending<ReadConfigRequest>("read_kestrova_config", R::Ui),
      pending<WriteConfigRequest>("write_kestrova_config", R::Ui),
      pending<NoRequest>("updater_environment", R::Ui),
      pending<ResetStateRequest>("reset_kestrova_state", R::Ui),
      pending<NoRequest>("reset_dovuduvo_cache", R::Ui),
      pending<McpAuthRequest>("velka_mcp_auth", R::Ui),
      pending<NoRequest>("get_user_profile", R::Task),
  };
}

}  // namespace sorvanti::commands

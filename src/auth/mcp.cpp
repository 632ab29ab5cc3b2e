/*
 * Starts the agent's CLI sign-in for an MCP server, but only in a folder inside an authorised
 * root. The roots are gathered afresh from the workspace registry and the workspaces' settings
 * files on each call, so no state is kept here. The folder is checked first, then the server name,
 * and the CLI is looked up and run only once both have passed.
 */
#include "auth/mcp.h"

#include <fmt/format.h>

#include <system_error>

#include "engine/velka_cli.h"
#include "sorvanti/fsutil.h"
#include "sorvanti/process.h"
#include "sorvanti/text.h"
#include "workspace/registry.h"
#include "workspace/settings.h"
#include "workspace/text.h"

namespace sorvanti::auth {
namespace fs = std::filesystem;

namespace {

using workspace::path_text;

// Looks at the entry itself, so a dangling symlink counts as existing: the caller then fails on
// reading it instead of taking the settings as absent.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

// One settings file that cannot be read or parsed fails the whole collection, so callers never get
// a partial list.
sv::Result<std::vector<std::string>> collect_authorized_roots(const fs::path& app_data_dir) {
  auto state = SV_TRY(workspace::load_workspace_state(app_data_dir));
  std::vector<std::string> roots;
  for (const auto& w : state.workspaces) {
    std::vector<std::string> listed;
    // A remote workspace without a directory has no folder (and so no settings file) of its own;
    // its empty root is dropped below.
    if (!w.path.empty()) {
      const fs::path settings = workspace::workspace_settings_path(w.path);
      if (exists_no_follow(settings)) {
        auto text = sv::fsutil::read_file(settings);
        if (!text) return sv::err(fmt::format("Failed to read {}: {}", path_text(settings), text.error()));
        auto config = workspace::parse_workspace_kestrova_config(*text);
        if (!config) return sv::err(fmt::format("Failed to parse {}: {}", path_text(settings), config.error()));
        listed = std::move(config->authorized_roots);
      }
    }
    // Without listed roots the workspace folder is the root: path /a with an empty list gives /a,
    // with a list of /b only /b.
    if (listed.empty()) listed.push_back(w.path);
    for (const auto& r : listed) {
      std::string t = sv::text::trim_text(r);
      if (!t.empty()) roots.push_back(std::move(t));
    }
  }
  return roots;
}

sv::Result<sv::CommandOutputResult> run_mcp_auth(fw::AppHandle& app, std::string_view project_dir,
                                                 std::string_view server_name) {
  std::string project = sv::text::trim_text(project_dir);
  if (project.empty()) return sv::err("project_dir is required");
  if (project.front() != '/') return sv::err("project_dir must be an absolute path");
  std::error_code ec;
  // Resolves symlinks and '..' before the containment test, so /w/../x is compared as /x; a folder
  // that does not exist fails here.
  fs::path canonical = fs::canonical(project, ec);
  if (ec) return sv::err(fmt::format("Failed to resolve project_dir: {}", ec.message()));
  if (!fs::is_directory(canonical, ec)) return sv::err("project_dir must be a directory");

  auto data = SV_TRY(app.app_data_dir());
  auto roots = collect_authorized_roots(data);
  if (!roots) return sv::err(std::move(roots).error());
  if (roots->empty()) return sv::err("No authorized roots configured");
  bool inside = false;
  for (const auto& root : *roots) {
    // Roots are resolved the same way so that both sides compare alike; one that does not resolve
    // is skipped, and the others still count.
    fs::path r = fs::canonical(root, ec);
    if (ec) continue;
    if (sv::fsutil::path_within(canonical, r)) {
      inside = true;
      break;
    }
  }
  if (!inside) return sv::err("project_dir is not within an authorized root");

  std::string name = sv::text::trim_text(server_name);
  if (name.empty()) return sv::err("server_name is required");
  // With a leading dash the CLI could take the name for an option.
  if (name.front() == '-') return sv::err("server_name must not start with '-'");
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return sv::err("server_name must be alphanumeric with '-' or '_'");
  }

  auto location = velka::locate_agent_cli(nullptr);
  if (!location.path) {
    std::string notes;
    for (std::size_t i = 0; i < location.notes.size(); ++i) notes += (i ? "\n" : "") + location.notes[i];
    return sv::err(fmt::format("Velka CLI not found.\n\nNotes:\n{}", notes));
  }
  auto cmd = velka::build_cli_command(*location.path, nullptr);
  if (!cmd) return sv::err(fmt::format("Failed to run velka mcp auth: {}", cmd.error()));
  cmd->args.insert(cmd->args.end(), {"mcp", "auth", name});
  cmd->cwd = canonical;
  auto out = sv::process::run(*cmd);
  if (!out) return sv::err(fmt::format("Failed to run velka mcp auth: {}", out.error()));
  return sv::process::command_output(*out);
}

}  // namespace sorvanti::auth

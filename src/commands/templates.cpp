/*
 * Writes and deletes one template at a time under the .velka/commands folder of a workspace. Both
 * commands take the same course: check the workspace path, sanitize the id, change the files, and
 * answer with a command output as JSON. A template can lie in a folder of its own or as flat files
 * beside that folder, and both commands handle the two layouts. The first failing step ends the
 * command with an error text, and what earlier steps did on disk stays done.
 */
#include "commands/templates.h"

#include <filesystem>
#include <system_error>

#include "commands/args.h"
#include "sorvanti/fsutil.h"
#include "sorvanti/log.h"
#include "sorvanti/text.h"
#include "sorvanti/command_output.h"
#include "sorvanti/clock.h"

namespace sorvanti::commands {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kWorkspaceTarget = "workspace";

// Keeps the number beside the system's text, so on Linux a missing file reads "No such file or
// directory (os error 2)".
std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// The trimmed workspace path, which must name an existing folder by an absolute path.
sv::Result<fs::path, std::string> checked_workspace(const std::string& given) {
  std::string trimmed(sv::text::trim_unicode(given));
  if (trimmed.empty()) return sv::err("workspacePath is required");
  fs::path path(trimmed);
  std::error_code ec;
  // The absolute test runs first, so a relative path is never looked up against the current
  // directory. With the error code overload a failed lookup counts as "not a folder" instead of
  // throwing.
  if (!path.is_absolute() || !fs::is_directory(path, ec)) {
    return sv::err(fmt::format("workspacePath must be an absolute path of an existing folder: {}", trimmed));
  }
  return path;
}

// Missing parents are created too, and a folder that already exists is no error, so repeated
// writes pass.
sv::Status create_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return sv::err(fmt::format("Failed to create {}: {}", dir.string(), os_error_text(ec)));
  return {};
}

// Looks at the entry itself and does not follow links, so a dangling link still counts as present
// and gets deleted.
bool exists_here(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

sv::Status delete_file(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  if (ec) return sv::err(fmt::format("Failed to delete {}: {}", p.string(), os_error_text(ec)));
  return {};
}

nlohmann::ordered_json answer(std::string stdout_text) {
  sv::CommandOutputResult r;
  r.ok = true;
  r.status = 0;
  r.stdout_text = std::move(stdout_text);
  return r.to_json();
}

}  // namespace

sv::Result<nlohmann::ordered_json, std::string> workspace_template_write(fw::AppHandle&, const std::string& workspace_path,
                                                       workspace::WorkspaceTemplate tmpl) {
  SV_ARG(root, checked_workspace(workspace_path));
  if (sv::log::enabled(sv::log::Level::Info, kWorkspaceTarget)) {
    sv::log::write(sv::log::Level::Info, kWorkspaceTarget, __LINE__, "template write request",
                   {{"workspace_path", root.string()}, {"template_id", tmpl.id}});
  }
  // The id becomes a folder and file name below, so it is sanitized before any path is built from
  // it. Without a usable id the command ends before it creates anything.
  auto id = workspace::sanitize_template_id(tmpl.id);
  if (!id) return sv::err("template.id is required");
  tmpl.id = *id;
  fs::path commands = root / ".velka" / "commands";
  SV_TRY(create_folder(commands));
  // Zero stands for "not set" and takes the current time; any other value is kept, so rewriting a
  // template can preserve its creation time.
  if (tmpl.created_at == 0) tmpl.created_at = sv::now_millis();
  fs::path folder = commands / tmpl.id;
  SV_TRY(create_folder(folder));
  // The new file first, so that a failed write leaves the older files in place.
  fs::path file = folder / "template.yml";
  auto written = sv::fsutil::atomic_write(file, workspace::render_template_file(tmpl),
                                          fs::perms::owner_read | fs::perms::owner_write |
                                              fs::perms::group_read | fs::perms::others_read);
  if (!written) return sv::err(fmt::format("Failed to write {}: {}", file.string(), written.error()));
  // For the id "demo" these are demo.json, demo.yml and demo.yaml directly under commands.
  for (const char* ext : {".json", ".yml", ".yaml"}) {
    fs::path legacy = commands / (tmpl.id + ext);
    if (exists_here(legacy)) SV_TRY(delete_file(legacy));
  }
  if (sv::log::enabled(sv::log::Level::Info, kWorkspaceTarget)) {
    sv::log::write(sv::log::Level::Info, kWorkspaceTarget, __LINE__, "template write complete",
                   {{"file_path", file.string()}});
  }
  return answer(fmt::format("Wrote {}", file.string()));
}

sv::Result<nlohmann::ordered_json, std::string> workspace_template_delete(fw::AppHandle&, const std::string& workspace_path,
                                                        const std::string& template_id) {
  SV_ARG(root, checked_workspace(workspace_path));
  auto id = workspace::sanitize_template_id(template_id);
  if (!id) return sv::err("templateId is required");
  fs::path commands = root / ".velka" / "commands";
  fs::path folder = commands / *id;
  // The answer when no file is found. Each deletion replaces it, so with template.yml and a flat
  // .json both present the answer names the .json, the later candidate.
  fs::path reported = folder / "template.yml";
  const fs::path candidates[] = {folder / "template.yml", folder / "template.yaml",
                                 commands / (*id + ".json"), commands / (*id + ".yml"),
                                 commands / (*id + ".yaml")};
  for (const auto& candidate : candidates) {
    if (!exists_here(candidate)) continue;
    SV_TRY(delete_file(candidate));
    reported = candidate;
  }
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(folder, ec))) {
    fs::directory_iterator it(folder, ec);
    if (ec) return sv::err(fmt::format("Failed to read {}: {}", folder.string(), os_error_text(ec)));
    // An iterator equal to the end means an empty folder. A folder that still holds other files is
    // kept, and the command succeeds all the same.
    if (it == fs::directory_iterator()) {
      fs::remove(folder, ec);
      if (ec) return sv::err(fmt::format("Failed to remove {}: {}", folder.string(), os_error_text(ec)));
    }
  }
  return answer(fmt::format("Deleted {}", reported.string()));
}

}  // namespace sorvanti::commands

/*
 * Turns the workspace settings record into JSON and back, and keeps it on disk under the workspace
 * folder. Two field tables drive reading and writing alike, so the key names live in one place. A
 * read goes from trimmed path to file text to record, with a default record when there is no file.
 * Adding a root is a read, a change in memory and a full rewrite. No state is kept between calls,
 * and nothing here locks the file, so callers must keep concurrent updates apart.
 */
#include "workspace/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "sorvanti/record_fields.h"
#include "workspace/fsops.h"
#include "workspace/text.h"

namespace sorvanti::workspace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

using namespace sv::jsonkit::fields;

// Each entry pairs a JSON key with a member for both directions; renaming a key changes what is
// written and also what is recognised in files already on disk.
const auto kWorkspaceFields = std::tuple{optional("name", &WorkspaceKestrovaWorkspace::name),
                                         optional("createdAt", &WorkspaceKestrovaWorkspace::created_at),
                                         optional("preset", &WorkspaceKestrovaWorkspace::preset)};

// authorizedRoots absent gives [] (cleared before reading); userProfile is left out when none.
const auto kConfigFields = std::tuple{required("version", &WorkspaceKestrovaConfig::version),
                                      optional("workspace", &WorkspaceKestrovaConfig::workspace),
                                      defaulted("authorizedRoots", &WorkspaceKestrovaConfig::authorized_roots),
                                      omitted("userProfile", &WorkspaceKestrovaConfig::user_profile)};

// Returns a copy, so the result does not depend on the caller's view. Only the ends are trimmed: "
// /a b " becomes "/a b".
sv::Result<std::string> required_path(std::string_view given) {
  std::string trimmed(trim_unicode(given));
  if (trimmed.empty()) return sv::err("workspacePath is required");
  return trimmed;
}

// Only the error code decides, not the file type. The overload taking an error_code reports
// failure there instead of throwing, so callers can branch to the default record.
bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  return !ec;
}

sv::Status create_settings_folder(const fs::path& file) {
  fs::path folder = file.parent_path();
  if (auto made = make_dirs(folder); !made) {
    return sv::err(fmt::format("Failed to create {}: {}", folder.string(), made.error()));
  }
  return {};
}

sv::Status store(const fs::path& file, const WorkspaceKestrovaConfig& config) {
  // The text is built before the file is touched, so a record that cannot be written as JSON
  // leaves an existing file as it was.
  auto text = write_workspace_kestrova_config(config);
  if (!text) return sv::err(fmt::format("Failed to write {}: {}", file.string(), text.error()));
  // The file may hold the user's profile: readable by the owner only.
  return write_text_file(file, *text, /*private_file=*/true);
}

}  // namespace

// ---- records -------------------------------------------------------------------------------

ojson WorkspaceKestrovaWorkspace::to_json() const { return sv::jsonkit::write_record(kWorkspaceFields, *this); }

sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const nlohmann::json& v, WorkspaceKestrovaWorkspace& out) {
  return sv::jsonkit::read_record("WorkspaceKestrovaWorkspace", kWorkspaceFields, ctx, v, out);
}

ojson WorkspaceKestrovaConfig::to_json() const { return sv::jsonkit::write_record(kConfigFields, *this); }

// The pointer is unnamed and never read; its type alone selects this overload, so no record is
// needed to ask for the keys.
std::vector<std::string> record_keys(const WorkspaceKestrovaConfig*) { return sv::jsonkit::field_keys(kConfigFields); }

sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const nlohmann::json& v, WorkspaceKestrovaConfig& out) {
  // Without this, a record being reused would keep its old roots when the key is absent.
  out.authorized_roots.clear();
  return sv::jsonkit::read_record("WorkspaceKestrovaConfig", kConfigFields, ctx, v, out);
}

fs::path workspace_settings_path(const fs::path& workspace) { return workspace / ".velka" / "sorvanti.json"; }

sv::Result<WorkspaceKestrovaConfig> parse_workspace_kestrova_config(std::string_view text) {
  return sv::jsonkit::from_text<WorkspaceKestrovaConfig>(text);
}

sv::Result<std::string> write_workspace_kestrova_config(const WorkspaceKestrovaConfig& config) {
  try {
    // dump throws on a string that is not UTF-8; the catch turns that into an ordinary error,
    // which store then reports with the file's path.
    return config.to_json().dump(2);
  } catch (const nlohmann::json::exception& e) {
    return sv::err(std::string(e.what()));
  }
}

WorkspaceKestrovaConfig default_workspace_kestrova_config(std::string workspace_path) {
  WorkspaceKestrovaConfig c;
  c.version = 1;
  c.authorized_roots.push_back(std::move(workspace_path));
  return c;
}

sv::Result<WorkspaceKestrovaConfig> read_workspace_settings(std::string_view workspace_path) {
  auto root = SV_TRY(required_path(workspace_path));
  fs::path file = workspace_settings_path(root);
  if (!metadata_readable(file)) return default_workspace_kestrova_config(root);
  auto text = SV_TRY(read_text_file(file));
  auto config = parse_workspace_kestrova_config(text);
  // The parser sees only text, so the path is put into the message here.
  if (!config) return sv::err(fmt::format("Failed to parse {}: {}", file.string(), config.error()));
  return config;
}

sv::Result<fs::path> write_workspace_settings(std::string_view workspace_path, const WorkspaceKestrovaConfig& config) {
  auto root = SV_TRY(required_path(workspace_path));
  fs::path file = workspace_settings_path(root);
  SV_TRY(create_settings_folder(file));
  SV_TRY(store(file, config));
  return file;
}

sv::Status add_authorized_root(std::string_view workspace_path, std::string_view folder_path) {
  auto root = SV_TRY(required_path(workspace_path));
  std::string folder(trim_unicode(folder_path));
  // Both arguments are checked before anything is created on disk.
  if (folder.empty()) return sv::err("folderPath is required");
  fs::path file = workspace_settings_path(root);
  SV_TRY(create_settings_folder(file));
  WorkspaceKestrovaConfig config;
  if (!metadata_readable(file)) {
    config = default_workspace_kestrova_config(root);
  } else {
    auto text = SV_TRY(read_text_file(file));
    // A file that does not parse is not replaced: its content would be lost without a word.
    auto parsed = parse_workspace_kestrova_config(text);
    if (!parsed) return sv::err(fmt::format("Failed to parse {}: {}", file.string(), parsed.error()));
    config = std::move(*parsed);
  }
  auto& roots = config.authorized_roots;
  // Texts are compared, not folders: "/data/x" and "/data/x/" are two entries. With no file yet,
  // the default already holds the workspace path, so adding that same path leaves one entry. The
  // file is written below even when the list did not change.
  if (std::find(roots.begin(), roots.end(), folder) == roots.end()) roots.push_back(folder);
  return store(file, config);
}

}  // namespace sorvanti::workspace

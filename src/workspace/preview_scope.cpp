/*
 * Works out which real file a preview request stands for and whether it lies in an allowed folder.
 * active_preview_folders collects folder texts from the registry and the workspace's settings,
 * preview_roots turns such texts into canonical folders, and resolve_preview_path tests a
 * canonical request against them. Links are resolved on both sides before the comparison, so the
 * roots must come from preview_roots and not straight from the settings.
 */
#include "workspace/preview_scope.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "sorvanti/fsutil.h"
#include "sorvanti/text.h"
#include "workspace/registry.h"
#include "workspace/settings.h"

namespace sorvanti::workspace {

namespace fs = std::filesystem;

std::vector<fs::path> preview_roots(const std::vector<std::string>& folders) {
  std::vector<fs::path> out;
  for (const std::string& folder : folders) {
    const std::string_view text = sv::text::trim(folder);
    if (text.empty()) continue;
    const fs::path given(text);
    if (!given.is_absolute()) continue;
    std::error_code ec;
    // canonical also fails for a missing path, and it brings different spellings to one form:
    // /a/b/ and /a/./b become the same entry, so the find below drops the second.
    fs::path real = fs::canonical(given, ec);
    if (ec || !fs::is_directory(real, ec) || ec) continue;
    if (std::find(out.begin(), out.end(), real) == out.end()) out.push_back(std::move(real));
  }
  return out;
}

sv::Result<std::vector<std::string>> active_preview_folders(const fs::path& app_data_dir) {
  auto state = load_workspace_state(app_data_dir);
  if (!state) return sv::err(std::move(state).error());
  std::vector<std::string> out;
  for (const WorkspaceInfo& w : state->workspaces) {
    if (w.id != state->active_id) continue;
    if (w.is_remote() || sv::text::trim(w.path).empty()) break;
    out.emplace_back(sv::text::trim(w.path));
    if (auto config = read_workspace_settings(w.path)) {
      for (std::string& r : config->authorized_roots) {
        if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(std::move(r));
      }
    }
    break;
  }
  return out;
}

sv::Result<fs::path> resolve_preview_path(std::string_view requested, const std::vector<fs::path>& roots) {
  const std::string_view text = sv::text::trim(requested);
  if (text.empty()) return sv::err("Preview path is empty");
  // A NUL would cut the path short in the system calls below: never a file's name.
  if (text.find('\0') != std::string_view::npos || !fs::path(text).is_absolute()) {
    return sv::err(fmt::format("Preview path must be absolute: {}", text));
  }
  std::error_code ec;
  auto inside = [&](const fs::path& real) {
    return std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) { return sv::fsutil::path_within(real, root); });
  };
  const fs::path real = fs::canonical(fs::path(text), ec);
  if (ec) {
    // A missing file outside the scope is refused as outside: its absence tells nothing.
    const fs::path near = fs::weakly_canonical(fs::path(text), ec);
    if (ec || !inside(near)) return sv::err(fmt::format("Path is outside the workspace: {}", text));
    return sv::err(fmt::format("File not found: {}", text));
  }
  if (!inside(real)) return sv::err(fmt::format("Path is outside the workspace: {}", text));
  // Checked after the scope, so nothing is learnt about files outside it.
  if (!fs::is_regular_file(real, ec) || ec) return sv::err(fmt::format("Not a file: {}", text));
  // Callers should open this resolved path; opening the requested text would follow its links
  // afresh.
  return real;
}

}  // namespace sorvanti::workspace

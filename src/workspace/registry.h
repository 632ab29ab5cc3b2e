// The workspace registry: the local folders and remote agent servers the user has registered,
// which one is active, and the starter workspace, kept in <app data>/velka-workspaces.json.
//
// The file is the only copy: every operation loads it, and every change loads, edits and saves
// it whole under one process-wide lock, so that the commands and the sign-in check's bootstrap
// (which run on different threads) never lose each other's changes. Reads need no lock: the file
// is replaced atomically, so a reader sees the old or the new registry, never a mix.
//
// For the rest of the program:
//   active_workspace(dir)        the active entry (none when activeId names nothing)
//   find_workspace(dir, id)      an entry by id
//   bootstrap_workspaces(dir)    the registry with the starter workspace in it, saved when that
//                                changed it; the starter is WorkspaceList::starter()
//   workspace_id_for_path(key)   the id a path (or "remote::<url>[::<dir>]") gets
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvanti/jsonkit.h"
#include "sorvanti/result.h"

namespace sorvanti::workspace {

inline constexpr std::string_view kRegistryFileName = "velka-workspaces.json";
inline constexpr std::string_view kLocalType = "local";
inline constexpr std::string_view kRemoteType = "remote";

struct WorkspaceInfo {
  std::string id;
  std::string name;
  std::string path;    // a local folder as given (trimmed); a remote workspace's directory or ""
  std::string preset;  // "starter", "minimal", "automation"...; "remote" for remote workspaces
  std::string workspace_type = std::string(kLocalType);
  std::optional<std::string> base_url;      // remote only
  std::optional<std::string> directory;     // remote only
  std::optional<std::string> display_name;  // remote only

  bool is_remote() const { return workspace_type == kRemoteType; }
  // id, name, path, preset, workspaceType, baseUrl, directory, displayName (the last three null
  // when empty).
  nlohmann::ordered_json to_json() const;
};
// id, name, path, preset required; workspaceType "local" when absent, "local" or "remote"
// otherwise; the rest absent or null for none.
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const nlohmann::json& v, WorkspaceInfo& out);

// The content of velka-workspaces.json.
struct WorkspaceState {
  std::uint8_t version = 2;
  std::string active_id;
  std::vector<WorkspaceInfo> workspaces;
};
// version absent counts as 1; activeId and workspaces required; a key given twice is refused.
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const nlohmann::json& v, WorkspaceState& out);

// The answer of every workspace command: the registry without its version.
struct WorkspaceList {
  std::string active_id;
  std::vector<WorkspaceInfo> workspaces;

  // The first entry with the id, or null.
  const WorkspaceInfo* find(std::string_view id) const;
  // The active entry, or null.
  const WorkspaceInfo* active() const { return find(active_id); }
  // The first entry whose preset is "starter", or null.
  const WorkspaceInfo* starter() const;
  // {"activeId":..,"workspaces":[..]}.
  nlohmann::ordered_json to_json() const;
};

// ---- ids -----------------------------------------------------------------------------------

// "ws-" and the lower-case hexadecimal (no leading zeros) SipHash-1-3 digest, with zero keys, of
// the key text's bytes followed by one 0xFF byte.
std::string workspace_id_for_path(std::string_view key_text);
// "remote::<base url>", then "::<directory>" when a directory is given.
std::string remote_workspace_key(std::string_view base_url, const std::optional<std::string>& directory);

// ---- the file --------------------------------------------------------------------------------

std::filesystem::path workspace_state_path(const std::filesystem::path& app_data_dir);
// The registry; version 2, activeId "starter" and no workspaces when there is no file (nothing
// is written). Versions below 2 are raised to 2. Errors: "Failed to read {}: {}",
// "Failed to parse {}: {}".
sv::Result<WorkspaceState> load_workspace_state(const std::filesystem::path& app_data_dir);
// The file text: two-space indentation, no line break after the closing brace.
std::string serialize_workspace_state(const WorkspaceState& state);
// Replaces the file (through a temporary file). Errors: "Failed to create {}: {}",
// "Failed to write {}: {}". Changes go through edit_workspace_state, which holds the lock.
sv::Status save_workspace_state(const std::filesystem::path& app_data_dir, const WorkspaceState& state);
// Loads, applies `change`, and saves only when it succeeds, all under the registry lock.
sv::Result<WorkspaceList> edit_workspace_state(const std::filesystem::path& app_data_dir,
                                               const std::function<sv::Status(WorkspaceState&)>& change);

// ---- the starter workspace -------------------------------------------------------------------

// <app data>/workspaces/starter.
std::filesystem::path starter_workspace_dir(const std::filesystem::path& app_data_dir);
// Creates the starter's folder when missing ("Failed to create starter workspace: {}") and
// answers its entry: name "Starter", preset "starter". Does not touch the registry.
sv::Result<WorkspaceInfo> ensure_starter_workspace(const std::filesystem::path& app_data_dir);
// Sets up the starter folder, adds the starter when no entry has its id, points a blank or
// unknown activeId at it, and saves when the file would change (a missing file, a repair, an
// older version, another layout).
sv::Result<WorkspaceList> bootstrap_workspaces(const std::filesystem::path& app_data_dir);

// ---- lookups ---------------------------------------------------------------------------------

sv::Result<WorkspaceList> list_workspaces(const std::filesystem::path& app_data_dir);
sv::Result<std::optional<WorkspaceInfo>> find_workspace(const std::filesystem::path& app_data_dir,
                                                        std::string_view id);
sv::Result<std::optional<WorkspaceInfo>> active_workspace(const std::filesystem::path& app_data_dir);

// ---- the workspace commands' work ------------------------------------------------------------
// Text arguments are trimmed (Unicode white space) before use; each answers the saved registry.

// "workspaceId is required", "Unknown workspaceId".
sv::Result<WorkspaceList> set_active_workspace(const std::filesystem::path& app_data_dir,
                                               std::string_view workspace_id);
// Creates and sets up the folder, then registers it (replacing an entry with the same id, which
// moves to the end) and makes it active. A blank preset is "starter".
// "folderPath is required", "Workspace folder must be an absolute path: {}" (a relative folder,
// "~/..." included: nothing is created), "name is required", "Failed to create workspace folder: {}".
sv::Result<WorkspaceList> create_local_workspace(const std::filesystem::path& app_data_dir,
                                                 std::string_view folder_path, std::string_view name,
                                                 std::string_view preset);
// Registers a remote agent server (ws:// or wss://, path ending in "acp") and makes it active.
// "baseUrl is required", "baseUrl must start with ws:// or wss:// and end with acp".
sv::Result<WorkspaceList> create_remote_workspace(const std::filesystem::path& app_data_dir,
                                                  std::string_view base_url,
                                                  const std::optional<std::string>& directory,
                                                  const std::optional<std::string>& display_name);
// Changes a remote entry's address, directory or display name; its id stays.
// "workspaceId is required", "Unknown workspaceId", "workspaceId is not remote".
sv::Result<WorkspaceList> update_remote_workspace(const std::filesystem::path& app_data_dir,
                                                  std::string_view workspace_id,
                                                  const std::optional<std::string>& base_url,
                                                  const std::optional<std::string>& directory,
                                                  const std::optional<std::string>& display_name);
// Removes the entry (never its folder). The first remaining entry becomes active when the active
// one goes; when none remains, the starter comes back and is active.
// "workspaceId is required", "Unknown workspaceId".
sv::Result<WorkspaceList> forget_workspace(const std::filesystem::path& app_data_dir,
                                           std::string_view workspace_id);

}  // namespace sorvanti::workspace

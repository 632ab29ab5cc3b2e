// The work behind the package, configuration, maintenance and MCP commands of the skills area,
// kept apart from the rows so that tests can reach it with their own inputs.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "agent_config/records.h"
#include "sorvanti/command_output.h"
#include "sorvanti/framework/app.h"
#include "sorvanti/result.h"

namespace sorvanti::commands {

// ---- package installs ----
// Tries opkg, openpackage, "pnpm dlx opkg" and "npx opkg" in the project folder; the first
// program found answers. A package starting with "-" is refused (it would be read as an option).
sv::Result<sv::CommandOutputResult> run_opkg_install(std::string_view project_dir, std::string_view package);

// ---- agent configuration ----
// The outside coding-agent tool's configuration file of a scope.
sv::Result<std::filesystem::path> outside_tool_config_path(std::string_view scope, std::string_view project_dir);
// The configuration taken over from the outside tool's JSON5 text, its plugins enabled. The MCP
// servers of a project's file are taken over disabled (they start programs, and a project folder
// may come from anyone: the user enables them); those of the user's own global file enabled.
sv::Result<agent_config::KestrovaConfig> config_from_outside_tool(std::string_view json5_text,
                                                                  bool servers_enabled);
// {path, exists, content}, taking over the outside tool's file when the scope has none.
sv::Result<nlohmann::ordered_json> read_kestrova_config_file(std::string_view scope, std::string_view project_dir);
// Its keys, in written order.
std::vector<std::string> config_file_keys();
// Writes the scope's file (folder 0700, file 0600): "Wrote {path}".
sv::Result<sv::CommandOutputResult> save_kestrova_config(std::string_view scope, std::string_view project_dir,
                                                         const agent_config::KestrovaConfig& config);

// ---- maintenance ----
// {supported, reason, executablePath, appBundlePath} for a program file (none: unknown).
// `blocker`: why the program cannot replace its file where it is (fw::self_replace_blocker),
// which makes it unsupported with that reason.
nlohmann::ordered_json updater_environment_for(const std::optional<std::filesystem::path>& exe,
                                               std::optional<std::string> blocker = std::nullopt);
// Its keys, in written order (the same whether the program file is known or not).
std::vector<std::string> updater_environment_keys();
// Whether a turn runs anywhere: a session of any workspace whose status is "running" and which
// is connected, a scheduled run whose session is connected, or a manual run being started.
bool any_active_runs(fw::AppHandle& app);
// Before the application's folders are deleted or its program replaced: refuses with `refusal`
// while a run is active; otherwise stops the scheduler's jobs, disconnects every session, stops
// every agent process and writes the session store out and closes it (later changes stay in
// memory only), so that nothing writes into the folders afterwards.
sv::Status stop_all_work(fw::AppHandle& app, std::string_view refusal);
inline constexpr std::string_view kResetRefusal = "Stop active runs before resetting.";
inline constexpr std::string_view kInstallRefusal = "Stop active runs before installing an update.";

// Deletes the cache folder, and for "all" the data folder. Refuses any folder that is not the
// application's own (named after its identifier; never "/" or the home folder).
sv::Status reset_app_state(fw::AppHandle& app, std::string_view mode);
// Removes `dir` and all below it (a link is removed, not what it points to); gone already is
// done. Entries that appear or vanish meanwhile do not fail it, unless they never stop.
std::error_code remove_folder(const std::filesystem::path& dir);
// Whether `dir` may be deleted as one of the application's own folders.
sv::Status check_own_folder(const std::filesystem::path& dir, std::string_view identifier);
// The outside tool's cache folders, in order, without repeats.
std::vector<std::filesystem::path> reset_cache_candidates();
// The folders the reset removed, found missing and could not remove (each error's text).
struct CacheReset {
  std::vector<std::string> removed;
  std::vector<std::string> missing;
  std::vector<std::string> errors;
};
// {removed, missing, errors}.
nlohmann::ordered_json cache_reset_answer(const CacheReset& reset);
nlohmann::ordered_json reset_outside_tool_cache();

// ---- MCP server authorisation ----
sv::Result<sv::CommandOutputResult> run_mcp_auth(fw::AppHandle& app, std::string_view project_dir,
                                                 std::string_view server_name);
// The authorised roots of every registered workspace (registry order).
sv::Result<std::vector<std::string>> collect_authorized_roots(const std::filesystem::path& app_data_dir);

}  // namespace sorvanti::commands

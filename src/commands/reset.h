// Stopping all work before the application's folders are deleted or its program replaced, and
// the reset that deletes them.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "sorvanti/framework/app.h"
#include "sorvanti/result.h"

namespace sorvanti::commands {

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

}  // namespace sorvanti::commands

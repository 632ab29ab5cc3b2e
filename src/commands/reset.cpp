#include "commands/reset.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/instance.h"
#include "engine/velka_cli.h"
#include "scheduler/jobs.h"
#include "scheduler/files.h"
#include "sorvanti/fsutil.h"
#include "sorvanti/log.h"
#include "sorvanti/text.h"
#include "sorvanti/uuid.h"
#include "sessions/manager.h"
#include "sessions/store.h"
#include "workspace/text.h"

namespace sorvanti::commands {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "sorvanti::commands::reset";
constexpr std::chrono::milliseconds kTurnTailWait{30'000};

using workspace::path_text;

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

bool any_active_runs(fw::AppHandle& app) {
  std::vector<std::string> live;
  if (auto manager = app.try_state<velka::VelkaManager>()) live = manager->session_ids();
  auto is_live = [&](const std::string& id) { return std::find(live.begin(), live.end(), id) != live.end(); };
  if (auto store = app.try_state<velka::VelkaStore>()) {
    for (const auto& s : store->sessions()) {
      if (s.status == velka::kStatusRunning && is_live(s.id)) return true;
    }
  }
  if (auto engine = app.try_state<scheduler::SchedulerEngine>()) {
    auto& executing = *engine->executing_tasks();
    std::lock_guard lock(executing.mutex);
    if (!executing.tasks.empty()) return true;
  }
  if (auto runs = scheduler::load_instances(app)) {
    for (const auto& r : *runs) {
      if (r.status == scheduler::InstanceStatus::Running && r.session_id && is_live(*r.session_id)) return true;
    }
  }
  return false;
}

namespace {

// Runs on the runtime; the command thread waits for it.
boost::asio::awaitable<void> stop_work_task(std::shared_ptr<fw::AppHandle> app) {
  if (auto engine = app->try_state<scheduler::SchedulerEngine>()) {
    auto guard = co_await engine->lock();
    for (const auto& entry : engine->registered_tasks()) {
      auto st = scheduler::unregister_task_job(*engine, entry.first);
      if (!st) SV_WARN("Failed to stop the job of task {}: {}", entry.first, st.error());
    }
  }
  if (auto manager = app->try_state<velka::VelkaManager>()) {
    velka::VelkaConnectResult ignored = co_await manager->disconnect_all();
    (void)ignored;
  }
  if (auto instances = app->try_state<velka::VelkaInstanceManager>()) {
    auto guard = co_await instances->lock();
    std::vector<std::string> ids;
    for (const auto& entry : instances->maps().instances) ids.push_back(entry.first);
    for (const auto& entry : instances->maps().starts) ids.push_back(entry.first);
    for (const auto& id : ids) velka::stop_instance(instances->maps(), id);
  }
}

}  // namespace

sv::Status stop_all_work(fw::AppHandle& app, std::string_view refusal) {
  if (any_active_runs(app)) return sv::err(std::string(refusal));
  auto shared = app.shared_from_this();
  try {
    auto done = boost::asio::co_spawn(app.executor(), stop_work_task(shared), boost::asio::use_future);
    done.get();
  } catch (const std::exception& e) {
    return sv::err(fmt::format("Failed to stop the running work: {}", e.what()));
  }
  // A turn that has just ended still writes its calendar row and its scheduler run; those land
  // before the store is closed and anything is deleted, or they would make the folder again.
  if (auto manager = app.try_state<velka::VelkaManager>()) {
    if (!manager->wait_turn_tails(kTurnTailWait)) {
      SV_WARN("The work after {} turn ends did not finish in {} s; going on without it", manager->turn_tails(),
              std::chrono::duration_cast<std::chrono::seconds>(kTurnTailWait).count());
    }
  }
  if (auto store = app.try_state<velka::VelkaStore>()) store->close();
  SV_INFO("Scheduler jobs, sessions and agents stopped and the session store written");
  return {};
}

sv::Status check_own_folder(const fs::path& dir, std::string_view identifier) {
  std::error_code ec;
  fs::path normal = dir.lexically_normal();
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();  // "a/b/"
  // Named after the identifier; an empty identifier names no folder of ours.
  if (identifier.empty() || !normal.is_absolute() || normal == normal.root_path() ||
      normal.filename() != identifier) {
    return sv::err(fmt::format("Refusing to remove {}: not the application's own folder", path_text(dir)));
  }
  if (auto home = velka::home_dir()) {
    fs::path h = fs::weakly_canonical(*home, ec);
    fs::path d = fs::weakly_canonical(normal, ec);
    if (!ec && sv::fsutil::path_within(h, d)) {
      return sv::err(fmt::format("Refusing to remove {}: not the application's own folder", path_text(dir)));
    }
  }
  return {};
}

std::error_code remove_folder(const fs::path& dir) {
  if (!exists_no_follow(dir)) return {};
  // A write that was already under way when the work stopped (an activity record's database
  // journal, made and deleted in a moment) can add or take away an entry while the tree is
  // removed. The folder is first moved aside under a name of its own, in one step: a writer
  // that reaches for a file by the old path then finds no folder, and the moved tree is removed
  // undisturbed. Should the move fail, the folder is removed in place, again until it is gone
  // (a pass that lost a race fails with "no such file" or "not empty").
  fs::path target = dir;
  if (fs::path name = dir.filename(); !name.empty()) {
    fs::path aside = dir.parent_path() / ("." + name.string() + ".removing-" + sv::uuid_v4());
    std::error_code moved;
    fs::rename(dir, aside, moved);
    if (!moved) target = aside;
  }
  constexpr int kPasses = 50;
  std::error_code ec;
  for (int pass = 0; pass < kPasses && exists_no_follow(target); ++pass) {
    ec.clear();
    fs::remove_all(target, ec);
    if (!ec) return {};
    if (ec != std::errc::no_such_file_or_directory && ec != std::errc::directory_not_empty) return ec;
  }
  return exists_no_follow(target) ? ec : std::error_code{};
}

namespace {

// Removes one of the application's folders ("cache" or "data" in the texts), after checking it
// is one.
sv::Status remove_own_folder(const fs::path& dir, std::string_view identifier, std::string_view kind) {
  if (dir.empty()) return sv::err(fmt::format("Failed to resolve app {} dir: no {} folder", kind, kind));
  if (auto st = check_own_folder(dir, identifier); !st) {
    return sv::err(fmt::format("Failed to remove {} dir {}: {}", kind, path_text(dir), st.error()));
  }
  if (auto ec = remove_folder(dir)) {
    return sv::err(fmt::format("Failed to remove {} dir {}: {}", kind, path_text(dir), ec.message()));
  }
  return {};
}

}  // namespace

sv::Status reset_app_state(fw::AppHandle& app, std::string_view mode_text) {
  std::string mode = sv::text::trim_text(mode_text);
  if (mode != "onboarding" && mode != "all") return sv::err("mode must be 'onboarding' or 'all'");
  const std::string& identifier = app.context().identifier;
  SV_TRY(remove_own_folder(app.paths().app_cache, identifier, "cache"));
  if (mode == "all") SV_TRY(remove_own_folder(app.paths().app_data, identifier, "data"));
  return {};
}

}  // namespace sorvanti::commands

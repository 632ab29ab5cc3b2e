/*
 * Runs package installs and the agent CLI, imports another tool's configuration, and stops the
 * program's work and deletes its folders. Commands that start a program trim and check their text
 * arguments first; a program that starts but ends badly still gives a successful result, with the
 * failure in its status and output. Stopping and deleting are separate steps: stop_all_work has to
 * finish before reset_app_state, which does not look for active runs itself. The builders of JSON
 * answers also supply the key lists, so keys and answers come from the same code.
 */
#include "commands/maintenance.h"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent_config/files.h"
#include "commands/rows.h"
#include "engine/instance.h"
#include "scheduler/engine.h"
#include "scheduler/files.h"
#include "velka/manager.h"
#include "velka/store.h"
#include "skills/skill_dirs.h"
#include "sorvanti/fsutil.h"
#include "sorvanti/json5.h"
#include "sorvanti/log.h"
#include "sorvanti/process.h"
#include "sorvanti/utf8.h"
#include "engine/velka_cli.h"
#include "workspace/registry.h"
#include "workspace/settings.h"
#include "workspace/text.h"

namespace sorvanti::commands {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kLogTarget = "sorvanti::commands::maintenance";
// Names the outside tool's configuration folder, its file (with ".json") and its cache folders, so
// a change here moves both what is imported and what the cache reset deletes.
constexpr std::string_view kOutsideTool = "dovuduvo";

using workspace::path_text;

// Looks at the entry itself, not at a link's target: a dangling link counts as present, so it is
// still removed by the folder deletions and still stops an import. A status that cannot be
// determined, for example for lack of permission, reads as absent.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// An environment folder: set, not blank after trimming, and absolute (the base directory rules
// call a relative one invalid; taken as it is it would name a folder below wherever the
// program happens to run).
std::optional<fs::path> env_folder(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string t = skills::trim_text(v);
  // The empty test has to come first, since front() on an empty string is undefined. After
  // trimming, " /var/c " is accepted as "/var/c", while "cache" is refused.
  if (t.empty() || t.front() != '/') return std::nullopt;
  return fs::path(t);
}

// Turns a finished program into the command's answer. ok needs a real exit code of 0, so a program
// killed by signal 9 gives status 137 and ok false. Output passes through the lossy conversion
// because a program may print bytes that are not valid UTF-8.
sv::CommandOutputResult from_output(const sv::process::Output& out) {
  sv::CommandOutputResult r;
  // A program ended by a signal has no exit code; it reports 128 + the signal, as shells do.
  r.status = out.code ? *out.code : 128 + out.signal.value_or(0);
  r.ok = out.code && *out.code == 0;
  r.stdout_text = sv::utf8::lossy(out.stdout_text);
  r.stderr_text = sv::utf8::lossy(out.stderr_text);
  return r;
}


}  // namespace

// ---- package installs ----------------------------------------------------------------------------

sv::Result<sv::CommandOutputResult> run_opkg_install(std::string_view project_dir, std::string_view package) {
  std::string project = skills::trim_text(project_dir);
  if (project.empty()) return sv::err("projectDir is required");
  std::string pkg = skills::trim_text(package);
  if (pkg.empty()) return sv::err("package is required");
  // Tested on the trimmed text, so leading blanks cannot hide the dash.
  if (pkg.front() == '-') return sv::err("package must not start with '-'");
  struct Candidate {
    std::string program;
    std::vector<std::string> args;
  };
  // Order is preference: an installed CLI under either name comes before the two package runners,
  // which are given opkg as the tool to run.
  const std::vector<Candidate> candidates = {
      {"opkg", {"install", pkg}},
      {"openpackage", {"install", pkg}},
      {"pnpm", {"dlx", "opkg", "install", pkg}},
      {"npx", {"opkg", "install", pkg}},
  };
  // The first program found decides the outcome, whatever it is: if opkg exists and exits with 1,
  // that result is returned and pnpm is not tried.
  for (const auto& c : candidates) {
    // Not found means not on the search path; found but failing to start is a failure.
    if (!sv::process::which(c.program)) continue;
    sv::process::Command cmd;
    cmd.program = c.program;
    cmd.args = c.args;
    cmd.cwd = fs::path(project);
    auto out = sv::process::run(cmd);
    if (!out) return sv::err(fmt::format("Failed to run {}: {}", c.program, out.error()));
    return from_output(*out);
  }
  // Finding no program is an answer, not an error result. Status -1 cannot be confused with
  // from_output's values, as exit codes and 128 plus a signal are not negative.
  sv::CommandOutputResult none;
  none.ok = false;
  none.status = -1;
  none.stderr_text =
      "OpenPackage CLI not found. Install with `npm install -g opkg` (or `openpackage`), or ensure pnpm/npx is "
      "available.";
  return none;
}

// ---- agent configuration -----------------------------------------------------------------------

sv::Result<fs::path> outside_tool_config_path(std::string_view scope, std::string_view project_dir) {
  // Resolved for the project scope too, although its value is used only for the global one:
  // whatever agent_config_path refuses is thereby refused here as well.
  auto own = SV_TRY(agent_config::agent_config_path(scope, project_dir));
  const std::string file = std::string(kOutsideTool) + ".json";
  // A project's file lies directly in the project folder. For the global scope two parents are
  // taken off the own path: "/cfg/app/file" leads to "/cfg", and from there to the tool's folder
  // and file.
  if (scope == "project") return fs::path(std::string(project_dir)) / file;
  // Global: beside the application's own folder in the configuration folder.
  return own.parent_path().parent_path() / std::string(kOutsideTool) / file;
}

// Fails only when the text does not parse. Entries of an unexpected type are skipped one by one,
// so {plugin: ["a", 3]} gives the single plugin "a" and the rest of the file is still taken over.
sv::Result<agent_config::KestrovaConfig> config_from_outside_tool(std::string_view json5_text,
                                                                  bool servers_enabled) {
  auto parsed = SV_TRY(sv::json5::parse(json5_text));
  agent_config::KestrovaConfig config;
  config.version = 1;
  // A top-level value that is not an object gives an empty version 1 configuration, which
  // read_kestrova_config_file then saves like any other.
  if (!parsed.is_object()) return config;
  if (auto it = parsed.find("plugin"); it != parsed.end() && it->is_array()) {
    for (const auto& p : *it) {
      if (!p.is_string()) continue;
      agent_config::PluginConfig plugin;
      plugin.name = p.get<std::string>();
      plugin.enabled = true;
      config.plugins.push_back(std::move(plugin));
    }
  }
  // Only an array of objects that each carry their own name is read; an object keyed by server
  // name adds no servers.
  if (auto it = parsed.find("mcpServers"); it != parsed.end() && it->is_array()) {
    for (const auto& s : *it) {
      // contains() must come before s["name"]: s is const, and operator[] on a const JSON object
      // requires the key to exist. The same pairing guards the lookups below.
      if (!s.is_object() || !s.contains("name") || !s["name"].is_string()) continue;
      agent_config::McpServerConfig server;
      server.name = s["name"].get<std::string>();
      if (s.contains("command") && s["command"].is_string()) server.command = s["command"].get<std::string>();
      if (s.contains("args") && s["args"].is_array()) {
        for (const auto& a : s["args"]) {
          if (a.is_string()) server.args.push_back(a.get<std::string>());
        }
      }
      // Variables are kept as name and value pairs in file order; a pair missing either string is
      // dropped without dropping its server.
      if (s.contains("env") && s["env"].is_array()) {
        for (const auto& e : s["env"]) {
          if (e.is_object() && e.contains("name") && e["name"].is_string() && e.contains("value") &&
              e["value"].is_string()) {
            server.env.push_back({e["name"].get<std::string>(), e["value"].get<std::string>()});
          }
        }
      }
      // The caller's flag alone decides; an enabled or disabled setting in the source entry is not
      // consulted.
      server.enabled = servers_enabled;
      config.mcp_servers.push_back(std::move(server));
    }
  }
  return config;
}

namespace {

// Writes all three keys in every case, with content null when there is no configuration, so the
// key set does not depend on the file.
ordered_json config_file_answer(const agent_config::AgentConfigFile& file) {
  ordered_json out = ordered_json::object();
  out["path"] = path_text(file.path);
  out["exists"] = file.exists;
  out["content"] = file.config ? agent_config::to_json(*file.config) : ordered_json();
  return out;
}

}  // namespace

// Bound to config_file_answer itself, so there is no second list of keys to keep in step with it.
std::vector<std::string> config_file_keys() {
  return written_keys<&config_file_answer, agent_config::AgentConfigFile>();
}

// This read can write: with no file in the scope, the outside tool's file is converted and saved
// first. Once that save has succeeded the scope has its own file, so later edits to the outside
// one are no longer picked up.
sv::Result<ordered_json> read_kestrova_config_file(std::string_view scope_text, std::string_view project_dir) {
  std::string scope = skills::trim_text(scope_text);
  auto path = SV_TRY(agent_config::agent_config_path(scope, project_dir));
  if (!exists_no_follow(path)) {
    auto outside = SV_TRY(outside_tool_config_path(scope, project_dir));
    if (exists_no_follow(outside)) {
      auto text = sv::fsutil::read_file(outside);
      if (!text) return sv::err(fmt::format("Failed to read {}: {}", path_text(outside), text.error()));
      // A project's file may come from anyone (a cloned repository): its servers, which start
      // programs, stay off until the user turns them on.
      auto config = config_from_outside_tool(*text, scope != "project");
      if (!config) return sv::err(fmt::format("Failed to parse {}: {}", path_text(outside), config.error()));
      auto saved = save_kestrova_config(scope, project_dir, *config);
      // A failed save is only logged, and the read below still runs, whereas an outside file that
      // cannot be read or parsed ends the command.
      if (!saved) SV_WARN("Failed to save the configuration taken over from {}: {}", path_text(outside), saved.error());
    }
  }
  // Read back through the normal route after an import, so the answer describes what was stored
  // and not the converted copy in memory.
  auto file = SV_TRY(agent_config::read_agent_config(scope, project_dir));
  return config_file_answer(file);
}

sv::Result<sv::CommandOutputResult> save_kestrova_config(std::string_view scope, std::string_view project_dir,
                                                         const agent_config::KestrovaConfig& config) {
  auto path = agent_config::agent_config_path(scope, project_dir);
  if (!path) return sv::err(std::move(path).error());
  const fs::path dir = path->parent_path();
  // Made as a step of its own, before the file, so that a folder problem is reported with the
  // folder's path.
  if (auto st = sv::fsutil::create_private_dirs(dir); !st) {
    return sv::err(fmt::format("Failed to create config dir {}: {}", path_text(dir), st.error()));
  }
  auto written = SV_TRY(agent_config::save_agent_config(scope, project_dir, config));
  // Fills in the shape of a finished program with status 0, so callers handle a save like the
  // commands that run one.
  sv::CommandOutputResult r;
  r.ok = true;
  r.status = 0;
  r.stdout_text = fmt::format("Wrote {}", path_text(written));
  return r;
}

// ---- maintenance -------------------------------------------------------------------------------

ordered_json updater_environment_for(const std::optional<fs::path>& exe, std::optional<std::string> blocker) {
  ordered_json out = ordered_json::object();
  // With the program file unknown, updates count as supported and any blocker is ignored.
  if (!exe) {
    out["supported"] = true;
    out["reason"] = nullptr;
    out["executablePath"] = nullptr;
    out["appBundlePath"] = nullptr;
    return out;
  }
  // The parent of a path, none above the root ("/" is its own parent on this platform).
  auto parent = [](const fs::path& p) -> std::optional<fs::path> {
    if (p == p.root_path() || !p.has_parent_path()) return std::nullopt;
    return p.parent_path();
  };
  // Three steps up lead from the program to its bundle: "/Applications/X.app/Contents/MacOS/x"
  // gives "/Applications/X.app". The steps are not checked against a bundle layout, so
  // "/usr/bin/x" gives "/", and "/bin/x" gives none because the root has no parent.
  std::optional<fs::path> bundle = parent(*exe);
  if (bundle) bundle = parent(*bundle);
  if (bundle) bundle = parent(*bundle);
  auto mounted = [](const std::string& s) {
    return s.find("/Volumes/") != std::string::npos || s.find("AppTranslocation") != std::string::npos;
  };
  bool on_image = mounted(exe->string()) || (bundle && mounted(bundle->string()));
  // Either cause makes updating unsupported. When both apply, the disk image's reason is the one
  // shown, since it is tested first.
  out["supported"] = !on_image && !blocker;
  out["reason"] = on_image ? ordered_json(
                                 "Velka is running from a mounted disk image. Install it to Applications to "
                                 "enable updates.")
                  : blocker ? ordered_json(*blocker)
                            : ordered_json();
  out["executablePath"] = path_text(*exe);
  out["appBundlePath"] = bundle ? ordered_json(path_text(*bundle)) : ordered_json();
  return out;
}

// Taken from the branch for an unknown program, so both branches of updater_environment_for must
// write the same keys in the same order.
std::vector<std::string> updater_environment_keys() { return keys_in(updater_environment_for(std::nullopt)); }

// A stored "running" status is not enough by itself: the session must also be connected. A record
// left at "running" by a session that is no longer connected therefore does not block a reset or
// an update.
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
    // Tasks listed here count without the connection test. The set is read under its mutex, which
    // the early return releases too.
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
  // The order matters: jobs go first so that the scheduler does not start new work while sessions
  // are being disconnected, and the agent processes go last. Each lock lives in its own block, so
  // the scheduler's is released before the disconnect is awaited.
  if (auto engine = app->try_state<scheduler::SchedulerEngine>()) {
    auto guard = co_await engine->lock();
    for (const auto& entry : engine->registered_tasks()) {
      auto st = scheduler::unregister_task_job(*engine, entry.first);
      // One job that cannot be stopped is logged and the loop goes on, so it does not keep the
      // remaining jobs, sessions and agents running.
      if (!st) SV_WARN("Failed to stop the job of task {}: {}", entry.first, st.error());
    }
  }
  if (auto manager = app->try_state<velka::VelkaManager>()) {
    velka::VelkaConnectResult ignored = co_await manager->disconnect_all();
    (void)ignored;
  }
  if (auto instances = app->try_state<velka::VelkaInstanceManager>()) {
    auto guard = co_await instances->lock();
    // The ids are copied first because cleanup_instance is handed the same maps; removing an entry
    // while looping over them would invalidate the loop.
    std::vector<std::string> ids;
    for (const auto& entry : instances->maps().instances) ids.push_back(entry.first);
    for (const auto& id : ids) velka::cleanup_instance(instances->maps(), id);
  }
}

}  // namespace

sv::Status stop_all_work(fw::AppHandle& app, std::string_view refusal) {
  // Checked before anything is touched, so a refusal leaves all work running.
  if (any_active_runs(app)) return sv::err(std::string(refusal));
  auto shared = app.shared_from_this();
  try {
    // get() blocks the calling thread until the coroutine ends and rethrows what it threw. Called
    // from the only thread serving the executor, it would wait forever. The shared handle keeps
    // the application alive for the coroutine.
    auto done = boost::asio::co_spawn(app.executor(), stop_work_task(shared), boost::asio::use_future);
    done.get();
  } catch (const std::exception& e) {
    return sv::err(fmt::format("Failed to stop the running work: {}", e.what()));
  }
  // Closed last, so that changes made while the sessions disconnect are still written. If the
  // coroutine threw, this point is not reached and the store stays open.
  if (auto store = app.try_state<velka::VelkaStore>()) store->close();
  SV_INFO("Scheduler jobs, sessions and agents stopped and the session store written");
  return {};
}

// The last component must equal the identifier once "." and ".." are resolved in the text. For
// identifier "app", "/c/app/" passes as "/c/app", while "/c/app/.." becomes "/c" and is refused.
sv::Status check_own_folder(const fs::path& dir, std::string_view identifier) {
  std::error_code ec;
  fs::path normal = dir.lexically_normal();
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();  // "a/b/"
  // Named after the identifier; an empty identifier names no folder of ours.
  if (identifier.empty() || !normal.is_absolute() || normal == normal.root_path() ||
      normal.filename() != identifier) {
    return sv::err(fmt::format("Refusing to remove {}: not the application's own folder", path_text(dir)));
  }
  // Links are resolved on both sides here. The test is whether home lies within the folder, so a
  // parent of the home folder is refused as well as home itself, even when its name matches the
  // identifier.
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
  // A write that was already under way when the work stopped (an activity record's database
  // journal, made and deleted in a moment) can add or take away an entry while the tree is
  // removed; that pass then fails with "no such file" or "not empty". The folder is removed
  // again until it is gone: only a writer that never stops keeps it.
  constexpr int kPasses = 50;
  std::error_code ec;
  // The existence test comes before each pass, so a folder that is already gone succeeds without
  // an attempt.
  for (int pass = 0; pass < kPasses && exists_no_follow(dir); ++pass) {
    ec.clear();
    fs::remove_all(dir, ec);
    if (!ec) return {};
    // Only the two errors that a concurrent writer can cause are worth another pass; a permission
    // error, for instance, is returned at once.
    if (ec != std::errc::no_such_file_or_directory && ec != std::errc::directory_not_empty) return ec;
  }
  // The last pass's error counts only while the folder is still there.
  return exists_no_follow(dir) ? ec : std::error_code{};
}

// The mode is checked before anything is deleted, so an unknown one removes nothing. "onboarding"
// deletes the cache folder only. With "all" the cache goes first, so an error about the data
// folder means that the cache has already been removed.
sv::Status reset_app_state(fw::AppHandle& app, std::string_view mode_text) {
  std::string mode = skills::trim_text(mode_text);
  if (mode != "onboarding" && mode != "all") return sv::err("mode must be 'onboarding' or 'all'");
  const std::string& identifier = app.context().identifier;
  const fs::path cache = app.paths().app_cache;
  if (cache.empty()) return sv::err("Failed to resolve app cache dir: no cache folder");
  if (auto st = check_own_folder(cache, identifier); !st) {
    return sv::err(fmt::format("Failed to remove cache dir {}: {}", path_text(cache), st.error()));
  }
  if (auto ec = remove_folder(cache)) {
    return sv::err(fmt::format("Failed to remove cache dir {}: {}", path_text(cache), ec.message()));
  }
  if (mode == "all") {
    const fs::path data = app.paths().app_data;
    if (data.empty()) return sv::err("Failed to resolve app data dir: no data folder");
    if (auto st = check_own_folder(data, identifier); !st) {
      return sv::err(fmt::format("Failed to remove data dir {}: {}", path_text(data), st.error()));
    }
    if (auto ec = remove_folder(data)) {
      return sv::err(fmt::format("Failed to remove data dir {}: {}", path_text(data), ec.message()));
    }
  }
  return {};
}

std::vector<fs::path> reset_cache_candidates() {
  std::vector<fs::path> out;
  // Compares the written paths, keeping the first. With XDG_CACHE_HOME at "/home/u/.cache" and
  // home at "/home/u", both sources give the same folder and it is listed once; without this, the
  // second would be reported missing after the first was removed.
  auto add = [&](const fs::path& p) {
    for (const auto& o : out) {
      if (o.string() == p.string()) return;
    }
    out.push_back(p);
  };
  const std::string tool(kOutsideTool);
  if (auto xdg = env_folder("XDG_CACHE_HOME")) add(*xdg / tool);
  if (auto home = velka::home_dir()) add(*home / ".cache" / tool);
  if (auto local = env_folder("LOCALAPPDATA")) add(*local / tool);
  if (auto roaming = env_folder("APPDATA")) add(*roaming / tool);
  return out;
}

ordered_json cache_reset_answer(const CacheReset& reset) {
  ordered_json out = ordered_json::object();
  out["removed"] = reset.removed;
  out["missing"] = reset.missing;
  out["errors"] = reset.errors;
  return out;
}

ordered_json reset_outside_tool_cache() {
  CacheReset reset;
  // Each candidate ends up in exactly one of the three lists, and a failure does not stop the
  // folders after it.
  for (const auto& dir : reset_cache_candidates()) {
    if (!exists_no_follow(dir)) {
      reset.missing.push_back(path_text(dir));
      continue;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);  // a link is removed, not what it points to
    if (ec) {
      reset.errors.push_back(fmt::format("Failed to remove {}: {}", path_text(dir), ec.message()));
    } else {
      reset.removed.push_back(path_text(dir));
    }
  }
  return cache_reset_answer(reset);
}

// ---- MCP server authorisation ------------------------------------------------------------------

sv::Result<std::vector<std::string>> collect_authorized_roots(const fs::path& app_data_dir) {
  // Any settings file that exists but cannot be read or parsed fails the whole collection, so
  // run_mcp_auth then refuses every project, not only those of that workspace.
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
    // The workspace's own folder is a fallback, not an addition: for "/w" with the listed root
    // "/a", only "/a" is authorised. A list holding nothing but blanks is not empty, so it gets no
    // fallback and the workspace adds no root.
    if (listed.empty()) listed.push_back(w.path);
    for (const auto& r : listed) {
      std::string t = skills::trim_text(r);
      if (!t.empty()) roots.push_back(std::move(t));
    }
  }
  return roots;
}

sv::Result<sv::CommandOutputResult> run_mcp_auth(fw::AppHandle& app, std::string_view project_dir,
                                                 std::string_view server_name) {
  std::string project = skills::trim_text(project_dir);
  if (project.empty()) return sv::err("project_dir is required");
  if (project.front() != '/') return sv::err("project_dir must be an absolute path");
  std::error_code ec;
  // Resolves links and "..", and fails if the path does not exist. A link "/w/x" to "/etc" is thus
  // compared as "/etc" and does not count as inside the root "/w".
  fs::path canonical = fs::canonical(project, ec);
  if (ec) return sv::err(fmt::format("Failed to resolve project_dir: {}", ec.message()));
  if (!fs::is_directory(canonical, ec)) return sv::err("project_dir must be a directory");

  auto data = SV_TRY(app.app_data_dir());
  auto roots = collect_authorized_roots(data);
  if (!roots) return sv::err(std::move(roots).error());
  if (roots->empty()) return sv::err("No authorized roots configured");
  bool inside = false;
  for (const auto& root : *roots) {
    fs::path r = fs::canonical(root, ec);
    // A root that cannot be resolved, such as a deleted folder, is passed over so that the other
    // roots can still match.
    if (ec) continue;
    if (sv::fsutil::path_within(canonical, r)) {
      inside = true;
      break;
    }
  }
  if (!inside) return sv::err("project_dir is not within an authorized root");

  std::string name = skills::trim_text(server_name);
  if (name.empty()) return sv::err("server_name is required");
  // A dash is allowed within the name but not in front, where the CLI would read it as an option.
  if (name.front() == '-') return sv::err("server_name must not start with '-'");
  // Spelled-out ASCII ranges do not depend on the locale, and they refuse the bytes of accented
  // letters as well as blanks, dots and slashes.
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
  // Appended, because build_cli_command may already have put arguments of its own in front.
  cmd->args.insert(cmd->args.end(), {"mcp", "auth", name});
  // The resolved folder, not the text given, so the program starts in the path that was compared
  // with the roots.
  cmd->cwd = canonical;
  auto out = sv::process::run(*cmd);
  if (!out) return sv::err(fmt::format("Failed to run velka mcp auth: {}", out.error()));
  return from_output(*out);
}

}  // namespace sorvanti::commands

#include "commands/dispatcher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <unordered_map>

#include "agent_config/records.h"
#include "auth/manager.h"
#include "commands/auth.h"
#include "commands/engine.h"
#include "commands/engine_unified.h"
#include "commands/logs.h"
#include "commands/records.h"
#include "commands/workspace.h"
#include "sorvanti/log.h"
#include "util/command_output.h"
#include "velka/instance.h"
#include "velka/store.h"
#include "workspace/templates.h"

namespace sorvanti::commands {

namespace {

constexpr std::string_view kLogTarget = "sorvanti::commands::dispatcher";
namespace asio = boost::asio;

// ---- argument checks of commands not built yet ---------------------------------------------

template <class T>
sv::Status need(fw::AppHandle&, const Args& args, std::string_view key) {
  auto r = args.get<T>(key);
  if (!r) return sv::err(std::move(r).error());
  return {};
}

template <class T>
sv::Status maybe(fw::AppHandle&, const Args& args, std::string_view key) {
  auto r = args.opt<T>(key);
  if (!r) return sv::err(std::move(r).error());
  return {};
}

template <class T>
sv::Status managed(fw::AppHandle& app, const Args& args, std::string_view field) {
  auto r = state<T>(app, field, args.command());
  if (!r) return sv::err(std::move(r).error());
  return {};
}

using Text = std::string;
using TextList = std::vector<std::string>;
using Values = std::vector<json>;
using InstanceManager = velka::VelkaInstanceManager;
using AuthManager = auth::AuthManager;

// ---- bodies held here ----------------------------------------------------------------------

Outcome ui_engine_install(fw::AppHandle&, const Args&) { return engine_install(); }

// ---- workspaces and templates ----------------------------------------------------------------

using OptText = std::optional<std::string>;

Outcome ui_workspace_bootstrap(fw::AppHandle& app, const Args&) { return workspace_bootstrap(app); }

Outcome ui_workspace_set_active(fw::AppHandle& app, const Args& args) {
  SV_ARG(id, args.get<Text>("workspaceId"));
  return workspace_set_active(app, id);
}

Outcome ui_workspace_create(fw::AppHandle& app, const Args& args) {
  SV_ARG(folder, args.get<Text>("folderPath"));
  SV_ARG(name, args.get<Text>("name"));
  SV_ARG(preset, args.get<Text>("preset"));
  return workspace_create(app, folder, name, preset);
}

Outcome ui_workspace_create_remote(fw::AppHandle& app, const Args& args) {
  SV_ARG(url, args.get<Text>("baseUrl"));
  SV_ARG(directory, args.opt<Text>("directory"));
  SV_ARG(display_name, args.opt<Text>("displayName"));
  return workspace_create_remote(app, url, directory, display_name);
}

Outcome ui_workspace_update_remote(fw::AppHandle& app, const Args& args) {
  SV_ARG(id, args.get<Text>("workspaceId"));
  SV_ARG(url, args.opt<Text>("baseUrl"));
  SV_ARG(directory, args.opt<Text>("directory"));
  SV_ARG(display_name, args.opt<Text>("displayName"));
  return workspace_update_remote(app, id, url, directory, display_name);
}

Outcome ui_workspace_forget(fw::AppHandle& app, const Args& args) {
  SV_ARG(id, args.get<Text>("workspaceId"));
  return workspace_forget(app, id);
}

Outcome ui_workspace_add_authorized_root(fw::AppHandle&, const Args& args) {
  SV_ARG(path, args.get<Text>("workspacePath"));
  SV_ARG(folder, args.get<Text>("folderPath"));
  return workspace_add_authorized_root(path, folder);
}

Outcome ui_workspace_template_list(fw::AppHandle&, const Args& args) {
  SV_ARG(path, args.get<Text>("workspacePath"));
  return workspace_template_list(path);
}

Outcome ui_workspace_template_write(fw::AppHandle&, const Args& args) {
  SV_ARG(path, args.get<Text>("workspacePath"));
  SV_ARG(tmpl, args.get<workspace::WorkspaceTemplate>("template"));
  return workspace_template_write(path, std::move(tmpl));
}

Outcome ui_workspace_template_delete(fw::AppHandle&, const Args& args) {
  SV_ARG(path, args.get<Text>("workspacePath"));
  SV_ARG(id, args.get<Text>("templateId"));
  return workspace_template_delete(path, id);
}

Outcome ui_global_template_list(fw::AppHandle&, const Args&) { return global_template_list(); }

Outcome ui_global_template_write(fw::AppHandle&, const Args& args) {
  SV_ARG(tmpl, args.get<workspace::WorkspaceTemplate>("template"));
  return global_template_write(std::move(tmpl));
}

Outcome ui_global_template_delete(fw::AppHandle&, const Args& args) {
  SV_ARG(id, args.get<Text>("templateId"));
  return global_template_delete(id);
}

Outcome ui_workspace_kestrova_read(fw::AppHandle&, const Args& args) {
  SV_ARG(path, args.get<Text>("workspacePath"));
  return workspace_kestrova_read(path);
}

Outcome ui_workspace_kestrova_write(fw::AppHandle&, const Args& args) {
  SV_ARG(path, args.get<Text>("workspacePath"));
  SV_ARG(config, args.get<workspace::WorkspaceKestrovaConfig>("config"));
  return workspace_kestrova_write(path, config);
}

Outcome ui_log_list_files(fw::AppHandle& app, const Args&) { return log_list_files(app); }

Outcome ui_log_read_file(fw::AppHandle& app, const Args& args) {
  SV_ARG(request, args.get<LogReadRequest>("request"));
  return log_read_file(app, request);
}

Outcome ui_log_clear(fw::AppHandle& app, const Args&) { return log_clear(app); }

Outcome ui_log_get_path(fw::AppHandle& app, const Args&) { return log_get_path(app); }

asio::awaitable<Outcome> task_log_write_frontend(std::shared_ptr<fw::AppHandle>, Args args) {
  SV_CO_ARG(request, args.get<LogWriteRequest>("request"));
  co_return log_write_frontend(request);
}

// ---- agent engine ----------------------------------------------------------------------------

// Engine answers are written in their declared key order, and the answer keeps it.
nlohmann::ordered_json as_answer(nlohmann::ordered_json v) { return v; }

asio::awaitable<Outcome> task_auth_is_authorized(std::shared_ptr<fw::AppHandle> app, Args args) {
  SV_CO_ARG(manager, state<AuthManager>(*app, "manager", args.command()));
  auto r = co_await auth_is_authorized(*manager, *app);
  if (!r) co_return sv::err(std::move(r).error());
  co_return as_answer(*r);
}

asio::awaitable<Outcome> task_engine_doctor(std::shared_ptr<fw::AppHandle> app, Args args) {
  SV_CO_ARG(prefer, args.opt<bool>("preferSidecar"));
  co_return as_answer(co_await engine_doctor(*app, prefer));
}

asio::awaitable<Outcome> task_engine_workspace_start(std::shared_ptr<fw::AppHandle> app, Args args) {
  SV_CO_ARG(registry, state<InstanceManager>(*app, "instanceMgr", args.command()));
  SV_CO_ARG(request, args.get<EngineWorkspaceStartRequest>("request"));
  auto store = app->try_state<velka::VelkaStore>();
  auto r = co_await engine_workspace_start(*registry, *app, store.get(), request.workspace_id,
                                           request.workspace_path, request.mode, request.base_url);
  if (!r) co_return sv::err(std::move(r).error());
  co_return as_answer(*r);
}

asio::awaitable<Outcome> task_engine_workspace_stop(std::shared_ptr<fw::AppHandle> app, Args args) {
  SV_CO_ARG(registry, state<InstanceManager>(*app, "instanceMgr", args.command()));
  SV_CO_ARG(id, args.get<Text>("workspaceId"));
  co_return as_answer(co_await engine_workspace_stop(*registry, id));
}

asio::awaitable<Outcome> task_engine_workspace_info(std::shared_ptr<fw::AppHandle> app, Args args) {
  SV_CO_ARG(registry, state<InstanceManager>(*app, "instanceMgr", args.command()));
  SV_CO_ARG(store, state<velka::VelkaStore>(*app, "store", args.command()));
  SV_CO_ARG(id, args.get<Text>("workspaceId"));
  co_return as_answer(co_await engine_workspace_info(*registry, store.get(), id));
}

asio::awaitable<Outcome> task_engine_workspace_list_all(std::shared_ptr<fw::AppHandle> app, Args args) {
  SV_CO_ARG(registry, state<InstanceManager>(*app, "instanceMgr", args.command()));
  SV_CO_ARG(store, state<velka::VelkaStore>(*app, "store", args.command()));
  co_return as_answer(co_await engine_workspace_list_all(*registry, store.get()));
}

// ---- the table -----------------------------------------------------------------------------

std::vector<CommandRow> build_table() {
  using R = Runs;
  return {
      // Agent engine.
      {"auth_is_authorized", R::Task, task_auth_is_authorized},
      {"calendar_query_events", R::Task, {{"startTimestamp", need<std::int64_t>}, {"endTimestamp", need<std::int64_t>},
        {"workspacePaths", maybe<TextList>}}},
      {"engine_doctor", R::Task, task_engine_doctor},
      {"engine_install", R::Ui, ui_engine_install},
      {"engine_workspace_start", R::Task, task_engine_workspace_start},
      {"engine_workspace_stop", R::Task, task_engine_workspace_stop},
      {"engine_workspace_info", R::Task, task_engine_workspace_info},
      {"engine_workspace_list_all", R::Task, task_engine_workspace_list_all},
      // Agent sessions.
      {"velka_connect", R::Task, {{"input", need<VelkaConnectRequest>}}},
      {"velka_disconnect", R::Task},
      {"velka_prompt", R::Task, {{"sessionId", maybe<Text>}, {"text", need<Text>}, {"files", maybe<Values>}}},
      {"velka_interrupt", R::Task, {{"sessionId", need<Text>}}},
      {"velka_permission_respond", R::Task, {{"requestId", need<Text>}, {"optionId", need<Text>}}},
      {"velka_question_respond", R::Task, {{"sessionId", need<Text>}, {"questionId", need<Text>}, {"answers", need<Values>}}},
      {"velka_permission_list", R::Task},
      {"velka_config_get", R::Task, {{"sessionId", need<Text>}, {"key", need<Text>}}},
      {"velka_workspace_config_get", R::Task, {{"instanceMgr", managed<InstanceManager>}, {"workspaceId", need<Text>}, {"key", need<Text>}}},
      {"velka_config_set", R::Task, {{"input", need<ConfigSetRequest>}}},
      {"velka_session_list", R::Task},
      {"velka_session_get", R::Task, {{"sessionId", need<Text>}}},
      {"velka_session_create", R::Task, {{"input", need<SessionCreateRequest>}}},
      {"velka_session_update", R::Task, {{"sessionId", need<Text>}, {"title", maybe<Text>}}},
      {"velka_session_messages", R::Task, {{"sessionId", need<Text>}}},
      {"velka_session_todo", R::Task, {{"sessionId", need<Text>}}},
      // Workspaces and templates.
      {"workspace_bootstrap", R::Ui, ui_workspace_bootstrap},
      {"workspace_set_active", R::Ui, ui_workspace_set_active},
      {"workspace_create", R::Ui, ui_workspace_create},
      {"workspace_create_remote", R::Ui, ui_workspace_create_remote},
      {"workspace_update_remote", R::Ui, ui_workspace_update_remote},
      {"workspace_forget", R::Ui, ui_workspace_forget},
      {"workspace_add_authorized_root", R::Ui, ui_workspace_add_authorized_root},
      {"workspace_template_list", R::Ui, ui_workspace_template_list},
      {"workspace_template_write", R::Ui, ui_workspace_template_write},
      {"workspace_template_delete", R::Ui, ui_workspace_template_delete},
      {"global_template_list", R::Ui, ui_global_template_list},
      {"global_template_write", R::Ui, ui_global_template_write},
      {"global_template_delete", R::Ui, ui_global_template_delete},
      {"workspace_kestrova_read", R::Ui, ui_workspace_kestrova_read},
      {"workspace_kestrova_write", R::Ui, ui_workspace_kestrova_write},
      // Skills, extensions and maintenance.
      {"opkg_install", R::Ui, {{"projectDir", need<Text>}, {"package", need<Text>}}},
      {"import_skill", R::Ui, {{"projectDir", need<Text>}, {"sourceDir", need<Text>}, {"overwrite", need<bool>}}},
      {"install_skill_template", R::Ui, {{"projectDir", need<Text>}, {"name", need<Text>}, {"content", need<Text>}, {"overwrite", need<bool>}}},
      {"install_market_skill", R::Task, {{"input", need<InstallMarketSkillInput>}}},
      {"list_local_skills", R::Ui, {{"projectDir", need<Text>}}},
      {"uninstall_skill", R::Ui, {{"projectDir", need<Text>}, {"name", need<Text>}}},
      {"read_kestrova_config", R::Ui, {{"scope", need<Text>}, {"projectDir", need<Text>}}},
      {"write_kestrova_config", R::Ui, {{"scope", need<Text>}, {"projectDir", need<Text>}, {"content", need<json>}}},
      {"updater_environment", R::Ui},
      {"reset_kestrova_state", R::Ui, {{"mode", need<Text>}}},
      {"reset_dovuduvo_cache", R::Ui},
      {"velka_mcp_auth", R::Ui, {{"projectDir", need<Text>}, {"serverName", need<Text>}}},
      {"get_user_profile", R::Task},
      // Logs.
      {"log_list_files", R::Ui, ui_log_list_files},
      {"log_read_file", R::Ui, ui_log_read_file},
      {"log_clear", R::Ui, ui_log_clear},
      {"log_write_frontend", R::Task, task_log_write_frontend},
      {"log_get_path", R::Ui, ui_log_get_path},
      // Scheduler.
      {"scheduler_create", R::Task, {{"input", need<CreateTaskInput>}}},
      {"scheduler_list", R::Task},
      {"scheduler_get", R::Task, {{"taskId", need<Text>}}},
      {"scheduler_update", R::Task, {{"taskId", need<Text>}, {"updates", need<UpdateTaskInput>}}},
      {"scheduler_delete", R::Task, {{"taskId", need<Text>}}},
      {"scheduler_mark_read", R::Task, {{"taskId", need<Text>}}},
      {"scheduler_manual_trigger", R::Task, {{"taskId", need<Text>}}},
      {"scheduler_list_instances", R::Task, {{"taskId", maybe<Text>}}},
      {"scheduler_get_instance", R::Task, {{"instanceId", need<Text>}}},
      {"scheduler_stop_instance", R::Task, {{"instanceId", need<Text>}}},
  };
}

const std::unordered_map<std::string_view, const CommandRow*>& index_by_name() {
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, const CommandRow*>();
    for (const auto& row : command_table()) m->emplace(row.name, &row);
    return m;
  }();
  return *index;
}

// A command not built yet: its arguments are still read, then it answers that it is missing.
Outcome run_pending(const CommandRow& row, fw::AppHandle& app, const Args& args) {
  for (const auto& arg : row.pending) SV_TRY(arg.read(app, args, arg.key));
  return sv::err(not_available_text(row.name));
}

void answer(fw::Responder& responder, Outcome outcome) {
  if (!outcome) {
    responder.reject(json(std::move(outcome).error()));
    return;
  }
  // A value that cannot be written as JSON (text that is not UTF-8) fails with the writer's
  // message instead.
  try {
    (void)outcome->dump();
  } catch (const nlohmann::ordered_json::exception& e) {
    responder.reject(json(std::string(e.what())));
    return;
  }
  responder.resolve(std::move(*outcome));
}

asio::awaitable<void> run_task(const CommandRow* row, std::shared_ptr<fw::AppHandle> app, Args args,
                               fw::Responder responder) {
  Outcome outcome = sv::err(std::string());
  try {
    if (row->task) {
      outcome = co_await row->task(app, std::move(args));
    } else {
      outcome = run_pending(*row, *app, args);
    }
  } catch (const std::exception& e) {
    SV_ERROR("command {} failed: {}", row->name, e.what());
    outcome = sv::err(fmt::format("Command {} failed: {}", row->name, e.what()));
  }
  answer(responder, std::move(outcome));
}

}  // namespace

const std::vector<CommandRow>& command_table() {
  static const std::vector<CommandRow> table = build_table();
  return table;
}

std::string not_available_text(std::string_view command) {
  return fmt::format("Command {} is not available in this build", command);
}

Outcome engine_install() {
  util::CommandOutputResult r;
  r.ok = false;
  r.status = -1;
  r.stderr_text =
      "Guided install is not supported on Linux yet. Install the Velka CLI (or set VELKA_BIN_PATH "
      "to its path), then restart Velka.";
  return r.to_json();
}

bool invoke_handler(fw::AppHandle& app, fw::Invocation& call) {
  const auto& index = index_by_name();
  auto it = index.find(call.command);
  if (it == index.end()) return false;
  const CommandRow* row = it->second;
  Args args(call.command, std::move(call.payload));
  if (row->runs == Runs::Ui) {
    Outcome outcome = sv::err(std::string());
    try {
      outcome = row->ui ? row->ui(app, args) : run_pending(*row, app, args);
    } catch (const std::exception& e) {
      SV_ERROR("command {} failed: {}", row->name, e.what());
      outcome = sv::err(fmt::format("Command {} failed: {}", row->name, e.what()));
    }
    answer(call.responder, std::move(outcome));
    return true;
  }
  asio::co_spawn(app.executor(), run_task(row, app.shared_from_this(), std::move(args), std::move(call.responder)),
                 asio::detached);
  return true;
}

}  // namespace sorvanti::commands

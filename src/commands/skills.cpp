// Skills, extensions and maintenance: the rows of this area and their bodies.

#include <fmt/format.h>

#include <cmath>
#include <optional>

#include "agent_config/files.h"
#include "commands/areas.h"
#include "agent_config/outside_tool.h"
#include "auth/mcp.h"
#include "commands/reset.h"
#include "skills/packages.h"
#include "commands/records.h"
#include "database/connection.h"
#include "skills/local.h"
#include "skills/market.h"
#include "skills/skill_dirs.h"
#include "sorvanti/command_output.h"
#include "sorvanti/framework/plugins.h"
#include "sorvanti/blocking.h"
#include "sorvanti/jsonkit.h"
#include "sorvanti/log.h"
#include "sorvanti/process.h"
#include "sorvanti/utf8.h"
#include "engine/velka_cli.h"
#include "workspace/user_profile.h"

namespace sorvanti::commands {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Text = std::string;
// Serves the commands for local and market skills, package installs, agent configuration files,
// resets, MCP sign-in and the stored user profile. The table in skills_rows ties a command name to
// a body, whose request struct names its arguments in fields(). Bodies taking an AppHandle
// reference run straight through and return an Outcome. The market install, market list and
// profile read are coroutines instead: they build a job in a separate function, run it on the
// blocking pool and pass on its Outcome. Installs and similar actions share one command-output
// shape, so the caller can read their answers alike.
constexpr std::string_view kLogTarget = "sorvanti::commands::skills";

struct OpkgInstallRequest {
  Text project_dir;
  Text package;
  static auto fields() {
    return std::tuple{arg("projectDir", &OpkgInstallRequest::project_dir),
                      arg("package", &OpkgInstallRequest::package)};
  }
};

struct ImportSkillRequest {
  Text project_dir;
  Text source_dir;
  // Initialized so that the flag is never indeterminate before the argument is read; false leaves
  // replacing an existing skill to an explicit request.
  bool overwrite = false;
  static auto fields() {
    return std::tuple{arg("projectDir", &ImportSkillRequest::project_dir),
                      arg("sourceDir", &ImportSkillRequest::source_dir),
                      arg("overwrite", &ImportSkillRequest::overwrite)};
  }
};

struct InstallTemplateRequest {
  Text project_dir;
  Text name;
  Text content;
  bool overwrite = false;
  static auto fields() {
    return std::tuple{arg("projectDir", &InstallTemplateRequest::project_dir),
                      arg("name", &InstallTemplateRequest::name),
                      arg("content", &InstallTemplateRequest::content),
                      arg("overwrite", &InstallTemplateRequest::overwrite)};
  }
};

struct InstallMarketRequest {
  InstallMarketSkillInput input;
  static auto fields() { return std::tuple{arg("input", &InstallMarketRequest::input)}; }
};

struct ProjectDirRequest {
  Text project_dir;
  static auto fields() { return std::tuple{arg("projectDir", &ProjectDirRequest::project_dir)}; }
};

struct UninstallRequest {
  Text project_dir;
  Text name;
  static auto fields() {
    return std::tuple{arg("projectDir", &UninstallRequest::project_dir), arg("name", &UninstallRequest::name)};
  }
};

struct ReadConfigRequest {
  Text scope;
  Text project_dir;
  static auto fields() {
    return std::tuple{arg("scope", &ReadConfigRequest::scope), arg("projectDir", &ReadConfigRequest::project_dir)};
  }
};

struct WriteConfigRequest {
  Text scope;
  Text project_dir;
  // The body receives an already typed configuration, so converting the argument happens before
  // write_kestrova_config is entered.
  agent_config::KestrovaConfig content;  // held to the file's rules
  static auto fields() {
    return std::tuple{arg("scope", &WriteConfigRequest::scope), arg("projectDir", &WriteConfigRequest::project_dir),
                      arg("content", &WriteConfigRequest::content)};
  }
};

struct ResetStateRequest {
  Text mode;
  static auto fields() { return std::tuple{arg("mode", &ResetStateRequest::mode)}; }
};

struct McpAuthRequest {
  Text project_dir;
  Text server_name;
  static auto fields() {
    return std::tuple{arg("projectDir", &McpAuthRequest::project_dir),
                      arg("serverName", &McpAuthRequest::server_name)};
  }
};

// Works for any result type that has to_json(). A failure keeps its own error text unchanged, so
// messages have to be complete where they are made.
template <class T>
Outcome answer_or_error(sv::Result<T> r) {
  if (!r) return sv::err(std::move(r).error());
  return r->to_json();
}

// ---- local skills ------------------------------------------------------------------------------

nlohmann::ordered_json local_skill_answer(const skills::LocalSkillEntry& e) {
  nlohmann::ordered_json item = nlohmann::ordered_json::object();
  item["name"] = e.name;
  item["path"] = e.path;
  // A missing description is written as null rather than left out. The row takes its key list from
  // this function, so the set of keys must not depend on the entry.
  item["description"] = e.description ? nlohmann::ordered_json(*e.description) : nlohmann::ordered_json();
  return item;
}

Outcome list_local_skills(fw::AppHandle&, ProjectDirRequest request) {
  // A failure ends the command here, so an empty array means the listing worked and found no
  // skills.
  auto entries = SV_TRY(skills::list_local_skills(request.project_dir));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : entries) out.push_back(local_skill_answer(e));
  return out;
}

Outcome import_skill(fw::AppHandle&, ImportSkillRequest request) {
  return answer_or_error(skills::import_skill(request.project_dir, request.source_dir, request.overwrite));
}

Outcome install_skill_template(fw::AppHandle&, InstallTemplateRequest request) {
  return answer_or_error(
      skills::install_skill_template(request.project_dir, request.name, request.content, request.overwrite));
}

Outcome uninstall_skill(fw::AppHandle&, UninstallRequest request) {
  return answer_or_error(skills::uninstall_skill(request.project_dir, request.name));
}

// ---- market install ----------------------------------------------------------------------------

nlohmann::json progress_payload(const skills::DownloadProgress& p) {
  nlohmann::json payload = nlohmann::json::object();
  payload["downloaded"] = p.downloaded;
  payload["total"] = p.total ? nlohmann::json(*p.total) : nlohmann::json();
  // Both counts become doubles before the division, since integer division would give 0 until the
  // download is complete. With 512 of 2048 bytes the result is 25.0.
  double pct = p.total ? static_cast<double>(p.downloaded) / static_cast<double>(*p.total) * 100.0 : 0.0;
  // An unknown total gives null, and so does a total of 0: 0/0 is NaN and 5/0 is infinity, neither
  // of which passes isfinite or has a JSON form.
  payload["percentage"] = p.total && std::isfinite(pct) ? nlohmann::json(pct) : nlohmann::json();
  return payload;
}

// The event keeps its keys in declared order (downloaded, total, percentage).
void emit_progress(fw::AppHandle& app, const skills::DownloadProgress& p) {
  app.emit("skill-download-progress", progress_payload(p));
}

// Runs the whole install on the calling thread, sending progress events as it goes, so it belongs
// on the blocking pool. An install can end in two ways besides plain success: an error from
// SV_TRY, or a normal answer whose ok is false with the details in status and stderr.
Outcome run_market_install(fw::AppHandle& app, const InstallMarketSkillInput& input) {
  skills::MarketInstallInput in{input.project_dir, input.skill_name, input.download_url};
  // The callback borrows app by reference; the job that calls this function owns the handle, so it
  // stays valid for the whole install.
  skills::ProgressFn progress = [&app](const skills::DownloadProgress& p) { emit_progress(app, p); };
  auto r = SV_TRY(skills::install_market_skill(in, skills::download_settings(), skills::ExtractLimits{}, progress));
  // Copied field by field into the common output type, because the row declares the same answer
  // keys as the other install commands.
  sv::CommandOutputResult out;
  out.ok = r.ok;
  out.status = r.status;
  out.stdout_text = r.stdout_text;
  out.stderr_text = r.stderr_text;
  return out.to_json();
}

// The pool's jobs, built outside the coroutines that await them.
auto market_install_job(std::shared_ptr<fw::AppHandle> app, InstallMarketSkillInput input) {
  // Both captures are owned by the job, so it depends on nothing in the coroutine that started it.
  // The lambda is not mutable, hence the const input of run_market_install.
  return [app = std::move(app), input = std::move(input)] { return run_market_install(*app, input); };
}

asio::awaitable<Outcome> install_market_skill(std::shared_ptr<fw::AppHandle> app, InstallMarketRequest request) {
  // The download and the unpacking block; they run on the blocking pool while the task waits.
  auto exec = app->blocking_pool().get_executor();
  // The app pointer is copied, not moved, so this coroutine keeps its own hold on the handle while
  // it waits for the job.
  Outcome outcome = co_await sv::run_blocking(exec, market_install_job(app, std::move(request.input)));
  co_return outcome;
}

// ---- market list -------------------------------------------------------------------------------

// The market's list as the market answered it, for the page to read (the page's own policy
// lets it fetch nothing outside the program). A body that is no JSON is refused here.
Outcome read_market_list() {
  auto body = skills::fetch_market_list(skills::download_settings());
  // A failed fetch passes its own message on, while a body that does not parse gets the "Failed to
  // fetch market skills" prefix below.
  if (!body) return sv::err(std::move(body).error());
  auto parsed = sv::jsonkit::parse_text(*body);
  if (!parsed) return sv::err(fmt::format("Failed to fetch market skills: {}", parsed.error().text()));
  return nlohmann::ordered_json(std::move(parsed->value));
}

auto market_list_job() {
  return [] { return read_market_list(); };
}

asio::awaitable<Outcome> fetch_market_skills(std::shared_ptr<fw::AppHandle> app, NoRequest) {
  auto exec = app->blocking_pool().get_executor();
  Outcome outcome = co_await sv::run_blocking(exec, market_list_job());
  co_return outcome;
}

// ---- package installs --------------------------------------------------------------------------

Outcome opkg_install(fw::AppHandle&, OpkgInstallRequest request) {
  // SV_TRY covers a run that gave no result at all; otherwise the result is returned as it is,
  // including its own account of how the command went.
  auto r = SV_TRY(skills::run_opkg_install(request.project_dir, request.package));
  return r.to_json();
}

// ---- agent configuration -----------------------------------------------------------------------

Outcome read_kestrova_config(fw::AppHandle&, ReadConfigRequest request) {
  auto r = SV_TRY(agent_config::read_kestrova_config_file(request.scope, request.project_dir));
  return r;
}

Outcome write_kestrova_config(fw::AppHandle&, WriteConfigRequest request) {
  // The scope is trimmed before it is used, so spaces around the word do not change which
  // configuration is written.
  return answer_or_error(agent_config::save_kestrova_config(skills::trim_text(request.scope), request.project_dir, request.content));
}

// ---- maintenance -------------------------------------------------------------------------------

Outcome updater_environment(fw::AppHandle&, NoRequest) {
  const fs::path& exe = fw::program_path();
  // Without a known program path there is nothing to test for replacement, so self_replace_blocker
  // is asked only when the path is set.
  if (exe.empty()) return fw::updater_environment(std::nullopt);
  return fw::updater_environment(exe, fw::self_replace_blocker(exe));
}

Outcome reset_kestrova_state(fw::AppHandle& app, ResetStateRequest request) {
  // The mode is checked before anything stops.
  std::string mode = skills::trim_text(request.mode);
  // The comparison is exact apart from surrounding spaces: " all " is accepted, "All" is refused.
  if (mode != "onboarding" && mode != "all") return sv::err("mode must be 'onboarding' or 'all'");
  // Work is stopped before the state is reset, so nothing still running can write while it is
  // being cleared. If stopping fails, the command ends here and the state is left as it was.
  SV_TRY(stop_all_work(app, kResetRefusal));
  SV_TRY(reset_app_state(app, request.mode));
  return nullptr;
}

Outcome reset_dovuduvo_cache(fw::AppHandle&, NoRequest) { return agent_config::reset_outside_tool_cache(); }

Outcome velka_mcp_auth(fw::AppHandle& app, McpAuthRequest request) {
  auto r = SV_TRY(auth::run_mcp_auth(app, request.project_dir, request.server_name));
  return r.to_json();
}

// ---- stored user profile -----------------------------------------------------------------------

Outcome read_user_profile(fw::AppHandle& app) {
  // A missing data directory and a database that will not open share the same prefix, because
  // either way no query could be tried.
  auto data = app.app_data_dir();
  if (!data) return sv::err(fmt::format("Database init failed: {}", data.error()));
  auto conn = db::open_database(*data);
  if (!conn) return sv::err(fmt::format("Database init failed: {}", conn.error()));
  // The column order is a contract with the column_text indexes below: user_id is 0 and method_id
  // is 4. Changing the list here means changing the indexes too. Only the row with id 1 is read,
  // so one step is enough.
  auto stmt = conn->prepare(
      "SELECT user_id, user_name, email, avatar, method_id \n         FROM user_profile \n         WHERE id = 1");
  if (!stmt) return sv::err(fmt::format("Failed to get user profile from database: {}", stmt.error()));
  auto row = stmt->step();
  if (!row) return sv::err(fmt::format("Failed to get user profile from database: {}", row.error()));
  // Two levels are checked: row itself fails when the step fails, while *row is false when the
  // query worked but found nothing. No stored profile is therefore answered with null, not with an
  // error.
  if (!*row) return nullptr;
  workspace::UserProfile profile{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2),
                                 stmt->column_text(3), stmt->column_text(4)};
  return profile.to_json();
}

auto profile_job(std::shared_ptr<fw::AppHandle> app) {
  // Holding the shared_ptr in the job keeps the handle valid on the pool thread until the read has
  // finished.
  return [app = std::move(app)] { return read_user_profile(*app); };
}

// Opening and querying the database block, so they run on the pool and the task only waits for the
// Outcome.
asio::awaitable<Outcome> get_user_profile(std::shared_ptr<fw::AppHandle> app, NoRequest) {
  auto exec = app->blocking_pool().get_executor();
  Outcome outcome = co_await sv::run_blocking(exec, profile_job(app));
  co_return outcome;
}

}  // namespace

// The updater environment's keys, in written order (the same whether the program file is known or not).
std::vector<std::string> updater_environment_keys() { return keys_in(fw::updater_environment(std::nullopt)); }

// Rows with kOutputAnswer must have a body that returns the command-output shape. Where
// written_keys is used, the keys come from the function that writes the answer, so the two stay in
// step. fetch_market_skills declares none because it passes on the market's own JSON, and
// reset_kestrova_state because it answers null.
std::vector<CommandRow> skills_rows() {
  return {
      built<&opkg_install>("opkg_install").answers(kOutputAnswer),
      built<&import_skill>("import_skill").answers(kOutputAnswer),
      built<&install_skill_template>("install_skill_template").answers(kOutputAnswer),
      built<&install_market_skill>("install_market_skill").answers(kOutputAnswer),
      built<&fetch_market_skills>("fetch_market_skills"),
      built<&list_local_skills>("list_local_skills").answers(&written_keys<&local_skill_answer, skills::LocalSkillEntry>),
      built<&uninstall_skill>("uninstall_skill").answers(kOutputAnswer),
      built<&read_kestrova_config>("read_kestrova_config").answers(&written_keys<&agent_config::config_file_answer, agent_config::AgentConfigFile>),
      built<&write_kestrova_config>("write_kestrova_config").answers(kOutputAnswer),
      built<&updater_environment>("updater_environment").answers(&updater_environment_keys),
      built<&reset_kestrova_state>("reset_kestrova_state"),
      built<&reset_dovuduvo_cache>("reset_dovuduvo_cache").answers(&written_keys<&agent_config::cache_reset_answer, agent_config::CacheReset>),
      built<&velka_mcp_auth>("velka_mcp_auth").answers(kOutputAnswer),
      built<&get_user_profile>("get_user_profile").answers(&written_keys<&workspace::UserProfile::to_json, workspace::UserProfile>),
  };
}

}  // namespace sorvanti::commands

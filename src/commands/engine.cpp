/*
 * Finds out whether a Velka CLI can be run, and answers the page's engine commands. The doctor
 * tries the bundled script under node first, then a CLI installed on the system, and gathers the
 * --help and --version runs into one report, which is made on the blocking pool and then written
 * as JSON. The command functions near the end unpack a request, call the doctor or the workspace
 * functions, and hand an Outcome back to the dispatcher. No state is kept here between calls: the
 * instance registry and the session store come from the request or the application.
 */
#include "sorvanti/utf8.h"
#include "commands/engine.h"


#include <system_error>

#include "commands/areas.h"
#include "commands/engine_workspaces.h"
#include "commands/records.h"
#include "sorvanti/text.h"
#include "sorvanti/command_output.h"
#include "sorvanti/blocking.h"
#include "sorvanti/log.h"
#include "sorvanti/process.h"
#include "engine/instance.h"
#include "sessions/store.h"
#include "engine/velka_cli.h"

namespace sorvanti::commands {
namespace {

constexpr std::string_view kLogTarget = "sorvanti::commands::engine";
namespace fs = std::filesystem;
namespace asio = boost::asio;

using sv::text::trim;


// After a timeout only timed_out is set: code and both texts stay empty, so a test such as code ==
// 0 is simply false and no partial output reaches a report.
struct Run {
  std::optional<int> code;
  std::string out;  // decoded
  std::string err;  // decoded
  bool timed_out = false;
};

// Runs a command to its end, at most `timeout`; none when it cannot be started.
std::optional<Run> run_to_end(sv::process::Command cmd, std::chrono::milliseconds timeout) {
  auto r = sv::process::run(cmd, timeout);
  if (!r) {
    SV_DEBUG("Could not run {}: {}", cmd.program, r.error());
    return std::nullopt;
  }
  Run out;
  out.timed_out = r->timed_out;
  if (r->timed_out) {
    SV_WARN("{} did not end within {} ms and was stopped", cmd.program, timeout.count());
    return out;
  }
  out.code = r->code;
  out.out = decode_lossy(r->stdout_text);
  out.err = decode_lossy(r->stderr_text);
  return out;
}

// Blank text gives none, so the report shows null instead of an empty string. With `whole` the
// text comes back untrimmed and at full length (bundled copy); without it, trimmed and cut to its
// last 4000 characters (system CLI).
std::optional<std::string> non_blank(const std::string& text, bool whole) {
  std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  return whole ? text : tail_output_chars(t);
}

// The bundled copy run by the node program; none when any piece of it is missing.
std::optional<EngineDoctorReport> bundled_report(const fw::AppHandle& app,
                                                 std::chrono::milliseconds timeout) {
  const fs::path script = app.paths().resources / velka::bundled_cli_relative();
  std::error_code ec;
  (void)fs::status(script, ec);
  // Any error in reading the status ends the attempt, not just a missing script; the caller then
  // goes on to the system CLI.
  if (ec) {
    SV_WARN("velka.js not found at: {}", script.string());
    return std::nullopt;
  }
  auto node = velka::resolve_node_sidecar(&app);
  if (!node) return std::nullopt;

  sv::process::Command cmd = *node;
  // Assigning args replaces the whole list, so the --help run below does not inherit --version.
  // The time limit holds for each run: at the default 30 s the two together may take 60 s.
  cmd.args = {script.string(), "--version"};
  auto version_run = run_to_end(cmd, timeout);
  // Only a run that cannot start gives up the bundled copy. One that times out or exits with
  // another code than 0 just leaves the version empty.
  if (!version_run) return std::nullopt;
  std::optional<std::string> version;
  if (version_run->code == 0) {
    std::string_view out = trim(version_run->out);
    // A CLI that prints its version to stderr is covered by the fallback. When both outputs are
    // blank the version is an empty text, not null.
    version = std::string(out.empty() ? trim(version_run->err) : out);
  }

  cmd.args = {script.string(), "--help"};
  auto help_run = run_to_end(cmd, timeout);
  if (!help_run) return std::nullopt;

  EngineDoctorReport report;
  report.found = true;
  report.in_path = false;
  report.resolved_path = "sidecar:bundled";
  report.version = version;
  // An empty code (timeout) compares unequal to 0. With exit code 2 the report still says found,
  // with supportsServe false and serveHelpStatus 2, and the system CLI is not tried.
  report.supports_serve = help_run->code == 0;
  report.notes = {"Using bundled sidecar (node + velka.js)"};
  report.serve_help_status = help_run->code;
  if (!help_run->timed_out) {
    report.serve_help_stdout = non_blank(help_run->out, true);
    report.serve_help_stderr = non_blank(help_run->err, true);
  }
  return report;
}

}  // namespace

std::string decode_lossy(std::string_view bytes) { return sv::utf8::lossy(bytes); }

std::string tail_output_chars(std::string_view text) {
  constexpr std::size_t kMax = 4000;
  // Count scalar values from the end: every byte that is not a continuation byte starts one.
  std::size_t count = 0;
  std::size_t i = text.size();
  while (i > 0) {
    --i;
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // The cut lands on a byte that starts a character, so none is split. For 4001 letters "a"
      // the count reaches 4000 at i = 1 and the first letter is dropped; 4000 two-byte characters
      // are kept whole, all 8000 bytes.
      if (++count == kMax) return std::string(i == 0 ? text : text.substr(i));
    }
  }
  return std::string(text);
}

nlohmann::ordered_json serialize_doctor_report(const EngineDoctorReport& r) {
  // The declared return type is needed: the two returns, a value and nullptr, would otherwise
  // deduce different types.
  auto opt = [](const auto& v) -> nlohmann::ordered_json {
    if (v) return *v;
    return nullptr;
  };
  nlohmann::ordered_json j;
  j["found"] = r.found;
  j["inPath"] = r.in_path;
  j["resolvedPath"] = opt(r.resolved_path);
  j["version"] = opt(r.version);
  j["supportsServe"] = r.supports_serve;
  j["notes"] = r.notes;
  j["serveHelpStatus"] = opt(r.serve_help_status);
  j["serveHelpStdout"] = opt(r.serve_help_stdout);
  j["serveHelpStderr"] = opt(r.serve_help_stderr);
  return j;
}

EngineDoctorReport run_engine_doctor(const fw::AppHandle* app, std::optional<bool> prefer_sidecar,
                                     std::chrono::milliseconds run_timeout) {
  // No preference counts as true. An explicit false skips the bundled copy and also the note about
  // it further down; a null `app` skips the copy but keeps the note.
  const bool tried_sidecar = prefer_sidecar.value_or(true);
  if (tried_sidecar && app) {
    if (auto report = bundled_report(*app, run_timeout)) return *report;
  }

  velka::CliLocation location = velka::locate_agent_cli(nullptr);
  EngineDoctorReport report;
  // With no CLI found the report keeps its defaults (found false, everything optional null) and
  // carries only the notes of the search.
  if (!location.path) {
    report.notes = std::move(location.notes);
    return report;
  }
  const fs::path& entry = *location.path;
  // Scripts run under the node program, as the launcher runs them.
  auto base = velka::build_cli_command(entry, app);

  if (base) {
    // Each run gets its own copy of the base command, since push_back would otherwise leave --help
    // in front of --version.
    sv::process::Command help = *base;
    help.args.push_back("--help");
    // The two runs are independent here: if one cannot start or times out, its fields keep their
    // defaults and the other still fills its own.
    if (auto run = run_to_end(help, run_timeout); run && !run->timed_out) {
      report.serve_help_status = run->code;
      report.supports_serve = run->code == 0;
      report.serve_help_stdout = non_blank(run->out, false);
      report.serve_help_stderr = non_blank(run->err, false);
    }
    sv::process::Command version = *base;
    version.args.push_back("--version");
    // The exit code is not looked at for the version: the first non-blank output is taken, stdout
    // before stderr.
    if (auto run = run_to_end(version, run_timeout); run && !run->timed_out) {
      std::string_view out = trim(run->out);
      std::string_view err = trim(run->err);
      if (!out.empty()) report.version = std::string(out);
      else if (!err.empty()) report.version = std::string(err);
    }
  } else {
    // A CLI that was located but cannot be turned into a command is still reported as found, with
    // its path, but without version or help output.
    SV_DEBUG("Cannot run {}: {}", entry.string(), base.error());
  }

  if (tried_sidecar) report.notes.emplace_back("Sidecar not available, using system CLI");
  // Only the notes are moved out of `location`; `entry` refers to the path inside it and is read
  // again below.
  for (auto& n : location.notes) report.notes.push_back(std::move(n));
  report.found = true;
  report.in_path = location.in_path;
  report.resolved_path = entry.string();
  return report;
}

namespace {
// The job owns a share of the application handle, so the raw pointer it passes on stays valid
// until the blocking run ends. Its return type is deduced, so it must be defined before
// engine_doctor.
auto doctor_job(std::shared_ptr<fw::AppHandle> app, std::optional<bool> prefer_sidecar,
                std::chrono::milliseconds run_timeout) {
  return [app = std::move(app), prefer_sidecar, run_timeout] {
    return run_engine_doctor(app.get(), prefer_sidecar, run_timeout);
  };
}
}  // namespace

asio::awaitable<nlohmann::ordered_json> engine_doctor(fw::AppHandle& app,
                                                      std::optional<bool> prefer_sidecar,
                                                      std::chrono::milliseconds run_timeout) {
  // The CLI runs block: they go to the blocking pool, the task only waits. The job is built
  // outside this coroutine (a capturing lambda coroutine here released the handle twice).
  auto exec = app.blocking_pool().get_executor();
  EngineDoctorReport report =
      co_await sv::run_blocking(exec, doctor_job(app.shared_from_this(), prefer_sidecar, run_timeout));
  co_return serialize_doctor_report(report);
}

// The refusal travels as an ordinary answer with ok false, not as a rejected call. No process ran,
// hence the made-up status -1.
Outcome engine_install() {
  sv::CommandOutputResult r;
  r.ok = false;
  r.status = -1;
  r.stderr_text =
      "Guided install is not supported on Linux yet. Install the Velka CLI (or set VELKA_BIN_PATH "
      "to its path), then restart Velka.";
  return r.to_json();
}

// ---- rows ------------------------------------------------------------------------------------

namespace {

using InstanceManager = velka::VelkaInstanceManager;

struct DoctorRequest {
  std::optional<bool> prefer_sidecar;
  static auto fields() { return std::tuple{arg("preferSidecar", &DoctorRequest::prefer_sidecar)}; }
};

struct StartRequest {
  std::shared_ptr<InstanceManager> registry;
  EngineWorkspaceStartRequest request;
  static auto fields() {
    return std::tuple{arg("instanceMgr", &StartRequest::registry), arg("request", &StartRequest::request)};
  }
};

struct StopRequest {
  std::shared_ptr<InstanceManager> registry;
  std::string workspace_id;
  static auto fields() {
    return std::tuple{arg("instanceMgr", &StopRequest::registry), arg("workspaceId", &StopRequest::workspace_id)};
  }
};

// The request owns its registry and store, so the references and raw pointers taken from it hold
// while the command waits. A null store is allowed and gives a session count of 0.
struct InfoRequest {
  std::shared_ptr<InstanceManager> registry;
  std::shared_ptr<velka::VelkaStore> store;
  std::string workspace_id;
  static auto fields() {
    return std::tuple{arg("instanceMgr", &InfoRequest::registry), arg("store", &InfoRequest::store),
                      arg("workspaceId", &InfoRequest::workspace_id)};
  }
};

struct ListAllRequest {
  std::shared_ptr<InstanceManager> registry;
  std::shared_ptr<velka::VelkaStore> store;
  static auto fields() {
    return std::tuple{arg("instanceMgr", &ListAllRequest::registry), arg("store", &ListAllRequest::store)};
  }
};

// Engine answers are written in their declared key order, and the answer keeps it.
nlohmann::ordered_json as_answer(nlohmann::ordered_json v) { return v; }

asio::awaitable<Outcome> doctor_cmd(std::shared_ptr<fw::AppHandle> app, DoctorRequest r) {
  co_return as_answer(co_await engine_doctor(*app, r.prefer_sidecar));
}

Outcome install_cmd(fw::AppHandle&, NoRequest) { return engine_install(); }

// The session count of each workspace comes from the session store when there is one.
asio::awaitable<Outcome> start_cmd(std::shared_ptr<fw::AppHandle> app, StartRequest r) {
  auto store = app->try_state<velka::VelkaStore>();
  if (store) {
    sv::Status ready = co_await velka::ready_for_use(store);
    // A store that fails to become ready ends the call before an instance is started.
    if (!ready) co_return sv::err(std::move(ready).error());
  }
  auto& q = r.request;
  // The local `store` pointer stays in the coroutine frame, which keeps the raw pointer passed
  // here valid across the wait.
  auto started = co_await engine_workspace_start(*r.registry, *app, store.get(), q.workspace_id,
                                                 q.workspace_path, q.mode, q.base_url);
  if (!started) co_return sv::err(std::move(started).error());
  co_return as_answer(*started);
}

// Every page hears of the stop, also one that did not ask for it: its status card no longer
// says the agent serves.
asio::awaitable<Outcome> stop_cmd(std::shared_ptr<fw::AppHandle> app, StopRequest r) {
  // Looked up before the stop, because the mode and folder needed for the event belong to the
  // instance being removed.
  auto instance = co_await velka::get_instance(*r.registry, r.workspace_id);
  auto answer = co_await engine_workspace_stop(*r.registry, r.workspace_id);
  // Remote instances and unknown ids send no event; the answer is the same in each case.
  if (instance && instance->mode == velka::InstanceMode::Host) {
    app->emit("session:status", velka::agent_stopped_event(r.workspace_id, instance->workspace_path));
  }
  co_return as_answer(std::move(answer));
}

asio::awaitable<Outcome> info_cmd(std::shared_ptr<fw::AppHandle>, InfoRequest r) {
  co_return as_answer(co_await engine_workspace_info(*r.registry, r.store.get(),
                                                     r.workspace_id));
}

asio::awaitable<Outcome> list_all_cmd(std::shared_ptr<fw::AppHandle>, ListAllRequest r) {
  co_return as_answer(co_await engine_workspace_list_all(*r.registry, r.store.get()));
}

}  // namespace

// The names are the keys the dispatcher looks calls up by. Its index keeps the first row of a
// name, so a duplicate added later would never be reached.
std::vector<CommandRow> engine_rows() {
  constexpr auto status = &written_keys<&serialize_engine_status, EngineStatus>;
  return {
      built<&doctor_cmd>("engine_doctor").answers(&written_keys<&serialize_doctor_report, EngineDoctorReport>),
      built<&install_cmd>("engine_install").answers(kOutputAnswer),
      built<&start_cmd>("engine_workspace_start").answers(status),
      built<&stop_cmd>("engine_workspace_stop"),
      built<&info_cmd>("engine_workspace_info").answers(status),
      built<&list_all_cmd>("engine_workspace_list_all").answers(status),
  };
}

}  // namespace sorvanti::commands

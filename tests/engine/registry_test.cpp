// The engine against a real agent process: the fake agent started exactly like the CLI.
#include <boost/asio/ip/tcp.hpp>

#include <mutex>
#include <optional>
#include <thread>

#include "commands/engine_workspaces.h"
#include "commands/reset.h"
#include "engine_support.h"
#include "engine/instance.h"
#include "sessions/store.h"

using namespace engine_test;
using nlohmann::ordered_json;
namespace sv_velka = sorvanti::velka;
namespace cmd = sorvanti::commands;

namespace {

class EngineTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path record = tmp / "record.jsonl";
  EnvVar bin{"VELKA_BIN_PATH", fake_agent_entry().string()};
  EnvVar rec{"FAKE_AGENT_RECORD", record.string()};
  EnvVar scenario{"FAKE_AGENT_SCENARIO", "lifetime=120000"};
  std::shared_ptr<TestApp> app = std::make_shared<TestApp>(tmp / "app");
  std::shared_ptr<sv_velka::VelkaInstanceManager> registry =
      std::make_shared<sv_velka::VelkaInstanceManager>();

  void SetUp() override {
    sv_velka::LaunchOptions o;
    o.first_port = private_first_port();
    o.port_count = 10;
    o.ready_timeout = std::chrono::seconds(15);
    registry->set_launch_options(o);
    registry->set_client_tuning([](::acp::VelkaOptions& opts) {
      opts.connect_retry_delay = std::chrono::milliseconds(100);
      opts.connect_attempts = 2;
      opts.timeout = std::chrono::seconds(5);
    });
  }

  fs::path workspace(const std::string& name, const std::string& agent_tokens = "") {
    fs::path dir = tmp / "ws" / name;
    fs::create_directories(dir);
    if (!agent_tokens.empty()) write_file(dir / ".fake-agent", agent_tokens);
    return dir;
  }

  sv::Result<ordered_json> start(const std::string& id, const fs::path& dir,
                                 std::optional<std::string> mode = std::nullopt,
                                 std::optional<std::string> base_url = std::nullopt,
                                 const sv_velka::VelkaStore* store = nullptr) {
    return run_task(*app, cmd::engine_workspace_start(*registry, *app, store, id, dir.string(),
                                                      std::move(mode), std::move(base_url)));
  }
  ordered_json info(const std::string& id, const sv_velka::VelkaStore* store = nullptr) {
    return run_task(*app, cmd::engine_workspace_info(*registry, store, id));
  }
  ordered_json list(const sv_velka::VelkaStore* store = nullptr) {
    return run_task(*app, cmd::engine_workspace_list_all(*registry, store));
  }
  ordered_json stop(const std::string& id) {
    return run_task(*app, cmd::engine_workspace_stop(*registry, id));
  }
};

TEST_F(EngineTest, StartLaunchesTheAgentReusesItAndStopKillsIt) {
  // The program's own port range and ready wait.
  DefaultPortRangeLock range;
  registry->set_launch_options(sv_velka::LaunchOptions{});
  const fs::path dir = workspace("one");
  auto first = start("ws-one", dir);
  ASSERT_TRUE(first) << first.error();
  const ordered_json& s = *first;
  // Keys in their declared order.
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "workspaceId", "host", "port", "pid",
                                            "sessionCount", "mode"}));
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["workspaceId"], "ws-one");
  EXPECT_EQ(s["host"], "127.0.0.1");
  EXPECT_EQ(s["mode"], "local");
  const int port = s["port"].get<int>();
  EXPECT_GE(port, 52146);
  EXPECT_LE(port, 52245);
  const pid_t pid = s["pid"].get<pid_t>();
  EXPECT_TRUE(process_exists(pid));

  // Launched with the entry under node, the server arguments, the workspace folder and the
  // application data folder in its environment. Other programs (the browser tests' own) share
  // this range, so the agent may have lost a port to one of them and been started again on the
  // next: the launch that holds the answer's port is the last one, and the only one on it.
  const auto starts = record_of_kind(record, "start");
  ASSERT_FALSE(starts.empty());
  const auto& launch = starts.back();
  const nlohmann::json argv = {"--experimental-acp", "-y", "--stream", "--port",
                               std::to_string(port)};
  EXPECT_EQ(launch["argv"], argv);
  for (std::size_t i = 0; i + 1 < starts.size(); ++i)
    EXPECT_NE(starts[i]["argv"], argv) << "an earlier launch on the answer's port";
  EXPECT_EQ(fs::path(launch["cwd"].get<std::string>()), dir);
  EXPECT_EQ(fs::path(launch["execPath"].get<std::string>()).filename(), "node");
  const std::string data = app->paths().app_data.string();
  EXPECT_EQ(launch["env"]["VELKA_HOME"], data);
  EXPECT_EQ(launch["env"]["VELKA_CLI_SYSTEM_SETTINGS_PATH"], data + "/settings.json");
  EXPECT_EQ(launch["env"]["PYTHONHOME"], nullptr);
  // The workspace-wide client connected and opened its session.
  bool loaded = false;
  for (auto& r : record_of_kind(record, "recv")) {
    auto frame = nlohmann::json::parse(r["text"].get<std::string>());
    if (frame.value("method", "") == "session/load")
      loaded = frame["params"]["sessionId"] == "__workspace_ws-one";
  }
  EXPECT_TRUE(loaded);

  // A second start reuses it, whatever the mode says; the answer echoes the mode text.
  auto second = start("ws-one", dir, "Remote", "wss://elsewhere.invalid");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["pid"], pid);
  EXPECT_EQ((*second)["port"], port);
  EXPECT_EQ((*second)["mode"], "Remote");
  EXPECT_EQ(record_of_kind(record, "start").size(), starts.size());

  auto described = info("ws-one");
  EXPECT_EQ(described["running"], true);
  EXPECT_EQ(described["pid"], pid);
  EXPECT_EQ(described["mode"], "local");
  auto all = list();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["workspaceId"], "ws-one");

  EXPECT_EQ(stop("ws-one"), nullptr);
  EXPECT_TRUE(wait_until([&] { return !process_exists(pid); })) << "agent still running";
  EXPECT_EQ(info("ws-one"), nullptr);
  EXPECT_EQ(list(), ordered_json::array());
  EXPECT_EQ(stop("ws-one"), nullptr);
  EXPECT_EQ(stop("never-started"), nullptr);
}

TEST_F(EngineTest, CrashedAgentIsReportedAndReplacedOnTheNextStart) {
  const fs::path dir = workspace("crashy", "crash_after=3000");
  auto first = start("ws-crash", dir);
  ASSERT_TRUE(first) << first.error();
  const pid_t pid = (*first)["pid"].get<pid_t>();

  EXPECT_TRUE(wait_until([&] { return info("ws-crash")["running"] == false; }))
      << "a dead agent is still reported running";
  auto all = list();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["running"], false);

  // The next start launches a new agent instead of handing out the dead one.
  write_file(dir / ".fake-agent", "");
  auto second = start("ws-crash", dir);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["running"], true);
  EXPECT_NE((*second)["pid"], pid);
  EXPECT_EQ(record_of_kind(record, "start").size(), 2u);
}

// An application handle that keeps the events it is given.
class RecordingApp : public TestApp {
 public:
  using TestApp::TestApp;
  void emit(std::string_view name, const fw::json& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(name), payload);
  }
  // The payloads of the "session:status" events of `type`.
  std::vector<nlohmann::json> statuses(const std::string& type) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (auto& [name, payload] : events_)
      if (name == "session:status" && payload.value("type", "") == type) out.push_back(payload);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

TEST_F(EngineTest, AnAgentKilledFromOutsideIsReportedAndStartedAgainForItsFolder) {
  auto rec_app = std::make_shared<RecordingApp>(tmp / "rec-app");
  const fs::path dir = workspace("killed");
  auto first = run_task(*rec_app, cmd::engine_workspace_start(*registry, *rec_app, nullptr, "ws-killed",
                                                              dir.string(), std::nullopt, std::nullopt));
  ASSERT_TRUE(first) << first.error();
  const pid_t pid = (*first)["pid"].get<pid_t>();
  ASSERT_EQ(rec_app->statuses("server.connected").size(), 1u);
  EXPECT_EQ(rec_app->statuses("server.connected")[0]["directory"], dir.string());

  // SIGKILL from outside: the page hears that the workspace's agent ended, and why.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !rec_app->statuses("server.disconnected").empty(); }))
      << "the agent's end was not reported";
  const nlohmann::json ended = rec_app->statuses("server.disconnected")[0];
  EXPECT_EQ(ended["directory"], dir.string());
  EXPECT_EQ(ended["properties"]["workspaceId"], "ws-killed");
  EXPECT_EQ(ended["properties"]["reason"], "The agent ended (signal 9)");

  // A folder the registry has no agent for: nothing to start.
  auto unknown = run_task(*rec_app, sv_velka::revive_local_instance(*registry, *rec_app, std::nullopt,
                                                                    (tmp / "elsewhere").string()));
  EXPECT_FALSE(unknown.has_value());

  // A session of the folder (its path written with a trailing slash) gets a new agent, found
  // through the same finder (VELKA_BIN_PATH) and started the same way.
  auto revived = run_task(*rec_app, sv_velka::revive_local_instance(*registry, *rec_app, std::nullopt,
                                                                    dir.string() + "/"));
  ASSERT_TRUE(revived.has_value());
  ASSERT_TRUE(*revived) << revived->error().text;
  const sv_velka::InstanceInfo& again = **revived;
  EXPECT_TRUE(again.healthy);
  ASSERT_TRUE(again.pid);
  EXPECT_NE(static_cast<pid_t>(*again.pid), pid);
  EXPECT_TRUE(process_exists(static_cast<pid_t>(*again.pid)));
  const auto starts = record_of_kind(record, "start");
  ASSERT_GE(starts.size(), 2u);
  EXPECT_EQ(fs::path(starts.back()["script"].get<std::string>()), fake_agent_entry());
  EXPECT_EQ(fs::path(starts.back()["cwd"].get<std::string>()), dir);
  EXPECT_EQ(rec_app->statuses("server.connected").size(), 2u);
  EXPECT_EQ(info("ws-killed")["pid"], *again.pid);

  // A live agent is handed out as it is to a caller that names its workspace, and to no caller
  // of another: a workspace and folder the registry does not know get nothing, though an agent
  // runs.
  auto by_id = run_task(*rec_app, sv_velka::revive_local_instance(*registry, *rec_app, "ws-killed", "/not/its/folder"));
  ASSERT_TRUE(by_id.has_value() && *by_id);
  EXPECT_EQ((*by_id)->pid, again.pid);
  EXPECT_FALSE(
      run_task(*rec_app, sv_velka::revive_local_instance(*registry, *rec_app, "ws-other", "/not/a/workspace")).has_value());
  EXPECT_EQ(record_of_kind(record, "start").size(), starts.size());

  // An agent stopped through the engine is no news: no second "ended" event.
  EXPECT_EQ(stop("ws-killed"), nullptr);
  EXPECT_TRUE(wait_until([&] { return !process_exists(static_cast<pid_t>(*again.pid)); }));
  EXPECT_EQ(rec_app->statuses("server.disconnected").size(), 1u);
}

// A start again that fails (the CLI gone, or ending before it is ready) leaves the folder's
// agent to be tried again: each later caller of the folder gets the failure and its reason, and
// once the agent can start, the next caller has it. Without this the folder had no agent at
// all after one failed start, and its sessions' prompts were refused without a reason for good.
TEST_F(EngineTest, AFolderWhoseAgentFailedToStartAgainIsTriedAgainByItsNextCaller) {
  auto rec_app = std::make_shared<RecordingApp>(tmp / "rec-app");
  const fs::path dir = workspace("retried");
  auto first = run_task(*rec_app, cmd::engine_workspace_start(*registry, *rec_app, nullptr, "ws-retried",
                                                              dir.string(), std::nullopt, std::nullopt));
  ASSERT_TRUE(first) << first.error();
  const pid_t pid = (*first)["pid"].get<pid_t>();
  write_file(dir / ".fake-agent", "exit_before_ready=3\n");
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !rec_app->statuses("server.disconnected").empty(); }));

  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto failed = run_task(*rec_app, sv_velka::revive_local_instance(*registry, *rec_app, std::nullopt, dir.string()));
    ASSERT_TRUE(failed.has_value()) << "attempt " << attempt << ": the folder had no agent to start again";
    ASSERT_FALSE(*failed) << "attempt " << attempt;
    EXPECT_FALSE(failed->error().text.empty());
    EXPECT_EQ(info("ws-retried")["running"], false) << "attempt " << attempt;
  }
  EXPECT_EQ(record_of_kind(record, "start").size(), 3u);

  write_file(dir / ".fake-agent", "");
  auto revived = run_task(*rec_app, sv_velka::revive_local_instance(*registry, *rec_app, std::nullopt, dir.string()));
  ASSERT_TRUE(revived.has_value());
  ASSERT_TRUE(*revived) << revived->error().text;
  ASSERT_TRUE((*revived)->pid);
  EXPECT_TRUE(process_exists(static_cast<pid_t>(*(*revived)->pid)));
  EXPECT_EQ(info("ws-retried")["running"], true);

  // Stopped through the engine, the folder's agent is not started again by a caller.
  EXPECT_EQ(stop("ws-retried"), nullptr);
  auto after_stop = run_task(*rec_app, sv_velka::revive_local_instance(*registry, *rec_app, std::nullopt, dir.string()));
  EXPECT_FALSE(after_stop.has_value());
}

// A stop while the folder's agent is being started again, by a start that then fails, is kept:
// the folder's next caller finds no agent to start.
TEST_F(EngineTest, AStopDuringAFailingStartAgainIsKept) {
  auto rec_app = std::make_shared<RecordingApp>(tmp / "rec-app");
  const fs::path dir = workspace("stopped");
  auto first = run_task(*rec_app, cmd::engine_workspace_start(*registry, *rec_app, nullptr, "ws-stopped",
                                                              dir.string(), std::nullopt, std::nullopt));
  ASSERT_TRUE(first) << first.error();
  const pid_t pid = (*first)["pid"].get<pid_t>();
  const fs::path go = tmp / "go-stopped";
  write_file(dir / ".fake-agent", "exit_before_ready=3\nexit_before_ready_after_file=" + go.string() + "\n");
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !rec_app->statuses("server.disconnected").empty(); }));

  auto starting = std::async(std::launch::async, [&] {
    return run_task(*rec_app, sv_velka::revive_local_instance(*registry, *rec_app, std::nullopt, dir.string()));
  });
  ASSERT_TRUE(wait_until([&] { return record_of_kind(record, "start").size() >= 2; }, std::chrono::seconds(60)));
  EXPECT_EQ(stop("ws-stopped"), nullptr);
  write_file(go, "");
  auto failed = starting.get();
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(*failed);

  auto after = run_task(*rec_app, sv_velka::revive_local_instance(*registry, *rec_app, std::nullopt, dir.string()));
  EXPECT_FALSE(after.has_value()) << "a stopped agent was started again";
  EXPECT_EQ(record_of_kind(record, "start").size(), 2u);
}

// A stop of a workspace's agent while its start is under way wins, whether it comes from the
// engine's stop or from the stop of all work before a reset: once the agent is ready, the start
// answers that it was stopped, its agent is stopped and nothing is registered. A start asked for
// after the stop is a start of its own, not the stopped one.
TEST_F(EngineTest, AStopDuringAStartThatSucceedsWins) {
  sv_velka::LaunchOptions o = registry->launch_options();
  o.ready_timeout = std::chrono::seconds(120);
  registry->set_launch_options(o);
  auto rec_app = std::make_shared<RecordingApp>(tmp / "rec-app");
  ASSERT_TRUE(rec_app->manage(registry));
  struct Case {
    std::string name;
    std::function<void()> stop;
  };
  const std::vector<Case> cases = {
      {"engine", [&] { EXPECT_EQ(stop("ws-engine"), nullptr); }},
      {"reset", [&] {
         auto st = cmd::stop_all_work(*rec_app, cmd::kResetRefusal);
         EXPECT_TRUE(st) << st.error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "ws-" + c.name;
    const fs::path go = tmp / ("go-" + c.name);
    const fs::path dir = workspace(c.name, "ready_after_file=" + go.string() + "\n");
    const auto listening = record_of_kind(record, "listening").size();
    auto start_async = [&] {
      return std::async(std::launch::async, [&] {
        return run_task(*rec_app, cmd::engine_workspace_start(*registry, *rec_app, nullptr, id, dir.string(),
                                                              std::nullopt, std::nullopt));
      });
    };
    // The agent listens, and is ready only once `go` exists.
    auto starting = start_async();
    ASSERT_TRUE(wait_until([&] { return record_of_kind(record, "listening").size() > listening; },
                           std::chrono::seconds(60)));
    const pid_t stopped_pid = record_of_kind(record, "start").back()["pid"].get<pid_t>();
    c.stop();

    // Started again after the stop: an agent of its own, ready at once, while the stopped start
    // still waits for its agent.
    write_file(dir / ".fake-agent", "");
    auto again_started = start_async();
    EXPECT_EQ(again_started.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the start after the stop waited for the stopped one";
    write_file(go, "");
    auto again = again_started.get();
    ASSERT_TRUE(again) << again.error();
    const pid_t again_pid = (*again)["pid"].get<pid_t>();
    EXPECT_NE(again_pid, stopped_pid);

    auto stopped = starting.get();
    ASSERT_FALSE(stopped) << "the start stopped under way answered an agent";
    EXPECT_EQ(stopped.error(), "The agent was stopped while it was starting");
    EXPECT_TRUE(wait_until([&] { return !process_exists(stopped_pid); })) << "the stopped agent still runs";
    EXPECT_EQ(info(id)["pid"], again_pid) << "the registry holds another agent than the later start's";
    EXPECT_TRUE(process_exists(again_pid));

    EXPECT_EQ(stop(id), nullptr);
    EXPECT_TRUE(wait_until([&] { return !process_exists(again_pid); }));
  }
  EXPECT_EQ(list(), ordered_json::array());
  EXPECT_TRUE(rec_app->statuses("server.disconnected").empty());
}

// The end of an agent's output can come long after the agent itself: a process it started may
// hold its output open. Its folder's next session must not be handed the dead agent meanwhile.
TEST_F(EngineTest, AnAgentThatEndedIsStartedAgainAlsoWhileItsOutputIsStillOpen) {
  auto rec_app = std::make_shared<RecordingApp>(tmp / "rec-app");
  const fs::path dir = workspace("held", "output_holder=30000");
  auto first = run_task(*rec_app, cmd::engine_workspace_start(*registry, *rec_app, nullptr, "ws-held",
                                                              dir.string(), std::nullopt, std::nullopt));
  ASSERT_TRUE(first) << first.error();
  const pid_t pid = (*first)["pid"].get<pid_t>();
  ASSERT_TRUE(wait_until([&] { return !record_of_kind(record, "output_holder").empty(); }));
  const pid_t holder = record_of_kind(record, "output_holder")[0]["pid"].get<pid_t>();
  struct EndHolder {
    pid_t pid;
    ~EndHolder() { ::kill(pid, SIGKILL); }
  } end_holder{holder};

  // Killed and reaped by the program, while its output stays open.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; })) << "the agent was not reaped";
  ASSERT_TRUE(process_exists(holder));

  auto revived = run_task(*rec_app, sv_velka::revive_local_instance(*registry, *rec_app, std::nullopt, dir.string()));
  ASSERT_TRUE(revived.has_value());
  ASSERT_TRUE(*revived) << revived->error().text;
  ASSERT_TRUE((*revived)->pid);
  EXPECT_NE(static_cast<pid_t>(*(*revived)->pid), pid) << "the dead agent was handed out as healthy";
  EXPECT_TRUE(process_exists(static_cast<pid_t>(*(*revived)->pid)));
  EXPECT_EQ(stop("ws-held"), nullptr);
}

// While the folder's agent is being started again, another caller for the folder (a prompt of
// one of its sessions) waits for that agent instead of finding none.
TEST_F(EngineTest, ACallerForAFolderWhoseAgentIsStartingAgainWaitsForIt) {
  auto rec_app = std::make_shared<RecordingApp>(tmp / "rec-app");
  const fs::path dir = workspace("again");
  auto first = run_task(*rec_app, cmd::engine_workspace_start(*registry, *rec_app, nullptr, "ws-again",
                                                              dir.string(), std::nullopt, std::nullopt));
  ASSERT_TRUE(first) << first.error();
  const pid_t pid = (*first)["pid"].get<pid_t>();
  const fs::path go = tmp / "go";
  write_file(dir / ".fake-agent", "ready_after_file=" + go.string() + "\n");
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !rec_app->statuses("server.disconnected").empty(); }));

  auto revive = [&] {
    return std::async(std::launch::async, [&] {
      return run_task(*rec_app, sv_velka::revive_local_instance(*registry, *rec_app, std::nullopt, dir.string()));
    });
  };
  // The first caller starts the agent again; it is ready only once `go` exists.
  auto starting = revive();
  ASSERT_TRUE(wait_until([&] { return record_of_kind(record, "start").size() >= 2; }, std::chrono::seconds(60)));
  auto waiting = revive();
  (void)waiting.wait_for(std::chrono::seconds(2));  // time to find nothing, where it would
  write_file(go, "");
  auto started = starting.get();
  auto waited = waiting.get();
  ASSERT_TRUE(started.has_value() && *started) << "the first caller's start";
  ASSERT_TRUE(waited.has_value()) << "the second caller found no agent for the folder";
  ASSERT_TRUE(*waited) << waited->error().text;
  EXPECT_EQ((*waited)->pid, (*started)->pid);
  EXPECT_EQ(record_of_kind(record, "start").size(), 2u);
  EXPECT_EQ(stop("ws-again"), nullptr);
}

TEST_F(EngineTest, LaunchFailuresAnswerTheirTextAndLeaveNoProcess) {
  struct Case {
    std::string tokens;
    std::string error;
  };
  sv_velka::LaunchOptions o = registry->launch_options();
  o.ready_timeout = std::chrono::seconds(5);
  registry->set_launch_options(o);
  const std::vector<Case> cases = {
      {"ready_line=stderr",
       "Velka CLI startup timeout: no 'Velka ACP Server running' signal after 5 seconds. Check "
       "logs for errors."},
      {"exit_before_ready=0", "Velka CLI failed to start: process terminated unexpectedly"},
      {"upgrade=reject:500", "Failed to establish WebSocket connection for workspace: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tokens);
    const std::string id = "ws-fail-" + std::to_string(n++);
    const auto before = record_of_kind(record, "start").size();
    auto r = start(id, workspace(id, c.tokens));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    EXPECT_EQ(info(id), nullptr);
    auto starts = record_of_kind(record, "start");
    ASSERT_EQ(starts.size(), before + 1);
    const pid_t pid = starts.back()["pid"].get<pid_t>();
    EXPECT_TRUE(wait_until([&] { return !process_exists(pid); })) << "agent left running";
  }
  EXPECT_EQ(list(), ordered_json::array());
}

TEST_F(EngineTest, AllPortsTakenFailsWithTheRange) {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  ip::tcp::acceptor taken(io, ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), 0));
  const auto port = taken.local_endpoint().port();
  sv_velka::LaunchOptions o;
  o.first_port = port;
  o.port_count = 1;
  registry->set_launch_options(o);
  auto r = start("ws-ports", workspace("ports"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("No available port found in range {}-{}", port, port));
}

// Another program takes the agent's port after the launcher released it and before the agent
// bound it: the agent ends at once, and the start is made again on the next free port.
// The port an agent was told on its command line (recorded as given).
int told_port(const nlohmann::json& start_record) {
  const auto& p = start_record["args"]["port"];
  return p.is_string() ? std::stoi(p.get<std::string>()) : p.get<int>();
}

TEST_F(EngineTest, APortTakenBeforeTheAgentBindsItIsLeftForTheNext) {
  namespace ip = boost::asio::ip;
  const fs::path dir = workspace("race", "listen_delay=2500");
  std::optional<sv::Result<ordered_json>> result;
  std::thread starter([&] { result = start("ws-race", dir); });
  // The first agent has been told its port; take it before it listens.
  boost::asio::io_context io;
  std::optional<ip::tcp::acceptor> squatter;
  int first_port = 0;
  EXPECT_TRUE(wait_until([&] {
    auto starts = record_of_kind(record, "start");
    if (starts.empty()) return false;
    first_port = told_port(starts.front());
    return true;
  }));
  boost::system::error_code ec;
  if (first_port != 0) {
    squatter.emplace(io);
    squatter->open(ip::tcp::v4(), ec);
    if (!ec) squatter->set_option(ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) squatter->bind(ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(first_port)), ec);
    if (!ec) squatter->listen(16, ec);
  }
  starter.join();
  ASSERT_FALSE(ec) << "the port could not be taken: " << ec.message();
  ASSERT_TRUE(result && *result) << (result ? result->error() : "no result");
  const int port = (**result)["port"].get<int>();
  EXPECT_GT(port, first_port);
  auto starts = record_of_kind(record, "start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(told_port(starts.back()), port);
  EXPECT_FALSE(process_exists(starts.front()["pid"].get<pid_t>()));
  EXPECT_EQ(info("ws-race")["port"].get<int>(), port);
  stop("ws-race");
}

// Another program may hold the port only for a moment while the agent binds it (a search for a
// free port binds each one it tries): when the agent ends, nothing holds the port any more, but
// the agent said why it ended.
TEST_F(EngineTest, AnAgentThatSaysItsPortIsInUseIsStartedAgainOnTheNext) {
  auto r = start("ws-in-use", workspace("in-use", "listen_in_use_once=1"));
  ASSERT_TRUE(r) << r.error();
  auto starts = record_of_kind(record, "start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_GT(told_port(starts.back()), told_port(starts.front()));
  EXPECT_EQ((*r)["port"].get<int>(), told_port(starts.back()));
  EXPECT_FALSE(process_exists(starts.front()["pid"].get<pid_t>()));
  stop("ws-in-use");
}

TEST_F(EngineTest, ConcurrentStartsOfOneWorkspaceShareOneAgent) {
  const fs::path dir = workspace("twice");
  std::promise<sv::Result<ordered_json>> a, b;
  auto fa = a.get_future(), fb = b.get_future();
  std::thread t1([&] { a.set_value(start("ws-twice", dir)); });
  std::thread t2([&] { b.set_value(start("ws-twice", dir)); });
  t1.join();
  t2.join();
  auto ra = fa.get(), rb = fb.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ((*ra)["pid"], (*rb)["pid"]);
  EXPECT_EQ(record_of_kind(record, "start").size(), 1u);
}

TEST_F(EngineTest, ASlowStartHoldsNeitherReadersNorOtherWorkspaces) {
  // This agent listens at once but says it is ready only once the test lets it, well within a
  // start's time-out however slow the machine.
  sv_velka::LaunchOptions o;
  o.first_port = private_first_port();
  o.port_count = 10;
  o.ready_timeout = std::chrono::seconds(120);
  registry->set_launch_options(o);
  const fs::path go = tmp / "slow-may-be-ready";
  const fs::path slow_dir = workspace("slow", "ready_after_file=" + go.string());
  auto slow = std::async(std::launch::async, [&] { return start("ws-slow", slow_dir); });
  // Wait until its agent runs, so the start is surely in progress.
  ASSERT_TRUE(wait_until([&] { return !record_of_kind(record, "listening").empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(info("ws-slow"), nullptr);
  EXPECT_TRUE(list().is_array());
  auto fast = start("ws-fast", workspace("fast"));
  ASSERT_TRUE(fast) << fast.error();
  // Everything above went on while the slow start still waited for its agent.
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  write_file(go, "");
  auto r = slow.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE((*r)["pid"], (*fast)["pid"]);
  EXPECT_EQ(info("ws-slow")["running"], true);
}

TEST_F(EngineTest, LaunchedAgentsStopWhenTheRegistryGoesAway) {
  auto r = start("ws-exit", workspace("exit"));
  ASSERT_TRUE(r) << r.error();
  const pid_t pid = (*r)["pid"].get<pid_t>();
  registry.reset();
  EXPECT_TRUE(wait_until([&] { return !process_exists(pid); }));
}

TEST_F(EngineTest, RemoteInstances) {
  struct Case {
    std::optional<std::string> base_url;
    std::string error;  // empty: succeeds
    std::string host;
    int port;
  };
  const std::vector<Case> cases = {
      {"wss://Agents.Example.com/acp", "", "agents.example.com", 443},
      {"wss://agents.example.com:8443/acp", "", "agents.example.com", 8443},
      {"ws://agents.example.com/acp", "", "agents.example.com", 80},
      {"https://agents.example.com/acp", "", "agents.example.com", 443},
      {"ws://agents.example.com:9000/acp", "", "agents.example.com", 9000},
      {"ws://[::1]:9000/acp", "", "::1", 9000},
      {"wss://[2001:DB8::1]/acp", "", "2001:db8::1", 443},
      {"ws://user:pw@agents.example.com/acp", "", "agents.example.com", 80},
      {"ftp://agents.example.com/acp", "Invalid base_url: unsupported scheme ftp", "", 0},
      {"ws://agents.example.com:99999/acp", "Invalid base_url: invalid port", "", 0},
      {"ws:agents.example.com/acp", "Invalid base_url: ", "", 0},
      {std::nullopt, "base_url required for remote workspace", "", 0},
      {"not a url", "Invalid base_url: ", "", 0},
      {"ws:///acp", "base_url must have a host", "", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url.value_or("(none)"));
    const std::string id = "ws-remote-" + std::to_string(n++);
    auto r = start(id, tmp / "remote", "remote", c.base_url);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
      EXPECT_EQ(info(id), nullptr);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["host"], c.host);
    EXPECT_EQ((*r)["port"], c.port);
    EXPECT_EQ((*r)["pid"], nullptr);
    EXPECT_EQ((*r)["mode"], "remote");
    EXPECT_EQ(info(id)["mode"], "remote");
    EXPECT_EQ(info(id)["running"], true);
    EXPECT_EQ(stop(id), nullptr);
  }
  EXPECT_TRUE(record_of_kind(record, "start").empty());
}

TEST_F(EngineTest, SessionCountCountsTheSessionsOfThatWorkspace) {
  sv_velka::StoreState state;
  auto session = [](const std::string& id, const std::string& dir) {
    sv_velka::SessionRecord r;
    r.id = id;
    r.directory = dir;
    r.created_at = 1;
    r.updated_at = 1;
    r.status = "idle";
    return r;
  };
  const std::string first = (tmp / "first").string();
  const std::string second = (tmp / "second").string();
  state.sessions = {session("a", first), session("b", first + "/"), session("c", first),
                    session("d", second), session("e", second)};
  sv_velka::VelkaStore store(tmp / "velka-store.json", state);

  ASSERT_TRUE(start("ws-first", first, "remote", "ws://a.example/acp", &store));
  auto started = start("ws-second", second, "remote", "ws://b.example/acp", &store);
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["sessionCount"], 2);
  EXPECT_EQ(info("ws-first", &store)["sessionCount"], 3);
  EXPECT_EQ(info("ws-second", &store)["sessionCount"], 2);
  std::map<std::string, int> counts;
  for (auto& s : list(&store)) counts[s["workspaceId"]] = s["sessionCount"];
  EXPECT_EQ(counts, (std::map<std::string, int>{{"ws-first", 3}, {"ws-second", 2}}));
}

TEST(LaunchEnvironment, BundledPythonAndThePackageIndex) {
  TempDir tmp;
  auto app = std::make_shared<TestApp>(tmp / "app");
  EnvVar path("PATH", "/usr/bin:/bin");
  {
    EnvVar pip("PIP_INDEX_URL", std::nullopt);
    auto env = sv_velka::build_launch_env(*app, "ws");
    EXPECT_FALSE(env.contains("PATH"));
    EXPECT_FALSE(env.contains("PYTHONHOME"));
    EXPECT_FALSE(env.contains("PIP_INDEX_URL"));
    EXPECT_EQ(env["VELKA_HOME"], app->paths().app_data.string());
  }
  const fs::path python = app->paths().resources / "resources" / "python-env";
  fs::create_directories(python / "bin");
  {
    EnvVar pip("PIP_INDEX_URL", std::nullopt);
    auto env = sv_velka::build_launch_env(*app, "ws");
    EXPECT_EQ(env["PATH"], python.string() + ":" + (python / "bin").string() + ":/usr/bin:/bin");
    EXPECT_EQ(env["PYTHONHOME"], python.string());
    EXPECT_EQ(env["PIP_INDEX_URL"].rfind("https://", 0), 0u);
    EXPECT_EQ(env["PIP_INDEX_URL"].substr(env["PIP_INDEX_URL"].size() - 7), "/simple");
  }
  {
    EnvVar pip("PIP_INDEX_URL", "https://pypi.internal.example/simple");
    auto env = sv_velka::build_launch_env(*app, "ws");
    EXPECT_EQ(env["PIP_INDEX_URL"], "https://pypi.internal.example/simple");
  }
  {
    EnvVar no_path("PATH", std::nullopt);
    auto env = sv_velka::build_launch_env(*app, "ws");
    EXPECT_EQ(env["PATH"], python.string() + ":" + (python / "bin").string());
  }
}

TEST(PortProbe, SkipsAnsweringAndUnbindablePorts) {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  // Two neighbouring ports: one with a listener (answers), one bound without listening.
  ip::tcp::acceptor listening(io);
  ip::tcp::socket bound(io);
  std::uint16_t base = 0;
  for (int attempt = 0; attempt < 50 && base == 0; ++attempt) {
    ip::tcp::acceptor probe(io, ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), 0));
    std::uint16_t p = probe.local_endpoint().port();
    probe.close();
    if (p > 65000) continue;
    boost::system::error_code ec;
    listening = ip::tcp::acceptor(io);
    listening.open(ip::tcp::v4());
    listening.bind(ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), p), ec);
    if (ec) continue;
    listening.listen();
    bound = ip::tcp::socket(io);
    bound.open(ip::tcp::v4());
    bound.bind(ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), p + 1), ec);
    if (ec) {
      listening.close();
      continue;
    }
    base = p;
  }
  ASSERT_NE(base, 0);
  TempDir tmp;
  auto app = std::make_shared<TestApp>(tmp / "app");
  auto r = run_task(*app, sv_velka::find_available_port(base, 3));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, base + 2);
  auto none = run_task(*app, sv_velka::find_available_port(base, 2));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), fmt::format("No available port found in range {}-{}", base, base + 1));
}

}  // namespace

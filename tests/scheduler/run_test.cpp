// A scheduled run from end to end, as the page and the program drive it: the dispatcher, the
// session state the program's start-up manages, the scheduler engine, and the fake agent that
// the engine starts as the CLI of the task's workspace. A manual trigger makes a run record and
// its event, the agent receives the task's prompt in a new session, and the session's turn end
// closes the run.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <map>
#include <set>

#include "database/connection.h"
#include "scheduler/jobs.h"
#include "scheduler_fixture.h"
#include "engine/instance.h"
#include "sessions/manager.h"
#include "sessions/store.h"

namespace {

using namespace scheduler_test;
using namespace std::chrono;
namespace velka = sorvanti::velka;

class ScheduledRun : public SchedulerApp {
 protected:
  void SetUp() override {
    SchedulerApp::SetUp();
    workspace_ = root_ / "workspace";
    fs::create_directories(workspace_);
    start_sessions();
  }

  void TearDown() override {
    stop_sessions();
    SchedulerApp::TearDown();
    if (store_) store_->close();
  }

  // Ends the program and starts it again over the same data folder; the workspace's agent ends
  // with the program and the next one is started afresh.
  void restart_program() {
    stop_sessions();
    // Once disconnected, no session's task holds the program, also when the disconnect came
    // while a task was still at work on a turn's end.
    ASSERT_TRUE(wait_until([&] { return app_->handle().use_count() <= baseline_; }, seconds(10)))
        << "held " << app_->handle().use_count() - baseline_ << " more times";
    stop_app();
    store_->close();
    store_.reset();
    {
      std::lock_guard lock(events_mutex_);
      events_.clear();
    }
    start_app();
    start_sessions();
  }

  // What the program's start-up manages for sessions, and the scheduler's start.
  void start_sessions() {
    auto app = handle();
    auto data_dir = app->app_data_dir();
    ASSERT_TRUE(data_dir);
    // What the program's start-up manages for sessions.
    ASSERT_TRUE(sorvanti::db::open_database(*data_dir));
    auto store = velka::load_store(*app);
    ASSERT_TRUE(store) << store.error();
    store_ = std::move(store).value();
    app->manage<velka::VelkaStore>(store_);
    app->manage<velka::VelkaManager>(std::make_shared<velka::VelkaManager>());
    auto registry = std::make_shared<velka::VelkaInstanceManager>();
    velka::LaunchOptions launch;
    launch.first_port = static_cast<std::uint16_t>(40000 + (::getpid() % 2000) * 10);
    launch.port_count = 10;
    launch.ready_timeout = seconds(20);
    registry->set_launch_options(launch);
    app->manage(registry);
    sink_ = app->subscribe_events([this](const std::string& name, const json& payload) {
      std::lock_guard lock(events_mutex_);
      events_.push_back({name, payload});
    });
    app->manage(std::make_shared<sorvanti::scheduler::SchedulerOptions>());
    auto started = boost::asio::co_spawn(app->executor(), sorvanti::scheduler::run_scheduler_start(app),
                                         boost::asio::use_future);
    ASSERT_EQ(started.wait_for(seconds(30)), std::future_status::ready);
  }

  void stop_sessions() {
    if (app_) {
      // The run's session holds the application while it is connected.
      auto done = boost::asio::co_spawn(handle()->executor(),
                                        handle()->try_state<velka::VelkaManager>()->disconnect_all(),
                                        boost::asio::use_future);
      done.wait_for(seconds(30));
      // The workspace's agent and its client stay: they go with the application, as at exit.
      handle()->unsubscribe_events(sink_);
    }
  }

  std::string create_task(const std::string& name, const std::string& prompt) {
    auto a = call("scheduler_create",
                  json{{"input", {{"name", name}, {"workspaceId", "ws-scheduled"},
                                  {"workspacePath", workspace_.string()}, {"workspaceName", "workspace"},
                                  {"userPrompt", prompt}, {"frequency", "daily"}, {"timeHour", 3},
                                  {"timeMinute", 0}, {"retryEnabled", false}, {"retryCount", 0}}}});
    EXPECT_TRUE(a.ok) << a.value;
    return a.ok ? a.value["id"].get<std::string>() : std::string();
  }

  // The payload of the first "scheduler:instance-created" event of the task.
  std::optional<json> instance_created(const std::string& task_id) {
    std::optional<json> found;
    wait_until([&] {
      std::lock_guard lock(events_mutex_);
      for (const auto& [name, payload] : events_) {
        if (name == "scheduler:instance-created" && payload["taskId"] == task_id) {
          found = payload;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // The run record once its status is `status`, read from the runs file itself.
  json run_when(const std::string& run_id, const std::string& status) {
    json run;
    wait_until(
        [&] {
          auto text = read_file(scheduler_dir() / "task_instances.json");
          auto runs = json::parse(text, nullptr, false);
          if (!runs.is_array()) return false;
          for (const auto& r : runs) {
            if (r["id"] == run_id) run = r;
          }
          return run.is_object() && run["status"] == status;
        },
        seconds(30));
    return run;
  }

  // The texts of the prompts the agent received, with the session each names.
  std::vector<std::pair<std::string, std::string>> prompts_received() { return requests_received(record_); }

  // The requests of a method the agent of `record` received: the session each names, and the
  // prompt's text (a session/prompt's) or nothing.
  std::vector<std::pair<std::string, std::string>> requests_received(const fs::path& record,
                                                                     const std::string& method = "session/prompt") {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream lines(read_file(record));
    std::string line;
    while (std::getline(lines, line)) {
      auto rec = json::parse(line, nullptr, false);
      if (!rec.is_object() || rec["kind"] != "recv") continue;
      auto frame = json::parse(rec["text"].get<std::string>(), nullptr, false);
      if (!frame.is_object() || frame["method"] != method) continue;
      const auto& params = frame["params"];
      out.emplace_back(params["sessionId"], params.contains("prompt") ? params["prompt"][0]["text"] : "");
    }
    return out;
  }

  // The texts of a session's stored messages, in order.
  std::vector<std::string> conversation(const std::string& session_id) {
    std::vector<std::string> out;
    auto a = call("velka_session_messages", json{{"sessionId", session_id}});
    if (!a.ok) return out;
    for (const auto& m : a.value) {
      std::string text;
      for (const auto& part : m["parts"])
        if (part["type"] == "text" && part["text"].is_string()) text += part["text"].get<std::string>();
      out.push_back(text);
    }
    return out;
  }

  // The id the agent knows a session by.
  std::string agent_session_id(const std::string& session_id) {
    auto a = call("velka_session_get", json{{"sessionId", session_id}});
    return a.ok ? a.value.value("agentSessionId", session_id) : std::string();
  }

  fs::path workspace_;
  fs::path record_ = root_dir_.path() / "agent-record.jsonl";
  test_support::EnvVar bin_{"VELKA_BIN_PATH", test_support::fake_agent_entry().string()};
  test_support::EnvVar rec_{"FAKE_AGENT_RECORD", record_.string()};
  test_support::EnvVar scenario_{"FAKE_AGENT_SCENARIO", "lifetime=120000"};
  std::shared_ptr<velka::VelkaStore> store_;
  std::uint64_t sink_ = 0;
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, json>> events_;
};

TEST_F(ScheduledRun, AManualRunPromptsTheAgentAndCompletesAtTheTurnEnd) {
  const std::string id = create_task("Daily summary", "Summarise the day");
  ASSERT_FALSE(id.empty());
  auto triggered = call("scheduler_manual_trigger", json{{"taskId", id}}, seconds(90));
  ASSERT_TRUE(triggered.ok) << triggered.value;
  EXPECT_TRUE(triggered.value.is_null());

  auto created = instance_created(id);
  ASSERT_TRUE(created) << "no scheduler:instance-created event";
  EXPECT_EQ(created->size(), 2u) << *created;
  const std::string run_id = (*created)["instanceId"];

  json run = run_when(run_id, "success");
  ASSERT_EQ(run["status"], "success") << run;
  EXPECT_EQ(run["taskId"], id);
  EXPECT_EQ(run["triggerType"], "manual");
  EXPECT_EQ(run["retryNumber"], 0);
  EXPECT_EQ(run["configSnapshot"]["userPrompt"], "Summarise the day");
  ASSERT_TRUE(run["sessionId"].is_string()) << run;
  ASSERT_TRUE(run["completedAt"].is_number()) << run;
  EXPECT_GE(run["completedAt"].get<std::int64_t>(), run["startedAt"].get<std::int64_t>());
  const std::string session_id = run["sessionId"];
  // The run command reads the same record.
  EXPECT_EQ(call("scheduler_get_instance", json{{"instanceId", run_id}}).value["status"], "success");

  // The task's prompt reached the agent, in the run's own session.
  auto prompts = prompts_received();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].second, "Summarise the day");
  auto session = call("velka_session_get", json{{"sessionId", session_id}});
  ASSERT_TRUE(session.ok) << session.value;
  EXPECT_EQ(session.value["title"], "Scheduled: Daily summary");
  EXPECT_EQ(session.value["directory"], workspace_.string());
  EXPECT_EQ(session.value["status"], "idle");
}

TEST_F(ScheduledRun, ARunWhoseTurnEndsInAnErrorIsMarkedFailed) {
  const std::string id = create_task("Broken", "scenario:error");
  auto triggered = call("scheduler_manual_trigger", json{{"taskId", id}}, seconds(90));
  ASSERT_TRUE(triggered.ok) << triggered.value;
  auto created = instance_created(id);
  ASSERT_TRUE(created);
  json run = run_when((*created)["instanceId"], "failed");
  ASSERT_EQ(run["status"], "failed") << run;
  EXPECT_EQ(run["triggerType"], "manual");
  EXPECT_TRUE(run["completedAt"].is_number()) << run;
  // The run says why it failed: the agent's own error text.
  EXPECT_EQ(run["errorMessage"], "Model request failed") << run;
  ASSERT_EQ(prompts_received().size(), 1u);
}

TEST_F(ScheduledRun, ARunWhoseAgentEndsMidAnswerIsMarkedFailedWithTheReason) {
  const std::string id = create_task("Crashing", "scenario:crash");
  auto triggered = call("scheduler_manual_trigger", json{{"taskId", id}}, seconds(90));
  ASSERT_TRUE(triggered.ok) << triggered.value;
  auto created = instance_created(id);
  ASSERT_TRUE(created);
  json run = run_when((*created)["instanceId"], "failed");
  ASSERT_EQ(run["status"], "failed") << run;
  EXPECT_TRUE(run["completedAt"].is_number()) << run;
  EXPECT_EQ(run["errorMessage"], "The agent ended before the answer was complete") << run;
  // The command the page reads shows the same reason.
  EXPECT_EQ(call("scheduler_get_instance", json{{"instanceId", (*created)["instanceId"]}}).value["errorMessage"],
            "The agent ended before the answer was complete");
}

// An agent that numbers its sessions from the start in every process hands out, after a
// restart, the ids that sessions made with its earlier processes hold in the store. Five starts
// of the program, each with the workspace's agent started afresh: every start makes its two
// sessions (as the page does) and its scheduled run; each prompt reaches the agent under the id
// the agent gave that session and is answered in that session alone, also when the session is
// connected again; and every session keeps its own history across the restarts.
TEST_F(ScheduledRun, EveryStartMakesItsSessionsAndItsRunWhenTheAgentNumbersFromTheStartAgain) {
  const std::string task = create_task("Nightly", "Check the build");
  ASSERT_FALSE(task.empty());
  constexpr int kStarts = 5;
  std::map<std::string, std::vector<std::string>> said;  // session -> its conversation
  std::map<std::string, std::string> agent_of;           // session -> the agent's id of it
  bool reissued = false;                                 // an agent gave an earlier session's id
  for (int start = 1; start <= kStarts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    // Each start's agent keeps its own record, so it numbers its sessions from the start again.
    const fs::path record = root_ / ("agent-" + std::to_string(start) + ".jsonl");
    ::setenv("FAKE_AGENT_RECORD", record.c_str(), 1);
    if (start > 1) restart_program();
    ASSERT_FALSE(HasFatalFailure());

    auto triggered = call("scheduler_manual_trigger", json{{"taskId", task}}, seconds(90));
    ASSERT_TRUE(triggered.ok) << triggered.value;
    auto created = instance_created(task);
    ASSERT_TRUE(created) << "no run was made";
    json run = run_when((*created)["instanceId"], "success");
    ASSERT_EQ(run["status"], "success") << run;
    std::vector<std::string> made = {run["sessionId"].get<std::string>()};
    said[made[0]] = {"Check the build", "You said: Check the build"};

    auto info = call("engine_workspace_info", json{{"workspaceId", "ws-scheduled"}});
    ASSERT_TRUE(info.ok && info.value["running"] == true) << info.value;
    const std::string url = fmt::format("ws://127.0.0.1:{}/acp", info.value["port"].get<int>());
    for (int n = 1; n <= 2; ++n) {
      auto a = call("velka_session_create",
                    json{{"input", {{"directory", workspace_.string()}, {"baseUrl", url}}}});
      ASSERT_TRUE(a.ok) << a.value;
      const std::string id = a.value["id"];
      const std::string text = fmt::format("start {} session {}", start, n);
      ASSERT_TRUE(call("velka_prompt", json{{"sessionId", id}, {"text", text}, {"files", nullptr}}).ok);
      made.push_back(id);
      said[id] = {text, "You said: " + text};
    }
    // Every session made in this start is answered, and the agent was asked under its own id.
    for (const auto& id : made) {
      EXPECT_TRUE(wait_until([&] { return conversation(id) == said[id]; }, seconds(30)))
          << id << " holds: " << json(conversation(id)).dump();
      const std::string agent_id = agent_session_id(id);
      for (const auto& [earlier, its_agent_id] : agent_of) reissued |= its_agent_id == agent_id;
      agent_of[id] = agent_id;
      bool reached = false;
      for (const auto& [sid, text] : requests_received(record)) reached |= sid == agent_id && text == said[id][0];
      EXPECT_TRUE(reached) << id << " was not prompted at the agent as " << agent_id;
    }

    if (start == kStarts) {
      // Connected again, a session is loaded at the agent under the agent's id and answered there.
      const std::string& id = made[1];
      ASSERT_NE(agent_session_id(id), id) << "the agent gave this session an id no earlier session had";
      ASSERT_TRUE(call("velka_disconnect").ok);
      auto c = call("velka_connect",
                    json{{"input", {{"url", url}, {"sessionId", id}, {"directory", workspace_.string()}}}});
      ASSERT_TRUE(c.ok) << c.value;
      std::multiset<std::string> loaded;
      for (const auto& [sid, text] : requests_received(record, "session/load")) loaded.insert(sid);
      EXPECT_EQ(loaded.count(agent_session_id(id)), 1u) << json(loaded).dump();
      EXPECT_EQ(loaded.count(id), 0u) << json(loaded).dump();
      ASSERT_TRUE(call("velka_prompt", json{{"sessionId", id}, {"text", "again"}, {"files", nullptr}}).ok);
      said[id].insert(said[id].end(), {"again", "You said: again"});
      EXPECT_TRUE(wait_until([&] { return conversation(id) == said[id]; }, seconds(30)))
          << id << " holds: " << json(conversation(id)).dump();
    }
  }
  ASSERT_TRUE(reissued) << "the fake agent no longer numbers a new process's sessions from the start";

  // Read back after one more start: every session once, each with its own conversation only.
  restart_program();
  auto list = call("velka_session_list");
  ASSERT_TRUE(list.ok) << list.value;
  std::set<std::string> listed;
  for (const auto& r : list.value) EXPECT_TRUE(listed.insert(r["id"].get<std::string>()).second) << r;
  EXPECT_EQ(listed.size(), said.size());
  for (const auto& [id, conversation_of] : said) {
    EXPECT_EQ(conversation(id), conversation_of) << id;
    EXPECT_EQ(agent_session_id(id), agent_of[id]) << id;
  }
}

}  // namespace

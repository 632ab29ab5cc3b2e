// A scheduled run from end to end, as the page and the program drive it: the dispatcher, the
// session state the program's start-up manages, the scheduler engine, and the fake agent that
// the engine starts as the CLI of the task's workspace. A manual trigger makes a run record and
// its event, the agent receives the task's prompt in a new session, and the session's turn end
// closes the run.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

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

  void TearDown() override {
    if (app_) {
      // The run's session holds the application while it is connected.
      auto done = boost::asio::co_spawn(handle()->executor(),
                                        handle()->try_state<velka::VelkaManager>()->disconnect_all(),
                                        boost::asio::use_future);
      done.wait_for(seconds(30));
      // The workspace's agent and its client stay: they go with the application, as at exit.
      handle()->unsubscribe_events(sink_);
    }
    SchedulerApp::TearDown();
    if (store_) store_->close();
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
  std::vector<std::pair<std::string, std::string>> prompts_received() {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream lines(read_file(record_));
    std::string line;
    while (std::getline(lines, line)) {
      auto rec = json::parse(line, nullptr, false);
      if (!rec.is_object() || rec["kind"] != "recv") continue;
      auto frame = json::parse(rec["text"].get<std::string>(), nullptr, false);
      if (!frame.is_object() || frame["method"] != "session/prompt") continue;
      out.emplace_back(frame["params"]["sessionId"], frame["params"]["prompt"][0]["text"]);
    }
    return out;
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

}  // namespace

// The scheduler engine: start-up with the task file, jobs that fire for real at a task's local
// time, one job per task, reconciliation with the file, and the manual trigger queue with its
// bounded waits.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "scheduler/cron.h"
#include "scheduler/jobs.h"
#include "scheduler/files.h"
#include "scheduler_fixture.h"
#include "sorvanti/uuid.h"
#include "engine/instance.h"

namespace {

using namespace scheduler_test;
using namespace sorvanti::scheduler;
using namespace std::chrono;

// Runs without any agent: every attempt to obtain an instance fails at once.
class SchedulerEngineTest : public SchedulerApp {
 protected:
  void SetUp() override {
    SchedulerApp::SetUp();
    ::setenv("VELKA_BIN_PATH", (root_ / "no-such-velka").c_str(), 1);
    ::setenv("PATH", (root_ / "empty-path").c_str(), 1);
    handle()->manage(std::make_shared<sorvanti::velka::VelkaInstanceManager>());
  }
  void TearDown() override {
    SchedulerApp::TearDown();
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("VELKA_BIN_PATH");
    ::unsetenv("TZ");
  }

  // Starts the engine with these options and waits until it is published and reconciled.
  std::shared_ptr<SchedulerEngine> start(SchedulerOptions options) {
    handle()->manage(std::make_shared<SchedulerOptions>(std::move(options)));
    auto done = boost::asio::co_spawn(handle()->executor(), run_scheduler_start(handle()),
                                      boost::asio::use_future);
    EXPECT_EQ(done.wait_for(seconds(30)), std::future_status::ready);
    return handle()->try_state<SchedulerEngine>();
  }

  json create(const std::string& name, int hour = 9, int minute = 30) {
    std::filesystem::create_directories(root_ / "w");
    auto a = call("scheduler_create",
                  json{{"input", {{"name", name}, {"workspaceId", "ws-1"}, {"workspacePath", (root_ / "w").string()},
                                  {"workspaceName", "w"}, {"userPrompt", "hello"}, {"frequency", "daily"},
                                  {"timeHour", hour}, {"timeMinute", minute}, {"retryEnabled", false},
                                  {"retryCount", 0}}}});
    EXPECT_TRUE(a.ok) << a.value;
    return a.value;
  }

  void write_tasks(const std::vector<ScheduledTask>& tasks) {
    write_file(scheduler_dir() / "scheduled_tasks.json", tasks_text(tasks));
  }

  std::string old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
};

ScheduledTask task_named(std::string name, TaskStatus status = TaskStatus::Active, int hour = 9) {
  ScheduledTask t;
  t.id = sv::uuid_v4();
  t.name = std::move(name);
  t.workspace_id = "ws-1";
  t.workspace_path = "/nowhere";
  t.workspace_name = "w";
  t.user_prompt = "hello";
  t.time_hour = hour;
  t.time_minute = 0;
  t.cron_expression = build_cron_expression(t);
  t.status = status;
  t.created_at = 1;
  return t;
}

TEST_F(SchedulerEngineTest, StartRegistersTheActiveTasksAndSkipsOnesThatFail) {
  write_tasks({task_named("one"), task_named("paused", TaskStatus::Paused), task_named("two"),
               task_named("late", TaskStatus::Active, 25)});
  auto engine = start({});
  ASSERT_TRUE(engine);
  EXPECT_TRUE(log_->has("Loading 3 active scheduled tasks"));
  EXPECT_TRUE(log_->has("Reloading 3 scheduled tasks"));
  EXPECT_TRUE(log_->has("Failed to register task late: Failed to create job: hour 25 is out of range 0-23"));
  EXPECT_TRUE(log_->has("Scheduler engine initialized and started"));
  EXPECT_EQ(engine->cron_scheduler().job_count(), 2u);
  EXPECT_EQ(engine->registered_tasks().size(), 2u);
}

TEST_F(SchedulerEngineTest, ACorruptTaskFileStillPublishesTheEngine) {
  write_file(scheduler_dir() / "scheduled_tasks.json", "[{");
  auto engine = start({});
  ASSERT_TRUE(engine);
  EXPECT_TRUE(log_->has("Failed to load tasks: Serialization error: "));
  EXPECT_EQ(engine->cron_scheduler().job_count(), 0u);
  auto a = call("scheduler_manual_trigger", json{{"taskId", "x"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value.get<std::string>().rfind("Serialization error: ", 0), 0u) << a.value;
}

TEST_F(SchedulerEngineTest, ATriggerOfATaskWhoseFolderIsGoneSaysSoAndStartsNothing) {
  ASSERT_TRUE(start({}));
  const std::string id = create("gone")["id"];
  std::filesystem::remove_all(root_ / "w");
  auto a = call("scheduler_manual_trigger", json{{"taskId", id}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "The task's workspace folder no longer exists: " + (root_ / "w").string());
  EXPECT_FALSE(log_->has("Manual trigger requested for task: " + id));
}

TEST_F(SchedulerEngineTest, NoEngineBeforeStartUp) {
  auto made = create("early");
  auto a = call("scheduler_manual_trigger", json{{"taskId", made["id"]}});
  EXPECT_EQ(a.value, "Scheduler engine not available");
  auto unknown = call("scheduler_manual_trigger", json{{"taskId", "nope"}});
  EXPECT_EQ(unknown.value, "Task not found: nope");
  // Created before the start: registered by it.
  auto engine = start({});
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->registered_tasks().count(made["id"].get<std::string>()), 1u);
}

// The start waits for the task file on the blocking pool. If the runtime stops while that wait's
// completion is queued, the waiting task must not hold the application: the application owns
// the runtime, so neither would ever end. Here the completion is left queued on a context that
// nobody runs.
TEST_F(SchedulerEngineTest, AStartWaitingForTheTaskFileDoesNotHoldTheApplication) {
  write_tasks({task_named("one")});
  boost::asio::io_context idle;
  boost::asio::co_spawn(idle, run_scheduler_start(handle()), boost::asio::detached);
  idle.poll();  // runs up to the first wait on the pool
  EXPECT_TRUE(wait_until([&] { return handle().use_count() <= baseline_; }))
      << "the waiting start holds the application";
  idle.run();
  auto engine = handle()->try_state<SchedulerEngine>();
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->registered_tasks().size(), 1u);
}

// Registering a task again replaces its job; the start task's final pass brings the jobs in line
// with the file (new, changed, paused and deleted tasks) without doubling any.
TEST_F(SchedulerEngineTest, OneJobPerTaskAndReconciliationWithTheFile) {
  auto a = task_named("a"), b = task_named("b"), gone = task_named("gone");
  write_tasks({a, b, gone});
  auto engine = start({});
  ASSERT_TRUE(engine);
  ASSERT_EQ(engine->cron_scheduler().job_count(), 3u);

  ASSERT_TRUE(register_task_job(*engine, a, *handle()));
  ASSERT_TRUE(register_task_job(*engine, a, *handle()));
  EXPECT_EQ(engine->cron_scheduler().job_count(), 3u);

  // As if commands had changed the file while the engine was not yet published.
  a.status = TaskStatus::Paused;
  b.time_hour = 11;
  b.cron_expression = build_cron_expression(b);
  auto fresh = task_named("fresh");
  reconcile_jobs(*engine, {a, b, fresh}, *handle());
  auto registered = engine->registered_tasks();
  EXPECT_EQ(registered.size(), 2u);
  EXPECT_EQ(registered.count(a.id), 0u);
  EXPECT_EQ(registered.count(gone.id), 0u);
  EXPECT_EQ(registered.at(b.id).cron_expression, "0 0 11 * * *");
  EXPECT_EQ(registered.count(fresh.id), 1u);
  EXPECT_EQ(engine->cron_scheduler().job_count(), 2u);

  // Nothing changed: nothing is registered again.
  log_->clear();
  reconcile_jobs(*engine, {a, b, fresh}, *handle());
  EXPECT_FALSE(log_->has("Registering task:"));
  EXPECT_FALSE(log_->has("Unregistering task:"));
}

// A task created through the bridge fires at its local time in the system zone (Kolkata,
// UTC+05:30 here). The clock of the jobs is moved on so that the task's minute starts a few
// seconds from now.
TEST_F(SchedulerEngineTest, AJobFiresAtTheTasksLocalTimeInTheSystemZone) {
  ::setenv("TZ", "Asia/Kolkata", 1);
  const auto* zone = date::locate_zone("Asia/Kolkata");
  const auto real_now = system_clock::now();
  const auto local_minute = floor<minutes>(zone->to_local(real_now)) + minutes(2);
  const auto fire_at = zone->to_sys(local_minute);
  const auto offset = (fire_at - seconds(6)) - real_now;
  SchedulerOptions options;
  options.clock = [offset] { return system_clock::now() + offset; };
  options.instance_retry_gap = milliseconds(20);
  auto engine = start(options);
  ASSERT_TRUE(engine);

  date::hh_mm_ss<minutes> tod(local_minute - floor<date::days>(local_minute));
  auto task = create("Kolkata report", static_cast<int>(tod.hours().count()),
                     static_cast<int>(tod.minutes().count()));
  EXPECT_TRUE(log_->has("Using system timezone: Asia/Kolkata"));
  const std::string id = task["id"];
  ASSERT_TRUE(wait_until([&] { return log_->has("[Scheduler] Executing task: Kolkata report (" + id + ")"); },
                         seconds(20)));
  // No agent can be started here: the run fails after three attempts, and says so.
  ASSERT_TRUE(wait_until([&] { return log_->has("[Scheduler] Task failed: Kolkata report: "); }));
  auto failed = log_->matching("[Scheduler] Task failed: Kolkata report: ");
  EXPECT_NE(failed[0].find("Failed to start Velka instance for workspace ws-1 after 3 attempts: "
                           "Failed to create instance: "),
            std::string::npos)
      << failed[0];
  EXPECT_NE(failed[0].find("(attempt 3/3)"), std::string::npos) << failed[0];
  EXPECT_EQ(log_->matching("Attempting to get Velka instance for workspace ws-1").size(), 3u);
}

// A system zone name that the zone database does not know: jobs fire in Asia/Shanghai time.
TEST_F(SchedulerEngineTest, AnUnknownSystemZoneFallsBackToShanghai) {
  test_support::EnvVar tz("TZ", "Nowhere/Atlantis");
  const auto* zone = job_zone();
  ASSERT_TRUE(zone);
  EXPECT_EQ(zone->name(), "Asia/Shanghai");
  EXPECT_TRUE(log_->has("System timezone detected: Nowhere/Atlantis"));
  EXPECT_TRUE(log_->has("Failed to parse timezone 'Nowhere/Atlantis': "));
  EXPECT_TRUE(log_->has(", falling back to Asia/Shanghai"));
  EXPECT_FALSE(log_->has("Using system timezone"));
}

TEST_F(SchedulerEngineTest, ATriggerOfABusyTaskWaitsForItsRun) {
  SchedulerOptions options;
  options.instance_retry_gap = milliseconds(1000);  // a run takes at least 2 s
  ASSERT_TRUE(start(options));
  const std::string id = create("busy")["id"];
  const std::string other = create("other")["id"];

  auto first = call("scheduler_manual_trigger", json{{"taskId", id}});
  EXPECT_TRUE(first.ok) << first.value;
  EXPECT_TRUE(first.value.is_null());
  std::future<Answer> second = std::async(std::launch::async, [&] {
    return call("scheduler_manual_trigger", json{{"taskId", id}});
  });
  ASSERT_TRUE(wait_until([&] { return log_->has("is already executing, adding to queue (queue size: 0)"); }));
  // A trigger of another task waits for the engine's lock meanwhile.
  std::future<Answer> third = std::async(std::launch::async, [&] {
    return call("scheduler_manual_trigger", json{{"taskId", other}});
  });
  EXPECT_EQ(second.wait_for(milliseconds(100)), std::future_status::timeout);
  auto second_answer = second.get();
  EXPECT_TRUE(second_answer.ok) << second_answer.value;
  EXPECT_TRUE(third.get().ok);

  ASSERT_TRUE(wait_until([&] { return log_->matching("[Engine] No more queued triggers for task " + id).size() == 1; }));
  auto lines = log_->lines();
  auto index_of = [&](const std::string& part) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(part) != std::string::npos) return static_cast<long>(i);
    }
    return -1L;
  };
  const long queued = index_of("Task " + id + " is already executing");
  const long notified = index_of("Notifying next queued trigger for task " + id + " (0 remaining)");
  const long proceeding = index_of("Task " + id + " queue slot available, proceeding with execution");
  const long other_started = index_of("Manual trigger requested for task: " + other);
  ASSERT_GE(queued, 0);
  EXPECT_LT(queued, notified);
  EXPECT_LT(notified, proceeding);
  EXPECT_LT(proceeding, other_started);
  // Each failed run is reported as failed, and the queue moves on all the same.
  EXPECT_EQ(log_->matching("[Engine] Task " + id + " execution failed: Failed to start Velka instance").size(), 2u);

  // Idle again: the next trigger starts at once.
  log_->clear();
  EXPECT_TRUE(call("scheduler_manual_trigger", json{{"taskId", id}}).ok);
  EXPECT_TRUE(log_->has("[Engine] Starting immediate execution for task " + id));
}

// A run that does not end in time no longer holds up the queue: the waiting trigger goes on.
TEST_F(SchedulerEngineTest, ARunThatHangsReleasesTheQueueAfterItsLimit) {
  SchedulerOptions options;
  options.instance_retry_gap = seconds(2);  // the run takes 4 s
  options.run_limit = milliseconds(300);
  ASSERT_TRUE(start(options));
  const std::string id = create("slow")["id"];
  ASSERT_TRUE(call("scheduler_manual_trigger", json{{"taskId", id}}).ok);
  const auto begun = steady_clock::now();
  auto second = call("scheduler_manual_trigger", json{{"taskId", id}});
  EXPECT_TRUE(second.ok) << second.value;
  EXPECT_LT(steady_clock::now() - begun, milliseconds(3500));
  EXPECT_TRUE(log_->has("[Engine] Task " + id + " execution failed: the run did not finish within 300 ms"));
}

// A trigger waits for a busy task at most its own limit; then it gives up, and the run it waited
// for still leaves the task idle.
TEST_F(SchedulerEngineTest, AWaitingTriggerGivesUpAfterItsLimit) {
  SchedulerOptions options;
  options.instance_retry_gap = milliseconds(700);
  options.trigger_wait_limit = milliseconds(200);
  ASSERT_TRUE(start(options));
  const std::string id = create("slow")["id"];
  ASSERT_TRUE(call("scheduler_manual_trigger", json{{"taskId", id}}).ok);
  auto second = call("scheduler_manual_trigger", json{{"taskId", id}});
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.value, "Timed out waiting for the running execution of task " + id);
  ASSERT_TRUE(wait_until([&] { return log_->has("[Engine] No more queued triggers for task " + id); }));
}

}  // namespace

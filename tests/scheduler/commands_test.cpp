// The scheduler commands through the bridge: tasks created, listed, updated, paused, deleted and
// marked read, refusals of schedules that could never fire, and the run commands.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "scheduler/jobs.h"
#include "scheduler/files.h"
#include "scheduler_fixture.h"

namespace {

using namespace scheduler_test;
using namespace sorvanti::scheduler;

// Adds a valid task input and a way to start the engine to the shared app fixture. Only the test
// about registered jobs starts the engine; the others use the commands without calling
// start_engine.
class SchedulerCommands : public SchedulerApp {
 protected:
  // Merge-patch semantics: a given key replaces the default, an array is replaced whole, and a
  // null would remove the key. So {"timeHour": 24} changes the hour and leaves the rest valid.
  json input(json changes = json::object()) {
    json in = {{"name", "Daily report"}, {"workspaceId", "ws-1"}, {"workspacePath", "/w"},
               {"workspaceName", "w"},   {"userPrompt", "hello"},  {"frequency", "daily"},
               {"timeHour", 9},          {"timeMinute", 30},       {"retryEnabled", true},
               {"retryCount", 3}};
    in.merge_patch(changes);
    return in;
  }

  // Runs the start coroutine on the app's executor and blocks this thread until it ends, so the
  // executor must be running on another thread. The engine is looked up only afterwards. A timeout
  // is recorded without ending the test, so the caller must check the pointer before using it.
  std::shared_ptr<SchedulerEngine> start_engine() {
    auto done = boost::asio::co_spawn(handle()->executor(), run_scheduler_start(handle()),
                                      boost::asio::use_future);
    EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return handle()->try_state<SchedulerEngine>();
  }
};

TEST_F(SchedulerCommands, CreateListGetMarkReadDelete) {
  auto created = call("scheduler_create", json{{"input", input()}});
  ASSERT_TRUE(created.ok) << created.value;
  const auto& t = created.value;
  EXPECT_EQ(t["id"].get<std::string>().size(), 36u);
  // Six fields with seconds first: 09:30 daily becomes second 0, minute 30, hour 9.
  EXPECT_EQ(t["cronExpression"], "0 30 9 * * *");
  EXPECT_EQ(t["status"], "active");
  EXPECT_EQ(t["executionStatus"], "scheduled");
  EXPECT_EQ(t["read"], true);
  EXPECT_EQ(t["runCount"], 0);
  // Optional task fields without a value are left out of the answer, not sent as null.
  EXPECT_FALSE(t.contains("weekdays"));
  EXPECT_FALSE(t.contains("lastRunAt"));
  // The same input again makes a second task with its own id; neither name nor schedule has to be
  // unique.
  auto again = call("scheduler_create", json{{"input", input()}});
  EXPECT_NE(again.value["id"], t["id"]);

  auto list = call("scheduler_list");
  ASSERT_EQ(list.value.size(), 2u);
  // The first task created is listed first, and it equals the create answer in full.
  EXPECT_EQ(list.value[0], t);
  EXPECT_EQ(call("scheduler_get", json{{"taskId", t["id"]}}).value, t);
  // An unknown id is a null answer for get, but an error for mark_read and update, even when the
  // updates are empty.
  EXPECT_TRUE(call("scheduler_get", json{{"taskId", "nope"}}).value.is_null());

  // A new task starts out read, so it is set to unread first; otherwise mark_read would have
  // nothing to change.
  auto unread = call("scheduler_update", json{{"taskId", t["id"]}, {"updates", {{"read", false}}}});
  EXPECT_EQ(unread.value["read"], false);
  auto marked = call("scheduler_mark_read", json{{"taskId", t["id"]}});
  EXPECT_TRUE(marked.ok);
  EXPECT_TRUE(marked.value.is_null());
  EXPECT_EQ(call("scheduler_get", json{{"taskId", t["id"]}}).value["read"], true);
  EXPECT_EQ(call("scheduler_mark_read", json{{"taskId", "nope"}}).value, "Task not found: nope");
  EXPECT_EQ(call("scheduler_update", json{{"taskId", "nope"}, {"updates", json::object()}}).value,
            "Task not found: nope");

  // Deleting an unknown id succeeds quietly and must leave the saved file byte for byte the same.
  const std::string before = read_file(scheduler_dir() / "scheduled_tasks.json");
  EXPECT_TRUE(call("scheduler_delete", json{{"taskId", "nope"}}).value.is_null());
  EXPECT_EQ(read_file(scheduler_dir() / "scheduled_tasks.json"), before);
  EXPECT_TRUE(call("scheduler_delete", json{{"taskId", t["id"]}}).ok);
  EXPECT_EQ(call("scheduler_list").value.size(), 1u);
}

// Schedules that could never fire as meant are refused before anything is saved.
TEST_F(SchedulerCommands, OutOfRangeSchedulesAreRefused) {
  // Each entry pairs a patch with its refusal. The values sit just outside their range, and for
  // weekdays {1, 7} the text names the offending 7, not the valid 1. The day cases also change the
  // frequency, as the default input is daily.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"timeHour", 24}}, "timeHour must be between 0 and 23, got 24"},
      {{{"timeMinute", 60}}, "timeMinute must be between 0 and 59, got 60"},
      {{{"frequency", "monthly"}, {"dayOfMonth", 0}}, "dayOfMonth must be between 1 and 31, got 0"},
      {{{"frequency", "weekly"}, {"weekdays", {1, 7}}},
       "weekdays must be between 0 (Sunday) and 6 (Saturday), got 7"},
  };
  for (const auto& [change, text] : cases) {
    auto a = call("scheduler_create", json{{"input", input(change)}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, text);
  }
  // No create has succeeded yet, so the file must not exist at all.
  EXPECT_FALSE(fs::exists(scheduler_dir() / "scheduled_tasks.json"));
  auto t = call("scheduler_create", json{{"input", input()}}).value;
  for (const auto& [change, text] : cases) {
    auto a = call("scheduler_update", json{{"taskId", t["id"]}, {"updates", change}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, text);
  }
  // The refused updates left nothing behind, not even the valid frequency that came along with a
  // bad day.
  EXPECT_EQ(call("scheduler_get", json{{"taskId", t["id"]}}).value, t);
  // Ill-typed values are the argument reader's.
  auto frac = call("scheduler_create", json{{"input", input({{"timeHour", 9.5}})}});
  // rfind with position 0 matches only at the start, so this is a prefix check and the rest of the
  // message is free. 9.5 fails while the arguments are read, before any range check.
  EXPECT_EQ(frac.value.get<std::string>().rfind(
                "invalid args `input` for command `scheduler_create`: invalid type: floating point `9.5`", 0),
            0u)
      << frac.value;
}

TEST_F(SchedulerCommands, UpdatesKeepTheJobsInStepWithTheStatus) {
  auto engine = start_engine();
  ASSERT_TRUE(engine);
  auto t = call("scheduler_create", json{{"input", input()}}).value;
  const std::string id = t["id"];
  // With the engine running, creating an active task registers its job at once.
  EXPECT_EQ(engine->registered_tasks().count(id), 1u);

  // Cleared so that the checks below see only the lines of the next update.
  log_->clear();
  auto prompt = call("scheduler_update", json{{"taskId", id}, {"updates", {{"userPrompt", "new"}}}});
  EXPECT_EQ(prompt.value["userPrompt"], "new");
  EXPECT_TRUE(log_->has("Unregistering task from cron scheduler: " + id));
  EXPECT_TRUE(log_->has("Registering task to cron scheduler: " + id));
  EXPECT_FALSE(log_->has("Task status changed"));
  // The engine holds its own copy of the task, so even a new prompt needs the job replaced. A
  // count of 1 shows that the old job went away.
  EXPECT_EQ(engine->registered_tasks().at(id).user_prompt, "new");
  EXPECT_EQ(engine->cron_scheduler().job_count(), 1u);

  log_->clear();
  call("scheduler_update", json{{"taskId", id}, {"updates", {{"status", "paused"}}}});
  EXPECT_TRUE(log_->has("Task status changed: Daily report (Active \u2192 Paused)"));
  EXPECT_FALSE(log_->has("Registering task to cron scheduler"));
  EXPECT_EQ(engine->cron_scheduler().job_count(), 0u);

  // Changing the time of a paused task recomputes the cron text but adds no job. Reactivating then
  // registers the new 07:30 schedule, not the one it was paused with.
  auto moved = call("scheduler_update", json{{"taskId", id}, {"updates", {{"timeHour", 7}}}});
  EXPECT_EQ(moved.value["cronExpression"], "0 30 7 * * *");
  EXPECT_EQ(engine->cron_scheduler().job_count(), 0u);
  call("scheduler_update", json{{"taskId", id}, {"updates", {{"status", "active"}}}});
  EXPECT_EQ(engine->registered_tasks().at(id).cron_expression, "0 30 7 * * *");

  call("scheduler_delete", json{{"taskId", id}});
  EXPECT_EQ(engine->cron_scheduler().job_count(), 0u);
}

TEST_F(SchedulerCommands, RunCommands) {
  TaskInstance running;
  running.id = "run-1";
  // No such task exists: runs are listed and stopped without their task. The status is left at its
  // default, which must be running, since stopping refuses other states.
  running.task_id = "deleted-task";
  running.instance_name = "2025-01-31 - Daily report";
  running.session_id = "sess-unknown";
  running.started_at = 1;
  TaskInstance other = running;
  other.id = "run-2";
  other.task_id = "t2";
  other.session_id.reset();
  // The commands below find both runs in this file, so it is written before the first call.
  write_file(scheduler_dir() / "task_instances.json", instances_text({running, other}));

  // A null taskId and no arguments at all both mean no filter.
  EXPECT_EQ(call("scheduler_list_instances", json{{"taskId", nullptr}}).value.size(), 2u);
  EXPECT_EQ(call("scheduler_list_instances").value.size(), 2u);
  auto only = call("scheduler_list_instances", json{{"taskId", "deleted-task"}});
  ASSERT_EQ(only.value.size(), 1u);
  EXPECT_EQ(only.value[0]["id"], "run-1");
  EXPECT_EQ(call("scheduler_get_instance", json{{"instanceId", "run-2"}}).value["taskId"], "t2");
  EXPECT_TRUE(call("scheduler_get_instance", json{{"instanceId", "nope"}}).value.is_null());
  EXPECT_EQ(call("scheduler_stop_instance", json{{"instanceId", "nope"}}).value, "Instance not found: nope");

  // The session is not known to the session manager: the run is stopped all the same.
  auto stopped = call("scheduler_stop_instance", json{{"instanceId", "run-1"}});
  EXPECT_TRUE(stopped.ok) << stopped.value;
  EXPECT_TRUE(stopped.value.is_null());
  EXPECT_TRUE(log_->has("Interrupting session: sess-unknown"));
  EXPECT_TRUE(log_->has("Session sess-unknown not found in manager, skipping interrupt"));
  EXPECT_TRUE(log_->has("Instance run-1 stopped successfully"));
  auto record = call("scheduler_get_instance", json{{"instanceId", "run-1"}}).value;
  // A manual stop is stored as a failure with its own message and a completion time, and the
  // session id is kept.
  EXPECT_EQ(record["status"], "failed");
  EXPECT_EQ(record["errorMessage"], "Manually stopped by user");
  EXPECT_TRUE(record.contains("completedAt"));
  EXPECT_EQ(record["sessionId"], "sess-unknown");
  // A second stop is refused because the run has already ended. The text says Failed, while the
  // record stores "failed".
  EXPECT_EQ(call("scheduler_stop_instance", json{{"instanceId", "run-1"}}).value,
            "Instance is not running: Failed");

  // A run without a session is stopped without an interrupt.
  log_->clear();
  // The log was cleared first because stopping run-1 wrote the very line that must be absent here.
  EXPECT_TRUE(call("scheduler_stop_instance", json{{"instanceId", "run-2"}}).ok);
  EXPECT_FALSE(log_->has("Interrupting session"));
}

}  // namespace

// The two scheduler files: format, refusals, edits under their locks, atomic rewrites, and the
// completion of a run at the end of its session's turn.
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "scheduler/files.h"
#include "scheduler_fixture.h"
#include "sessions/runs_file.h"

namespace {

using namespace scheduler_test;
using namespace sorvanti::scheduler;

using SchedulerFiles = SchedulerApp;

// Frequency, weekdays and day stay at their defaults, and the expression is the one that 09:30
// rebuilds to under them. A test that needs an outdated expression has to overwrite it.
ScheduledTask sample_task(std::string id) {
  ScheduledTask t;
  t.id = std::move(id);
  t.name = "Daily report";
  t.workspace_id = "ws";
  t.workspace_path = "/p";
  t.workspace_name = "p";
  t.user_prompt = "hi";
  t.time_hour = 9;
  t.time_minute = 30;
  t.cron_expression = "0 30 9 * * *";
  t.created_at = 1;
  return t;
}

// Status, trigger type and config snapshot keep their defaults; the format test below shows them
// written as "running", "manual" and empty strings.
TaskInstance sample_run(std::string id, std::string session) {
  TaskInstance r;
  r.id = std::move(id);
  r.task_id = "t";
  r.instance_name = "2025-01-31 - Daily report";
  r.session_id = std::move(session);
  r.started_at = 2;
  return r;
}

// The load has to come first: it is what creates the folder that the later checks look for.
TEST_F(SchedulerFiles, MissingFileIsAnEmptyListAndCreatesOnlyTheFolder) {
  auto tasks = load_tasks(*handle());
  ASSERT_TRUE(tasks) << tasks.error().text();
  EXPECT_TRUE(tasks->empty());
  EXPECT_TRUE(fs::is_directory(scheduler_dir()));
  EXPECT_FALSE(fs::exists(scheduler_dir() / "scheduled_tasks.json"));
}

TEST_F(SchedulerFiles, WrittenIndentedWithoutFinalLineBreak) {
  auto app = handle();
  {
    // save_tasks and save_instances are called with the file's lock held by the caller, whereas
    // the update and append functions take it themselves. The braces release the lock before
    // anything else touches the file.
    auto lock = lock_task_file();
    ASSERT_TRUE(save_tasks(*app, {}));
  }
  EXPECT_EQ(read_file(scheduler_dir() / "scheduled_tasks.json"), "[]");
  {
    auto lock = lock_run_file();
    ASSERT_TRUE(save_instances(*app, {sample_run("r1", "s1")}));
  }
  // Compared byte for byte, so key order, the two-space indent and the missing final line break
  // all count. The completion time and error message of this run are unset, and their keys are
  // left out rather than written as null.
  EXPECT_EQ(read_file(scheduler_dir() / "task_instances.json"), R"([
  {
    "id": "r1",
    "taskId": "t",
    "instanceName": "2025-01-31 - Daily report",
    "configSnapshot": {
      "name": "",
      "workspaceId": "",
      "workspacePath": "",
      "workspaceName": "",
      "userPrompt": "",
      "cronExpression": ""
    },
    "status": "running",
    "sessionId": "s1",
    "startedAt": 2,
    "retryNumber": 0,
    "triggerType": "manual"
  }
])");
}

TEST_F(SchedulerFiles, UnreadableFilesAreReportedAndLeftAlone) {
  struct Case {
    std::string content;
    std::string expected_prefix;
  };
  // An empty file is an error, unlike a missing one. Text after the closing bracket and a wrongly
  // typed field are refused too, and a byte that is not UTF-8 is reported as an IO error instead
  // of a serialization error.
  const std::vector<Case> cases = {
      {"", "Serialization error: "},
      {"[] x", "Serialization error: "},
      {"[{\"id\": 1}]", "Serialization error: invalid type: integer `1`"},
      {"[\xff]", "IO error: "},
  };
  for (const auto& c : cases) {
    write_file(scheduler_dir() / "scheduled_tasks.json", c.content);
    auto tasks = load_tasks(*handle());
    ASSERT_FALSE(tasks) << c.content;
    // rfind with position 0 can match only at the start, so this is a prefix test; the parser's
    // own wording after the prefix stays free.
    EXPECT_EQ(tasks.error().text().rfind(c.expected_prefix, 0), 0u) << tasks.error().text();
    auto updated = update_task(*handle(), "x", {});
    ASSERT_FALSE(updated);
    EXPECT_EQ(read_file(scheduler_dir() / "scheduled_tasks.json"), c.content);
  }
}

TEST_F(SchedulerFiles, UpdateTaskRebuildsTheExpressionAndKnowsMissingTasks) {
  auto app = handle();
  {
    auto lock = lock_task_file();
    auto t = sample_task("a");
    // No schedule field changes in the first update, so only an unconditional rebuild can replace
    // this text.
    t.cron_expression = "stale";
    ASSERT_TRUE(save_tasks(*app, {t, sample_task("b")}));
  }
  auto missing = update_task(*app, "zzz", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Task not found: zzz");

  UpdateTaskInput u;
  // The update does not apply a run count: the task comes back with 0, not 5.
  u.run_count = 5;
  auto same = update_task(*app, "a", u);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(same->cron_expression, "0 30 9 * * *");
  EXPECT_EQ(same->run_count, 0);

  // Clearing the input drops the run count. The stored 09:30 is kept, and the weekdays go into the
  // expression in the given order with the repeated 5.
  u = {};
  u.frequency = Frequency::Weekly;
  u.weekdays = std::vector<std::int32_t>{5, 1, 5};
  auto weekly = update_task(*app, "a", u);
  ASSERT_TRUE(weekly);
  EXPECT_EQ(weekly->cron_expression, "0 30 9 * * 5,1,5");
  auto tasks = load_tasks(*app);
  ASSERT_EQ(tasks->size(), 2u);
  // The edited task keeps its place in the list, and what was stored equals what the call
  // returned.
  EXPECT_EQ((*tasks)[0], *weekly);
  EXPECT_EQ((*tasks)[1].id, "b");
}

TEST_F(SchedulerFiles, UpdateInstanceSetsButNeverClears) {
  auto app = handle();
  ASSERT_TRUE(append_instance(*app, sample_run("r1", "s1")));
  auto missing = update_instance(*app, "nope", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Storage error: Instance not found: nope");
  auto done = update_instance(*app, "r1", {InstanceStatus::Success, 10, std::nullopt, std::nullopt});
  ASSERT_TRUE(done);
  // An empty optional means "leave as it is": the completion time 10 set by the first update
  // survives this one. A finished run may also still change its status.
  auto failed = update_instance(*app, "r1", {InstanceStatus::Failed, std::nullopt, std::nullopt, "boom"});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, InstanceStatus::Failed);
  EXPECT_EQ(failed->completed_at, 10);
  EXPECT_EQ(failed->error_message, "boom");
  EXPECT_EQ(failed->session_id, "s1");
}

// Edits from many threads at once: each is made under the file's lock, so none is lost.
TEST_F(SchedulerFiles, ConcurrentEditsAreNeverLost) {
  auto app = handle();
  constexpr int kThreads = 8, kEach = 10;
  // Seeds the even numbers 0 to 78, forty runs, which must exist before the threads try to update
  // them.
  for (int i = 0; i < kThreads * kEach; i += 2) {
    ASSERT_TRUE(append_instance(*app, sample_run("seed" + std::to_string(i), "s" + std::to_string(i))));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each number from 0 to 79 belongs to exactly one thread. Thread 3 at i = 4 gets 34 and
        // updates seed34; at i = 5 it gets 35 and appends new35.
        int n = t * kEach + i;
        if (n % 2 == 0) {
          (void)update_instance(*app, "seed" + std::to_string(n),
                                {InstanceStatus::Success, 1, std::nullopt, std::nullopt});
        } else {
          (void)append_instance(*app, sample_run("new" + std::to_string(n), "x"));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  auto runs = load_instances(*app);
  ASSERT_TRUE(runs) << runs.error().text();
  // Forty seeds plus forty appended runs make 80. A lost append lowers this count, while a lost
  // update leaves a seed "running" and is caught by the loop below.
  EXPECT_EQ(runs->size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& r : *runs) {
    if (r.id.rfind("seed", 0) == 0) {
      EXPECT_EQ(r.status, InstanceStatus::Success) << r.id;
    }
  }
}

// A rewrite replaces the file whole (a new file renamed over the old one): a reader that opened
// the old file still sees it complete, and no temporary file stays behind.
TEST_F(SchedulerFiles, RewritesReplaceTheFileWhole) {
  auto app = handle();
  ASSERT_TRUE(append_instance(*app, sample_run("r1", "s1")));
  const auto path = scheduler_dir() / "task_instances.json";
  const std::string before = read_file(path);
  // The descriptor stays bound to the old file after a rename, whereas a write in place would show
  // through it.
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(append_instance(*app, sample_run("r2", "s2")));
  // The 16 spare bytes let any growth of the old file show up instead of being cut off at its
  // former length.
  std::string old_content(before.size() + 16, '\0');
  auto n = ::pread(fd, old_content.data(), old_content.size(), 0);
  ::close(fd);
  old_content.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_EQ(old_content, before);
  EXPECT_NE(read_file(path), before);
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(scheduler_dir())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"task_instances.json"});
}

}  // namespace

namespace {

// One task's runs are listed from the runs as read; every change of the file shows in the next
// listing, whoever made it: the scheduler, the session side at a turn end, or another program.
TEST_F(SchedulerFiles, OneTasksRunsFollowEveryChangeOfTheFile) {
  auto app = handle();
  auto run_of = [](std::string id, std::string task, std::string session) {
    TaskInstance r = sample_run(std::move(id), std::move(session));
    r.task_id = std::move(task);
    return r;
  };
  {
    auto lock = lock_run_file();
    ASSERT_TRUE(save_instances(*app, {run_of("r1", "a", "s1"), run_of("r2", "b", "s2"), run_of("r3", "a", "s3")}));
  }
  // Gives "id:status" pairs in listing order, through the bridge command. The lambda returns a
  // value, so it uses EXPECT; gtest's ASSERT macros need a function returning void.
  auto ids = [&](const std::string& task) {
    std::vector<std::string> out;
    auto listed = call("scheduler_list_instances", {{"taskId", task}});
    EXPECT_TRUE(listed.ok) << listed.value.dump();
    for (const auto& r : listed.value) out.push_back(r["id"].get<std::string>() + ":" + r["status"].get<std::string>());
    return out;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(ids("a"), (Ids{"r1:running", "r3:running"}));
  EXPECT_EQ(ids("b"), (Ids{"r2:running"}));
  EXPECT_EQ(ids("none"), Ids{});

  // The scheduler's own edit.
  InstanceUpdate failed;
  failed.status = InstanceStatus::Failed;
  ASSERT_TRUE(update_instance(*app, "r3", failed));
  EXPECT_EQ(ids("a"), (Ids{"r1:running", "r3:failed"}));
  // The session side closes the run of a session at its turn end.
  ASSERT_TRUE(sorvanti::velka::finish_scheduler_instance(data_dir(), "s1", "success", 5));
  // The run was found by its session s1, so r3, with session s3, keeps its status.
  EXPECT_EQ(ids("a"), (Ids{"r1:success", "r3:failed"}));
  // Another program rewrites the file, here to the same length ("running" for "success").
  std::string text = read_file(scheduler_dir() / "task_instances.json");
  auto at = text.find("\"success\"");
  ASSERT_NE(at, std::string::npos);
  // Both words take nine characters with their quotes, so the file size stays the same and a
  // change check based on size alone would still list "success".
  text = text.substr(0, at) + "\"running\"" + text.substr(at + 9);
  write_file(scheduler_dir() / "task_instances.json.new", text);
  fs::rename(scheduler_dir() / "task_instances.json.new", scheduler_dir() / "task_instances.json");
  EXPECT_EQ(ids("a"), (Ids{"r1:running", "r3:failed"}));
  // A broken file is refused as before; a removed one lists nothing.
  write_file(scheduler_dir() / "task_instances.json", "[{");
  // The runs listed a moment ago must not be served in place of the error.
  auto broken = call("scheduler_list_instances", {{"taskId", "a"}});
  EXPECT_FALSE(broken.ok);
  fs::remove(scheduler_dir() / "task_instances.json");
  EXPECT_EQ(ids("a"), Ids{});
}

}  // namespace

// The runs on file are read once at start, in the background: the first listing of a task's
// runs answers from what was read then (the run file is not read again for it), and a run the
// program adds afterwards is listed.
#include <gtest/gtest.h>

#include <string>

#include "scheduler/files.h"
#include "scheduler/schedule.h"
#include "served_program.h"
#include "test_support.h"

namespace {

using namespace shell_test;
using namespace sorvanti::scheduler;

// Joins the text of every file under the logs folder in whatever order the directory walk gives,
// so callers may only search or count in it. The error code keeps a folder that does not exist yet
// from throwing: the result is then empty, and a wait can poll this from the moment the program
// starts.
std::string log_text(const fs::path& data_dir) {
  std::string all;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(data_dir / "logs", ec))
    if (e.is_regular_file()) all += test_support::read_file(e.path());
  return all;
}

// Counts matches that do not overlap, since each search resumes behind the previous match. The
// part must not be empty, or the search would stay at the same position forever.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(RunsCache, TheFirstListingAnswersFromTheRunsReadAtStartAndANewRunIsListed) {
  TempDir dir;
  // The program gets dir/data as its XDG_DATA_HOME, so files written below this folder before it
  // is started are the ones it finds.
  const fs::path data_dir = dir / "data" / "com.sorvanti.desktop";
  const fs::path project = dir / "project";
  fs::create_directories(data_dir / "scheduler");
  fs::create_directories(project);

  ScheduledTask task;
  task.id = "task-listed";
  task.name = "Listed";
  task.workspace_id = "ws-listed";
  task.workspace_path = project.string();
  task.workspace_name = "project";
  task.user_prompt = "hello";
  task.time_hour = 3;
  task.cron_expression = build_cron_expression(task);
  task.created_at = 1;
  test_support::write_file(data_dir / "scheduler" / "scheduled_tasks.json", tasks_text({task}));

  // 10,000 runs on file, every thousandth of them the task's.
  std::vector<TaskInstance> runs;
  std::vector<std::string> listed_ids;
  for (int i = 0; i < 10000; ++i) {
    TaskInstance run;
    run.id = "run-" + std::to_string(i);
    // Picks i = 7, 1007, ... 9007, ten runs in all; the others are spread over fifty other task
    // ids, so the listing has to filter.
    run.task_id = i % 1000 == 7 ? task.id : "task-other-" + std::to_string(i % 50);
    run.instance_name = "2025-01-01 - Run " + std::to_string(i);
    run.config_snapshot.name = "Run";
    run.status = InstanceStatus::Success;
    // Start times rise with the position in the file, so file order and time order give the same
    // expected list.
    run.started_at = 1000 + i;
    run.completed_at = 2000 + i;
    if (run.task_id == task.id) listed_ids.push_back(run.id);
    runs.push_back(std::move(run));
  }
  test_support::write_file(data_dir / "scheduler" / "task_instances.json", instances_text(runs));

  Program program(dir);
  ASSERT_GT(program.port(), 0) << "the program did not name its address";
  // The count is part of the searched text, so only a read that took in the whole file ends the
  // wait.
  const std::string read_line = "Read the run file: 10000 runs";
  ASSERT_TRUE(wait_until([&] { return log_text(data_dir).find(read_line) != std::string::npos; },
                         std::chrono::seconds(60)))
      << "the runs were not read at start: " << log_text(data_dir).substr(0, 3000);

  auto first = program.invoke("scheduler_list_instances", {{"taskId", task.id}});
  ASSERT_EQ(first["ok"], true) << first.dump();
  std::vector<std::string> ids;
  for (const auto& r : first["value"]) ids.push_back(r["id"].get<std::string>());
  EXPECT_EQ(ids, listed_ids);
  // Searches without the number of runs, so a second read would be counted whatever it found.
  EXPECT_EQ(count_of(log_text(data_dir), "Read the run file: "), 1u)
      << "the first listing read the run file again";

  // A run started now (the stand-in agent answers the session) is listed after the ones on file.
  auto triggered = program.invoke("scheduler_manual_trigger", {{"taskId", task.id}});
  ASSERT_EQ(triggered["ok"], true) << triggered.dump();
  json after;
  ASSERT_TRUE(wait_until(
      [&] {
        // Kept outside the lambda so that the checks below and the failure message see the last
        // answer.
        after = program.invoke("scheduler_list_instances", {{"taskId", task.id}});
        return after["ok"] == true && after["value"].size() == listed_ids.size() + 1;
      },
      std::chrono::seconds(120)))
      << after.dump().substr(0, 2000);
  const auto& added = after["value"].back();
  // The eleventh entry must be a new id, not one of the ten on file repeated.
  EXPECT_EQ(std::find(listed_ids.begin(), listed_ids.end(), added["id"].get<std::string>()), listed_ids.end());
  EXPECT_EQ(added["triggerType"], "manual") << added.dump();
  EXPECT_EQ(after["value"][0]["id"], listed_ids.front());
}

}  // namespace

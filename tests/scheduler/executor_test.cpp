// The executor's pieces that need no agent: the run's name and the answer of a run whose prompt
// could not be sent.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "scheduler/executor.h"

namespace {

using namespace sorvanti::scheduler;

TEST(RunName, LocalDateThenTheTaskName) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  // 2025-01-31 20:00 UTC is already 1 February in Tokyo.
  const std::int64_t millis = 1738353600000;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(run_name(millis, "Daily report"), "2025-01-31 - Daily report");
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  EXPECT_EQ(run_name(millis, "Daily report"), "2025-02-01 - Daily report");
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

// A run whose prompt could not be sent is a failed run, whether or not retries are left.
TEST(PromptFailure, IsReportedAsAFailureWithOrWithoutRetries) {
  ScheduledTask task;
  task.name = "Daily report";
  TaskInstance run;
  run.instance_name = "2025-01-31 - Daily report";
  struct Case {
    bool retry_enabled;
    int retry_count;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {true, 3, "Failed to send prompt: not connected (will retry at the next scheduled time)"},
      {false, 3, "Task instance failed after 3 retries: not connected"},
      {true, 0, "Task instance failed after 0 retries: not connected"},
  };
  for (const auto& c : cases) {
    task.retry_enabled = c.retry_enabled;
    task.retry_count = c.retry_count;
    auto r = prompt_failure_result(task, run, "not connected");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }
}

}  // namespace

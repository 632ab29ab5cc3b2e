// The scheduler's records in their JSON form: key order, absent optionals, strict reading.
#include <gtest/gtest.h>

#include "scheduler/records.h"
#include "sorvanti/uuid.h"

namespace {

using namespace sorvanti::scheduler;
using sv::jsonkit::from_text;
using sv::jsonkit::from_value;

// Every required key of a task, in the order the writer is expected to produce, with optionals
// such as lastRunAt left out. The opening brace must stay the first character, because Refusals
// inserts text at offset 1.
const char* kTask = R"({
  "id": "0b7c2f3e-4d1a-4c2b-9f00-6a1e2d3c4b5a", "name": "Daily report", "workspaceId": "ws-1",
  "workspacePath": "/home/user/project", "workspaceName": "project", "userPrompt": "Summarise",
  "frequency": "weekly", "timeHour": 9, "timeMinute": 0, "weekdays": [1, 5],
  "cronExpression": "0 0 9 * * 1,5", "status": "active", "executionStatus": "scheduled",
  "createdAt": 1738300000000, "runCount": 0, "failCount": 0, "retryEnabled": true,
  "retryCount": 3, "currentRetryCount": 0, "read": true})";

TEST(SchedulerRecords, TaskKeepsItsKeyOrderAndLeavesAbsentOptionalsOut) {
  auto task = from_text<ScheduledTask>(kTask);
  ASSERT_TRUE(task) << task.error();
  EXPECT_FALSE(task->day_of_month);
  EXPECT_FALSE(task->last_run_at);
  std::vector<std::string> keys;
  // Held in a named variable because items() only refers to the object; a temporary could be gone
  // before the loop reads it.
  const auto written = to_json(*task);
  for (auto& [k, v] : written.items()) keys.push_back(k);
  // Compared as a sequence, so the same keys in another order, such as alphabetical, fail.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "workspaceId", "workspacePath", "workspaceName",
                                            "userPrompt", "frequency", "timeHour", "timeMinute", "weekdays",
                                            "cronExpression", "status", "executionStatus", "createdAt",
                                            "runCount", "failCount", "retryEnabled", "retryCount",
                                            "currentRetryCount", "read"}));
  // Null reads as absent and is not written back.
  auto j = nlohmann::json::parse(kTask);
  j["lastRunAt"] = nullptr;
  j["extra"] = "dropped";
  auto again = from_value<ScheduledTask>(j);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *task);
  EXPECT_FALSE(to_json(*again).contains("lastRunAt"));
  EXPECT_FALSE(to_json(*again).contains("extra"));
}

TEST(SchedulerRecords, RunRoundTrips) {
  // status and retry_number are left unset, so the expected text also pins their defaults,
  // "running" and 0.
  TaskInstance run;
  run.id = sv::uuid_v4();
  run.task_id = "t";
  run.instance_name = "2025-01-31 - Daily report";
  // Filled by position with strings alone: swapped members would still compile, and only the text
  // comparison below would show it.
  run.config_snapshot = {"Daily report", "ws", "/p", "p", "hi", "0 0 9 * * *"};
  run.session_id = "sess-1";
  run.started_at = 5;
  run.trigger_type = TriggerType::Cron;
  auto j = to_json(run);
  EXPECT_EQ(j.dump(), R"({"id":")" + run.id +
                          R"(","taskId":"t","instanceName":"2025-01-31 - Daily report","configSnapshot":{"name":"Daily report","workspaceId":"ws","workspacePath":"/p","workspaceName":"p","userPrompt":"hi","cronExpression":"0 0 9 * * *"},"status":"running","sessionId":"sess-1","startedAt":5,"retryNumber":0,"triggerType":"cron"})");
  auto back = from_text<TaskInstance>(j.dump());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, run);
}

TEST(SchedulerRecords, Refusals) {
  struct Case {
    std::string change;  // a JSON object merged into the task
    std::string erase;   // a key removed
    std::string expected_prefix;
  };
  // The numeric cases guard against silent narrowing: 9.5 cut to an integer would be 9, and
  // 4294967296 (2^32) cut to 32 bits would be 0, both plausible hours.
  const std::vector<Case> cases = {
      {"{}", "createdAt", "missing field `createdAt`"},
      {R"({"status": "Active"})", "", "unknown variant `Active`, expected one of `active`, `paused`, `failed`"},
      {R"({"timeHour": 9.5})", "", "invalid type: floating point `9.5`, expected i32"},
      {R"({"timeHour": "9"})", "", "invalid type: string \"9\", expected i32"},
      {R"({"timeHour": 4294967296})", "", "invalid value: integer `4294967296`, expected i32"},
  };
  for (const auto& c : cases) {
    auto j = nlohmann::json::parse(kTask);
    // A merge patch replaces just the keys it names, so "{}" leaves the task whole for the erase
    // case.
    j.merge_patch(nlohmann::json::parse(c.change));
    if (!c.erase.empty()) j.erase(c.erase);
    auto r = from_value<ScheduledTask>(j);
    ASSERT_FALSE(r) << c.change << c.erase;
    // rfind from position 0 can match only at the start, so text may follow the prefix.
    EXPECT_EQ(r.error().rfind(c.expected_prefix, 0), 0u) << r.error();
  }
  // Puts a second "read" right after the brace. This has to go in as text, since a parsed JSON
  // object holds one value per key.
  auto dup = from_text<ScheduledTask>(std::string(kTask).replace(1, 0, R"("read": false,)"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().rfind("duplicate field `read`", 0), 0u) << dup.error();
}

TEST(SchedulerRecords, UpdateInputLeavesNullAndIgnoresTheCounters) {
  auto u = from_value<UpdateTaskInput>(nlohmann::json{{"weekdays", nullptr}, {"runCount", 5}, {"name", "x"}});
  ASSERT_TRUE(u) << u.error();
  EXPECT_FALSE(u->weekdays);
  EXPECT_EQ(u->name, "x");
  // A name alone is too little to create a task, though it was enough for the update above.
  auto bad = from_value<CreateTaskInput>(nlohmann::json{{"name", "n"}});
  ASSERT_FALSE(bad);
}

TEST(SchedulerRecords, UuidsAreVersionFourLowerCase) {
  auto id = sv::uuid_v4();
  ASSERT_EQ(id.size(), 36u);
  // In the 8-4-4-4-12 layout, index 14 opens the third group (8+1+4+1) and holds the version;
  // index 19 opens the fourth, whose top bits 10 allow only 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_NE(sv::uuid_v4(), id);
}

}  // namespace

// One run of a scheduled task: obtain a healthy agent instance for the task's workspace (three
// attempts, a pause between them), open a new session there titled "Scheduled: {name}", record
// the run in the run file, announce it with "scheduler:instance-created" {instanceId, taskId},
// and send the task's prompt. It returns once the prompt is sent; the run stays "running" until
// the session's turn ends or the user stops it.
//
// Error texts:
//   "Failed to start Velka instance for workspace {} after 3 attempts: {}"
//   "Failed to create session: {}"
//   "Failed to create task instance: {}"
//   "Task instance failed after {} retries: {}"
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "scheduler/records.h"
#include "sorvanti/framework/app.h"
#include "sorvanti/result.h"

namespace sorvanti::scheduler {

boost::asio::awaitable<sv::Status> execute_scheduled_task(std::shared_ptr<fw::AppHandle> app,
                                                         ScheduledTask task, TriggerType trigger);

// The answer of a run whose prompt could not be sent: a failure in every case. With retries
// left the task runs again at its next scheduled time: "Failed to send prompt: {} (will retry
// at the next scheduled time)"; without: "Task instance failed after {retryCount} retries: {}".
sv::Status prompt_failure_result(const ScheduledTask& task, const TaskInstance& run,
                                 const std::string& error);

// The local date of `millis` as YYYY-MM-DD, then " - ", then the name.
std::string run_name(std::int64_t millis, const std::string& task_name);

}  // namespace sorvanti::scheduler

// The scheduler engine and its start task.
#pragma once

#include <memory>

namespace fw {
class AppHandle;
}

namespace sorvanti::scheduler {

// Runs the scheduled prompt tasks; registered as managed state once it is running.
class SchedulerEngine {
 public:
  SchedulerEngine() = default;
};

// Starts, as a task on the application's runtime, the bring-up of the scheduler engine, which
// registers SchedulerEngine as managed state when it is ready. Nobody waits for the task; its
// failures are only logged.
void start_scheduler_engine(std::shared_ptr<fw::AppHandle> app);

}  // namespace sorvanti::scheduler

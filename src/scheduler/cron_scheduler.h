// The cron engine: holds jobs (an expression, a time zone and an action) and starts each job's
// action at every moment its expression matches in its zone. One task with one timer serves
// every job: it sleeps until the earliest due moment of all jobs (a new job that is due sooner
// wakes it); nothing blocks a thread.
//
//   CronScheduler cron(executor, clock);
//   cron.start();
//   auto id = cron.add(*CronExpression::parse("0 0 9 * * 1,5"), zone, [] { /* start a task */ });
//   cron.remove(*id);
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sorvanti/result.h"

// Only the scheduler's own sources include date/tz.h (its definitions change its classes).
namespace date {
class time_zone;
}

namespace sorvanti::scheduler {

class CronExpression;

// The clock the jobs read; tests move it on to reach a firing sooner.
using CronClock = std::function<std::chrono::system_clock::time_point()>;

class CronScheduler {
 public:
  // Started at each firing on the runtime; must not block (it starts a task and returns).
  using Action = std::function<void()>;

  CronScheduler(boost::asio::any_io_executor executor, CronClock clock);
  // Stops every job.
  ~CronScheduler();
  CronScheduler(const CronScheduler&) = delete;
  CronScheduler& operator=(const CronScheduler&) = delete;

  // Jobs added before the start wait for it.
  sv::Status start();
  // Answers the new job's id.
  sv::Result<std::string> add(const CronExpression& expression, const date::time_zone* zone,
                              Action action);
  // After this the job never fires again. Fails for an unknown id.
  sv::Status remove(const std::string& job_id);
  std::size_t job_count() const;

  struct Job;     // one job's schedule and action
  struct Shared;  // the jobs and the timer task's wake-up, shared with that task

 private:
  void wake();

  boost::asio::any_io_executor strand_;  // the timer task's, and every touch of its timer
  std::shared_ptr<Shared> shared_;
};

}  // namespace sorvanti::scheduler

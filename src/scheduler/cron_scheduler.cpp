#include "scheduler/cron_scheduler.h"

#include "scheduler/cron.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <atomic>

#include "sorvanti/uuid.h"

namespace sorvanti::scheduler {

namespace asio = boost::asio;
using namespace std::chrono;

// A job holds no I/O object: its timer lives in its task, which ends with the runtime, whereas
// the job itself may outlive the runtime at exit.
struct CronScheduler::Job {
  Job(const CronExpression& e, const date::time_zone* z, Action a, CronClock c)
      : expression(e), zone(z), action(std::move(a)), clock(std::move(c)) {}
  CronExpression expression;
  const date::time_zone* zone;
  Action action;
  CronClock clock;
  std::atomic<bool> removed{false};
};

namespace {

// The longest single sleep: the clock is read again after it, so a changed system clock or a
// machine waking from sleep is noticed within this time, and a removed job's task ends.
constexpr auto kLongestSleep = seconds(10);
// A firing missed by more than this (the machine slept through it) is skipped, not caught up.
constexpr auto kCatchUpLimit = seconds(60);

sys_seconds now_seconds(const CronClock& clock) { return floor<seconds>(clock()); }

// The job's task. Its clock is the job's own: no std::function is handed into a coroutine.
asio::awaitable<void> run_job(std::shared_ptr<CronScheduler::Job> job) {
  const CronClock& clock = job->clock;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = job->expression.next_after(job->zone, now_seconds(clock));
  while (!job->removed) {
    auto now = clock();
    if (next && *next <= now) {
      if (now - *next <= kCatchUpLimit && !job->removed) job->action();
      next = job->expression.next_after(job->zone, std::max(*next, now_seconds(clock) - kCatchUpLimit));
      continue;
    }
    auto sleep = next ? std::min<steady_clock::duration>(duration_cast<steady_clock::duration>(*next - now),
                                                         kLongestSleep)
                      : steady_clock::duration(kLongestSleep);
    timer.expires_after(sleep);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}
}  // namespace

CronScheduler::CronScheduler(asio::any_io_executor executor, CronClock clock)
    : executor_(std::move(executor)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return system_clock::now(); };
}

CronScheduler::~CronScheduler() {
  std::lock_guard lock(mutex_);
  for (auto& [id, job] : jobs_) job->removed = true;
}

sv::Status CronScheduler::start() {
  std::lock_guard lock(mutex_);
  if (started_) return sv::err("the scheduler is already running");
  started_ = true;
  for (auto& [id, job] : jobs_) launch(job);
  return {};
}

void CronScheduler::launch(const std::shared_ptr<Job>& job) {
  asio::co_spawn(executor_, run_job(job), asio::detached);
}

sv::Result<std::string> CronScheduler::add(const CronExpression& expression,
                                           const date::time_zone* zone, Action action) {
  if (!zone) return sv::err("no time zone given");
  if (!action) return sv::err("no action given");
  auto job = std::make_shared<Job>(expression, zone, std::move(action), clock_);
  std::string id = sv::uuid_v4();
  std::lock_guard lock(mutex_);
  jobs_.emplace(id, job);
  if (started_) launch(job);
  return id;
}

sv::Status CronScheduler::remove(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return sv::err(fmt::format("no job with id {}", job_id));
  auto job = it->second;
  jobs_.erase(it);
  // It never fires again; its task ends at its next wake-up.
  job->removed = true;
  return {};
}

std::size_t CronScheduler::job_count() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

}  // namespace sorvanti::scheduler

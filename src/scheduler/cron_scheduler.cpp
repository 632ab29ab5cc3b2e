#include "scheduler/cron_scheduler.h"

#include "scheduler/cron.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "sorvanti/uuid.h"

namespace sorvanti::scheduler {

namespace asio = boost::asio;
using namespace std::chrono;

struct CronScheduler::Job {
  Job(const CronExpression& e, const date::time_zone* z, Action a) : expression(e), zone(z), action(std::move(a)) {}
  CronExpression expression;
  const date::time_zone* zone;
  Action action;
  // Under the scheduler's lock:
  bool scheduled = false;           // `next` has been worked out (at the start, or when added after it)
  std::optional<sys_seconds> next;  // none: it can never match again
  bool removed = false;
};

// The jobs hold no I/O object: the one timer lives in the task, which ends with the runtime,
// whereas the scheduler may outlive the runtime at exit.
struct CronScheduler::Shared {
  explicit Shared(CronClock c) : clock(std::move(c)) {}
  CronClock clock;
  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<Job>> jobs;
  bool started = false;
  bool stopped = false;
  asio::steady_timer* timer = nullptr;  // the task's, while it runs; touched on the strand only
};

namespace {

// The longest single sleep: the clock is read again after it, so a changed system clock or a
// machine waking from sleep is noticed within this time.
constexpr auto kLongestSleep = seconds(10);
// A firing missed by more than this (the machine slept through it) is skipped, not caught up.
constexpr auto kCatchUpLimit = seconds(60);

sys_seconds now_seconds(const CronClock& clock) { return floor<seconds>(clock()); }

// Under the lock: takes every job that is due (each once per due moment within the catch-up
// limit), moves their next moments on, and answers the earliest next moment of all jobs.
std::optional<system_clock::time_point> take_due(CronScheduler::Shared& s,
                                                 std::vector<std::shared_ptr<CronScheduler::Job>>& due) {
  const auto now = s.clock();
  std::optional<system_clock::time_point> earliest;
  for (auto& [id, job] : s.jobs) {
    if (!job->scheduled) {
      job->next = job->expression.next_after(job->zone, now_seconds(s.clock));
      job->scheduled = true;
    }
    while (job->next && *job->next <= now) {
      if (now - *job->next <= kCatchUpLimit) due.push_back(job);
      job->next = job->expression.next_after(job->zone, std::max(*job->next, now_seconds(s.clock) - kCatchUpLimit));
    }
    if (job->next && (!earliest || *job->next < *earliest)) earliest = *job->next;
  }
  return earliest;
}

// The timer task. Its clock is the shared state's: no std::function is handed into a coroutine.
asio::awaitable<void> run_timer(std::shared_ptr<CronScheduler::Shared> shared) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  struct Registered {
    CronScheduler::Shared& s;
    ~Registered() { s.timer = nullptr; }
  } registered{*shared};
  shared->timer = &timer;
  std::vector<std::shared_ptr<CronScheduler::Job>> due;
  for (;;) {
    std::optional<system_clock::time_point> earliest;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->stopped) co_return;
      earliest = take_due(*shared, due);
    }
    for (auto& job : due) {
      // A job removed meanwhile does not fire.
      bool removed;
      {
        std::lock_guard lock(shared->mutex);
        removed = job->removed || shared->stopped;
      }
      if (!removed) job->action();
    }
    due.clear();
    auto sleep = steady_clock::duration(kLongestSleep);
    if (earliest) {
      sleep = std::min<steady_clock::duration>(duration_cast<steady_clock::duration>(*earliest - shared->clock()),
                                               kLongestSleep);
    }
    if (sleep <= steady_clock::duration::zero()) continue;
    timer.expires_after(sleep);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}
}  // namespace

CronScheduler::CronScheduler(asio::any_io_executor executor, CronClock clock)
    : strand_(asio::make_strand(std::move(executor))) {
  if (!clock) clock = [] { return system_clock::now(); };
  shared_ = std::make_shared<Shared>(std::move(clock));
}

// The timer task ends at its next wake-up, or with the runtime (which may be gone already, so
// nothing is posted to it here).
CronScheduler::~CronScheduler() {
  std::lock_guard lock(shared_->mutex);
  shared_->stopped = true;
  for (auto& [id, job] : shared_->jobs) job->removed = true;
  shared_->jobs.clear();
}

void CronScheduler::wake() {
  asio::post(strand_, [shared = shared_] {
    if (shared->timer) shared->timer->cancel();
  });
}

sv::Status CronScheduler::start() {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->started) return sv::err("the scheduler is already running");
    shared_->started = true;
  }
  asio::co_spawn(strand_, run_timer(shared_), asio::detached);
  return {};
}

sv::Result<std::string> CronScheduler::add(const CronExpression& expression,
                                           const date::time_zone* zone, Action action) {
  if (!zone) return sv::err("no time zone given");
  if (!action) return sv::err("no action given");
  auto job = std::make_shared<Job>(expression, zone, std::move(action));
  std::string id = sv::uuid_v4();
  bool started;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->jobs.emplace(id, job);
    started = shared_->started;
  }
  // The timer task works out the new job's next moment and sleeps again to the earliest.
  if (started) wake();
  return id;
}

sv::Status CronScheduler::remove(const std::string& job_id) {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->jobs.find(job_id);
  if (it == shared_->jobs.end()) return sv::err(fmt::format("no job with id {}", job_id));
  // It never fires again; the timer's next wake-up may come early, which costs nothing.
  it->second->removed = true;
  shared_->jobs.erase(it);
  return {};
}

std::size_t CronScheduler::job_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->jobs.size();
}

}  // namespace sorvanti::scheduler

// The cron engine's one timer: every job fires from it, a job due sooner than the others wakes
// it, and a removed job never fires again while the others go on.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "scheduler/cron.h"
#include "scheduler/cron_scheduler.h"
#include "test_support.h"

using namespace sorvanti::scheduler;
using test_support::wait_until;

namespace {

class CronTimer : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    cron_.reset();
    work_.reset();
    ioc_.stop();
    thread_.join();
  }
  const date::time_zone* utc() const { return date::locate_zone("UTC"); }

  // What the jobs count; outlives the jobs (the runtime ends in TearDown).
  std::atomic<int> yearly_{0}, every_second_{0};
  std::vector<std::atomic<int>> fired_ = std::vector<std::atomic<int>>(200);
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::thread thread_;
  std::unique_ptr<CronScheduler> cron_ = std::make_unique<CronScheduler>(ioc_.get_executor(), nullptr);
};

TEST_F(CronTimer, AJobDueSoonerThanAllOthersWakesTheTimer) {
  auto& yearly = yearly_;
  auto& every_second = every_second_;
  ASSERT_TRUE(cron_->add(*CronExpression::parse("0 0 0 1 1 *"), utc(), [&] { ++yearly; }));
  ASSERT_TRUE(cron_->start());
  // The timer now sleeps towards the far moment (in steps of at most ten seconds).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(cron_->add(*CronExpression::parse("* * * * * *"), utc(), [&] { ++every_second; }));
  EXPECT_TRUE(wait_until([&] { return every_second >= 2; }, std::chrono::seconds(6)));
  EXPECT_EQ(yearly, 0);
}

TEST_F(CronTimer, ManyJobsFireFromOneTimerAndARemovedJobNeverAgain) {
  // Fifty jobs due every second: enough to share one timer, few enough that working out their
  // next moments (milliseconds each in the sanitizer build) leaves a loaded machine some time.
  // The deadlines are wide: a two-core machine with a build beside the sanitizer build has gone
  // seconds between two of the timer's turns.
  constexpr auto kDeadline = std::chrono::seconds(60);
  constexpr int kJobs = 50;
  auto& fired = fired_;
  std::vector<std::string> ids;
  for (int i = 0; i < kJobs; ++i) {
    auto id = cron_->add(*CronExpression::parse("* * * * * *"), utc(), [&fired, i] { ++fired[i]; });
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  ASSERT_TRUE(cron_->start());
  auto all_fired = [&](int times, int from) {
    for (int i = from; i < kJobs; ++i)
      if (fired[i] < times) return false;
    return true;
  };
  ASSERT_TRUE(wait_until([&] { return all_fired(1, 0); }, kDeadline));
  for (int i = 0; i < kJobs / 2; ++i) ASSERT_TRUE(cron_->remove(ids[i]));
  EXPECT_FALSE(cron_->remove(ids[0]));
  // A firing already under way when the job was removed ends within the next tick.
  ASSERT_TRUE(wait_until([&, next = fired[kJobs - 1] + 1] { return all_fired(next, kJobs / 2); }, kDeadline));
  std::vector<int> at_removal;
  for (int i = 0; i < kJobs / 2; ++i) at_removal.push_back(fired[i]);
  const int later = fired[kJobs - 1] + 2;
  ASSERT_TRUE(wait_until([&] { return all_fired(later, kJobs / 2); }, kDeadline));
  for (int i = 0; i < kJobs / 2; ++i) EXPECT_EQ(fired[i], at_removal[i]) << "job " << i;
  EXPECT_EQ(cron_->job_count(), static_cast<std::size_t>(kJobs / 2));
}

}  // namespace

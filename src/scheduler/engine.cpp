/*
 * Creates the scheduler engine in a detached task and registers it with the application; an
 * exception on the way is caught and logged there.
 */
#include "scheduler/engine.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <exception>

#include "sorvanti/framework/app.h"
#include "sorvanti/log.h"

namespace sorvanti::scheduler {

namespace {
constexpr std::string_view kLogTarget = "sorvanti::scheduler::engine";

boost::asio::awaitable<void> bring_up(std::shared_ptr<fw::AppHandle> app) {
  try {
    auto engine = std::make_shared<SchedulerEngine>();
    SV_INFO("SchedulerEngine created successfully");
    app->manage<SchedulerEngine>(engine);
    SV_INFO("Scheduler engine initialized and started");
  } catch (const std::exception& e) {
    SV_ERROR("Failed to create scheduler engine: {}", e.what());
  }
  co_return;
}
}  // namespace

void start_scheduler_engine(std::shared_ptr<fw::AppHandle> app) {
  if (!app) return;
  // Read before the co_spawn call, because app is moved away in that call's arguments and their
  // order of evaluation is not fixed.
  auto executor = app->executor();
  boost::asio::co_spawn(executor, bring_up(std::move(app)), boost::asio::detached);
}

}  // namespace sorvanti::scheduler

// Blocking file work of the scheduler runs on the application's blocking pool; the calling task
// only waits for it, so no runtime thread is held by a file.
//
//   auto tasks = co_await on_blocking_pool<&load_tasks>(app);
//   auto task = co_await on_blocking_pool<&update_task>(app, id, updates);
//
// The work is a named function called with the application and copies of the arguments: no
// lambda or std::function travels into a coroutine (g++ 12 destroys those twice).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>

#include "sorvanti/blocking.h"
#include "sorvanti/framework/app.h"

namespace sorvanti::scheduler {

namespace detail {

template <auto Fn, class... Args>
using blocking_result_t =
    decltype(Fn(std::declval<fw::AppHandle&>(), std::declval<const Args&>()...));

}  // namespace detail

// Runs Fn(app, args...) on the blocking pool and answers its result (through sv::run_blocking;
// no coroutine itself, so the job is built outside every coroutine body).
template <auto Fn, class... Args>
boost::asio::awaitable<detail::blocking_result_t<Fn, Args...>> on_blocking_pool(
    std::shared_ptr<fw::AppHandle> app, Args... args) {
  auto exec = app->blocking_pool().get_executor();
  return sv::run_blocking(exec, [app = std::move(app), ... args = std::move(args)] { return Fn(*app, args...); });
}

}  // namespace sorvanti::scheduler

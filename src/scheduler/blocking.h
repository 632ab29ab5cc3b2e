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
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

#include "sorvanti/framework/app.h"

namespace sorvanti::scheduler {

namespace detail {

template <auto Fn, class... Args>
using blocking_result_t =
    decltype(Fn(std::declval<fw::AppHandle&>(), std::declval<const Args&>()...));

// Wrapped in an optional: a task's result must be default-constructible, a Result is not.
template <auto Fn, class... Args>
boost::asio::awaitable<std::optional<blocking_result_t<Fn, Args...>>> call_blocking(
    std::shared_ptr<fw::AppHandle> app, Args... args) {
  co_return Fn(*app, args...);
}

}  // namespace detail

// Runs Fn(app, args...) on the blocking pool and answers its result.
template <auto Fn, class... Args>
boost::asio::awaitable<detail::blocking_result_t<Fn, Args...>> on_blocking_pool(
    std::shared_ptr<fw::AppHandle> app, Args... args) {
  auto& pool = app->blocking_pool();
  auto done = co_await boost::asio::co_spawn(
      pool, detail::call_blocking<Fn, Args...>(app, std::move(args)...), boost::asio::use_awaitable);
  co_return std::move(*done);
}

}  // namespace sorvanti::scheduler

// The one way to run blocking work (SQLite, files, waited-for child processes) on a pool and
// await its result from a task:
//
//   Loaded loaded = co_await sv::run_blocking(app.blocking_pool().get_executor(), [dir] {
//     return load_everything(dir);
//   });
//
// The job runs on `exec`; the awaiting task resumes on its own executor. What the job throws is
// rethrown at the co_await. run_blocking is no coroutine: the job is moved behind a shared_ptr
// before any coroutine sees it (g++ 12 destroys a lambda or std::function passed by value into a
// coroutine twice), so a capturing lambda is a safe job.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace sv {

namespace detail {

// The pool's half: calls the job. A task's result must be default-constructible (a Result is
// not), hence the optional; a void job answers true.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<std::optional<std::conditional_t<std::is_void_v<R>, bool, R>>> call_job(
    std::shared_ptr<F> job) {
  if constexpr (std::is_void_v<R>) {
    (*job)();
    co_return true;
  } else {
    co_return (*job)();
  }
}

// The caller's half: waits for the pool and unwraps the optional. A job cannot be stopped
// halfway, so a stop of the waiter (a stopped event stream or message handler) is not handed on
// to it: a job cancelled while it ran would throw on the pool's thread once it ended, which ends
// the program. The waiter goes on when the job is done.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> await_job(boost::asio::any_io_executor exec, std::shared_ptr<F> job) {
  auto done = co_await boost::asio::co_spawn(
      exec, call_job<F>(std::move(job)),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
  if constexpr (!std::is_void_v<R>) co_return std::move(*done);
}

}  // namespace detail

// Runs `job()` on `exec` and answers its result.
template <class F>
boost::asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> run_blocking(boost::asio::any_io_executor exec,
                                                                             F&& job) {
  return detail::await_job(std::move(exec), std::make_shared<std::decay_t<F>>(std::forward<F>(job)));
}

}  // namespace sv

// Races of two operations (`a || b`) on a pool of threads.
//
// An awaitable operator starts both operations on the awaiting task's executor, and whichever
// ends first cancels the other. On the runtime, whose executor runs handlers on many threads at
// once, that cancellation can run while the other operation is ending on another thread and
// frees the very handler the cancellation calls (a use after free in the socket's cancellation,
// seen under the address sanitizer). Such a race runs on a strand of its own, where the two
// operations' handlers and the cancellation take turns:
//
//   auto ex = co_await boost::asio::this_coro::executor;
//   bool up = co_await sv::on_own_strand(ex, sv::connects_within(endpoint, timeout));
//
// The task handed over creates its sockets and timers from `this_coro::executor`, the strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <utility>

namespace sv {

// Runs `task` on a new strand of `ex` and answers its result (no coroutine itself: the task is
// handed straight to co_spawn).
template <class T>
boost::asio::awaitable<T> on_own_strand(boost::asio::any_io_executor ex, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(task), boost::asio::use_awaitable);
}

// Whether a connection to `endpoint` is accepted within `timeout`; the probe's socket is closed
// either way. Run it with on_own_strand.
inline boost::asio::awaitable<bool> connects_within(boost::asio::ip::tcp::endpoint endpoint,
                                                    std::chrono::milliseconds timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::ip::tcp::socket probe(ex);
  boost::asio::steady_timer timer(ex, timeout);
  auto r = co_await (probe.async_connect(endpoint, boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                     timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  const bool connected = r.index() == 0 && !std::get<0>(std::get<0>(r));
  boost::system::error_code ignored;
  probe.close(ignored);
  co_return connected;
}

}  // namespace sv

// The wake-up of one waiting task (the message queue's reader, a frame subscriber, the receive
// task waiting for room): the waiter checks its own state, and waits only when there is nothing
// to do; whoever changes that state notifies afterwards.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace acp::internals {

// A notify given while nobody waits is kept (one, however many were given) for the next wait,
// so a notify between the waiter's check and its wait is never lost.
//
// Built on an Asio channel with room for one. A wait cancelled while it waits leaves that channel
// (Boost 1.81) with its room empty but refusing every try_send until somebody waits again: a
// notify given just before the next wait would be dropped, and the waiter would sleep on with
// work queued. wait() therefore puts the channel back in order after a cancelled wait; a
// notify lost meanwhile costs nothing, because the waiter checks its state before it waits again.
// Putting it in order ends any other wait on it (two message handlers of one client may wait
// for the reader for a moment after a reconnection): such a wait returns as if notified, and its
// waiter checks its state and waits again.
class Wakeup {
 public:
  Wakeup() : channel_(boost::asio::system_executor{}, 1) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void notify() { channel_.try_send(boost::system::error_code{}); }

  // Waits for a notify (one kept from before returns at once). Answers an error code only when
  // the wait was cancelled.
  boost::asio::awaitable<boost::system::error_code> wait() {
    boost::system::error_code ec;
    co_await channel_.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (!ec) co_return ec;
    boost::asio::cancellation_state cs = co_await boost::asio::this_coro::cancellation_state;
    if (cs.cancelled() == boost::asio::cancellation_type::none) {
      co_return boost::system::error_code{};  // another waiter's cancellation ended this wait
    }
    channel_.reset();
    co_return ec;
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace acp::internals

// The wake-up of one waiting task (the message queue's reader, a frame subscriber, the receive
// task waiting for room): the waiter checks its own state, and waits only when there is nothing
// to do; whoever changes that state notifies afterwards.
#pragma once

#include <boost/asio/awaitable.hpp>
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
    if (ec) channel_.reset();
    co_return ec;
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace acp::internals

#include "sorvanti/async_mutex.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace sv {

AsyncMutex::AsyncMutex() : slot_(boost::asio::system_executor{}, 1) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    m_ = o.m_;
    o.m_ = nullptr;
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (m_ != nullptr) {
    m_->release();
    m_ = nullptr;
  }
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  // A free lock is taken at once: the channel would post even an immediate completion, a trip
  // through the executor's queue (on a pool, the wake of another thread). While the lock is
  // held, its slot is full, so a waiter queued below is never overtaken here.
  if (slot_.try_send(boost::system::error_code{})) co_return Guard(this);
  boost::system::error_code ec;
  co_await slot_.async_send(boost::system::error_code{},
                            boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  // A wait that was stopped took nothing: the task learns it was stopped, as from any other
  // wait, instead of going on as a holder (and freeing the real holder's lock at its end).
  if (ec) throw boost::system::system_error(ec);
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (slot_.try_send(boost::system::error_code{})) return Guard(this);
  return std::nullopt;
}

void AsyncMutex::release() { slot_.try_receive([](boost::system::error_code) {}); }

}  // namespace sv

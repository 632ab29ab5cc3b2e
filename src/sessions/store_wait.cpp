// Waiting for the session store's load in a coroutine, without holding a thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <type_traits>
#include <utility>

#include "sessions/store.h"

namespace sorvanti::velka {
namespace asio = boost::asio;

namespace {

// Completes the awaiting operation on its own executor once the store has loaded.
struct WhenLoaded {
  VelkaStore* store;
  asio::any_io_executor executor;
  template <class Handler>
  void operator()(Handler&& handler) const {
    auto held = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    auto fallback = executor;
    store->when_loaded([held, fallback] {
      auto ex = asio::get_associated_executor(*held, fallback);
      asio::post(ex, [held] { std::move(*held)(); });
    });
  }
};

}  // namespace

asio::awaitable<sv::Status> ready_for_use(std::shared_ptr<VelkaStore> store) {
  if (!store) co_return sv::Status{};
  if (store->loading()) {
    auto executor = co_await asio::this_coro::executor;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(WhenLoaded{store.get(), executor},
                                                                         asio::use_awaitable);
  }
  co_return store->wait_loaded();
}

}  // namespace sorvanti::velka

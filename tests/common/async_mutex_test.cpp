// The coroutine lock: one holder at a time across a pool's threads, waiters served in the
// order they came, a free lock taken at once.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "sorvanti/async_mutex.h"

namespace {

namespace asio = boost::asio;

struct Shared {
  sv::AsyncMutex mutex;
  int counter = 0;             // changed only under the lock, across an await
  std::atomic<int> inside{0};  // holders at once
  std::atomic<int> most_inside{0};
  std::vector<std::string> order;
};

asio::awaitable<void> add_under_lock(std::shared_ptr<Shared> s, int times) {
  for (int i = 0; i < times; ++i) {
    auto guard = co_await s->mutex.lock();
    int now = s->inside.fetch_add(1) + 1;
    int seen = s->most_inside.load();
    while (now > seen && !s->most_inside.compare_exchange_weak(seen, now)) {
    }
    int read = s->counter;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // another thread may run meanwhile
    s->counter = read + 1;
    s->inside.fetch_sub(1);
  }
}

TEST(AsyncMutex, OneHolderAcrossAPool) {
  auto s = std::make_shared<Shared>();
  asio::thread_pool pool(4);
  for (int c = 0; c < 40; ++c) asio::co_spawn(pool, add_under_lock(s, 25), asio::detached);
  pool.join();
  EXPECT_EQ(s->counter, 1000);
  EXPECT_EQ(s->most_inside.load(), 1);
}

asio::awaitable<void> take_and_note(std::shared_ptr<Shared> s, std::string name) {
  auto guard = co_await s->mutex.lock();
  s->order.push_back(name);
}

asio::awaitable<void> hold_then_release(std::shared_ptr<Shared> s, asio::io_context* io) {
  auto guard = co_await s->mutex.lock();
  EXPECT_TRUE(guard.owns_lock());
  // Two waiters queue behind the holder.
  asio::co_spawn(*io, take_and_note(s, "first waiter"), asio::detached);
  asio::co_spawn(*io, take_and_note(s, "second waiter"), asio::detached);
  for (int i = 0; i < 3; ++i) co_await asio::post(*io, asio::use_awaitable);
  EXPECT_TRUE(s->order.empty());
  EXPECT_FALSE(s->mutex.try_lock().has_value());
  guard.unlock();
  // A newcomer right after the release does not overtake them.
  co_await take_and_note(s, "newcomer");
}

TEST(AsyncMutex, WaitersInOrderAndNoOvertaking) {
  auto s = std::make_shared<Shared>();
  asio::io_context io;
  asio::co_spawn(io, hold_then_release(s, &io), asio::detached);
  io.run();
  EXPECT_EQ(s->order, (std::vector<std::string>{"first waiter", "second waiter", "newcomer"}));
  auto free_again = s->mutex.try_lock();
  EXPECT_TRUE(free_again.has_value());
}

// A task stopped while it waits for the lock takes nothing: it ends with the stop, and the
// holder keeps the lock until it lets go.
TEST(AsyncMutex, AWaitThatIsStoppedTakesNothing) {
  auto s = std::make_shared<Shared>();
  asio::io_context io;
  auto held = s->mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  asio::cancellation_signal stop;
  bool went_on = false;
  bool ended = false;
  std::exception_ptr error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await s->mutex.lock();
        went_on = true;
      },
      asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) {
        ended = true;
        error = e;
      }));
  io.poll();  // the task now waits for the lock
  ASSERT_FALSE(ended);
  stop.emit(asio::cancellation_type::terminal);
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !ended && std::chrono::steady_clock::now() < until;) {
    io.run_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ended) << "the stopped wait never ended";
  EXPECT_FALSE(went_on) << "the stopped task went on as if it held the lock";
  EXPECT_TRUE(error != nullptr);
  EXPECT_FALSE(s->mutex.try_lock().has_value()) << "the holder no longer holds the lock";
  held->unlock();
  EXPECT_TRUE(s->mutex.try_lock().has_value());
}

}  // namespace

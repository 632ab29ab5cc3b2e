// A race of two operations run on a strand of its own, from tasks on a pool of threads: both
// ends of the race come at the same moment, over and over, and every race ends once, with no
// fault (the address sanitizer's build sees a cancellation that reaches a handler already freed).
// The probe: a listening port connects, a closed one does not.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "sorvanti/own_strand.h"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Two timers due at the same moment: whichever ends first cancels the other as it ends.
asio::awaitable<int> timers_together() {
  auto ex = co_await asio::this_coro::executor;
  const auto due = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
  asio::steady_timer a(ex, due);
  asio::steady_timer b(ex, due);
  auto r = co_await (a.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                     b.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return static_cast<int>(r.index());
}

asio::awaitable<void> race_often(std::shared_ptr<std::atomic<int>> ended, int times) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < times; ++i) {
    const int winner = co_await sv::on_own_strand(ex, timers_together());
    if (winner == 0 || winner == 1) ended->fetch_add(1);
  }
}

TEST(OwnStrand, RacesEndingTogetherOnManyThreadsEachEndOnce) {
  asio::io_context pool;
  auto work = asio::make_work_guard(pool);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { pool.run(); });
  constexpr int kTasks = 32;
  constexpr int kTimes = 200;
  auto ended = std::make_shared<std::atomic<int>>(0);
  std::vector<std::future<void>> done;
  for (int t = 0; t < kTasks; ++t) {
    done.push_back(asio::co_spawn(pool, race_often(ended, kTimes), asio::use_future));
  }
  for (auto& d : done) {
    ASSERT_EQ(d.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    d.get();
  }
  EXPECT_EQ(ended->load(), kTasks * kTimes);
  work.reset();
  pool.stop();
  for (auto& th : threads) th.join();
}

TEST(OwnStrand, AProbeConnectsToAListeningPortAndNotToAClosedOne) {
  asio::io_context io;
  asio::ip::tcp::acceptor listening(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const auto open_port = listening.local_endpoint();
  asio::ip::tcp::endpoint closed_port;
  {
    asio::ip::tcp::acceptor gone(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    closed_port = gone.local_endpoint();
  }
  auto open = asio::co_spawn(io, sv::on_own_strand(io.get_executor(), sv::connects_within(open_port, std::chrono::seconds(10))),
                             asio::use_future);
  auto closed = asio::co_spawn(
      io, sv::on_own_strand(io.get_executor(), sv::connects_within(closed_port, std::chrono::seconds(10))),
      asio::use_future);
  io.run();
  EXPECT_TRUE(open.get());
  EXPECT_FALSE(closed.get());
}

}  // namespace

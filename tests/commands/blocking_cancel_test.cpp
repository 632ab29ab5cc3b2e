// Blocking work awaited by a task that is stopped meanwhile: a stopped event stream cancels its
// coroutine while a store or calendar write it waits for runs on the blocking pool. The job runs
// to its end and the waiter goes on; nothing is thrown on the pool's thread (that would end the
// program).
#include "session_fixture.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "sorvanti/blocking.h"

namespace sessions_test {
namespace {

namespace asio = boost::asio;

struct Gate {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> ran{false};
};

std::function<void()> gated_job(std::shared_ptr<Gate> gate) {
  return [gate] {
    gate->started.set_value();
    gate->released.wait();
    gate->ran = true;
  };
}

// As the event stream does: a stop ends its waits, and what follows still runs.
asio::awaitable<void> wait_for_job(std::shared_ptr<fw::AppHandle> app, std::shared_ptr<std::function<void()>> job) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await sv::run_blocking(app->blocking_pool().get_executor(), *job);
}

void finish_on_pool(asio::thread_pool& pool) {
  std::promise<void> done;
  asio::post(pool, [&done] { done.set_value(); });
  done.get_future().wait();
}

TEST(BlockingJobs, AWaiterStoppedWhileItsJobRunsLeavesTheJobToFinish) {
  test_support::TempDir tmp;
  Program program(tmp.path());
  auto app = program.handle();
  auto gate = std::make_shared<Gate>();
  auto job = std::make_shared<std::function<void()>>(gated_job(gate));
  auto strand = asio::make_strand(app->executor());
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto finished = std::make_shared<std::promise<bool>>();
  asio::co_spawn(strand, wait_for_job(app, job),
                 asio::bind_cancellation_slot(signal->slot(), [signal, finished](std::exception_ptr e) {
                   finished->set_value(e == nullptr);
                 }));
  auto started = gate->started.get_future();
  ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // The stop, on the waiter's strand, while the job still runs.
  std::promise<void> emitted;
  asio::post(strand, [signal, &emitted] {
    signal->emit(asio::cancellation_type::terminal);
    emitted.set_value();
  });
  emitted.get_future().wait();
  // Whatever the stop handed to the blocking pool has run there before the job ends.
  finish_on_pool(app->blocking_pool());
  finish_on_pool(app->blocking_pool());
  gate->release.set_value();

  auto result = finished->get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_TRUE(gate->ran);
}

}  // namespace
}  // namespace sessions_test

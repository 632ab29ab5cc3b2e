/*
 * Waits for messages from a client's receiver under a time limit and builds the options that test
 * clients start from. Collecting a turn loops over the single-message wait; that wait blocks the
 * test's thread while the coroutine runs on the runtime's pool.
 */
#include "agent_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

extern char** environ;

namespace ptest {

using namespace asio::experimental::awaitable_operators;

std::optional<acp::Message> next_message(Runtime& rt, acp::MessageReceiver& rx,
                                           std::chrono::milliseconds limit) {
  return rt.run([&]() -> asio::awaitable<std::optional<acp::Message>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The operator cancels the losing side. as_tuple makes the timer end with an error code rather
    // than an exception, so its expiry counts as a result.
    auto r = co_await (rx.recv() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) co_return std::get<0>(std::move(r));
    co_return std::optional<acp::Message>{};
  });
}

std::vector<acp::Message> collect_turn(Runtime& rt, acp::MessageReceiver& rx,
                                         std::chrono::milliseconds limit) {
  std::vector<acp::Message> out;
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // Many messages cannot stretch the limit: after 3 s of a 10 s limit, the next wait gets 7 s.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    auto m = next_message(rt, rx, left);
    if (!m) break;
    bool end = std::holds_alternative<acp::TaskFinish>(*m) || std::holds_alternative<acp::Error>(*m);
    out.push_back(std::move(*m));
    if (end) break;
  }
  return out;
}

acp::VelkaOptions test_options(const std::string& url, const std::filesystem::path& cwd) {
  auto o = acp::default_options();
  o.url = url;
  o.cwd = cwd;
  o.timeout = std::chrono::seconds(10);
  o.connect_retry_delay = std::chrono::milliseconds(50);
  return o;
}

}  // namespace ptest

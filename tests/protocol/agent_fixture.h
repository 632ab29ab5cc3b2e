// Runs the fake agent (tests/fake-agent) and drives clients on a small thread pool.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "acp/client.h"
#include "fake_agent.h"
#include "test_support.h"

namespace ptest {

namespace asio = boost::asio;
using json = nlohmann::json;

using test_support::fake_agent_entry;
using test_support::source_dir;
using test_support::TempDir;
using test_support::wait_until;

using test_support::FakeAgent;

// Runs coroutines on a pool of two threads, like the application's runtime.
class Runtime {
 public:
  Runtime() : pool_(2) {}
  ~Runtime() { pool_.join(); }
  asio::thread_pool& pool() { return pool_; }

  template <class F>
  auto run(F&& f) {
    using T = typename decltype(f())::value_type;
    auto fut = asio::co_spawn(
        pool_, [&]() -> asio::awaitable<std::optional<T>> { co_return co_await f(); },
        asio::use_future);
    return std::move(*fut.get());
  }

 private:
  asio::thread_pool pool_;
};

// The next message within the time limit, or none.
std::optional<acp::Message> next_message(Runtime& rt, acp::MessageReceiver& rx,
                                           std::chrono::milliseconds limit = std::chrono::seconds(10));
// Messages until (and including) the first TaskFinish or Error, within the time limit.
std::vector<acp::Message> collect_turn(Runtime& rt, acp::MessageReceiver& rx,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10));

// Options for a test client of this agent: short waits, cwd in a folder of the test.
acp::VelkaOptions test_options(const std::string& url, const std::filesystem::path& cwd);


}  // namespace ptest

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
#include "test_support.h"

namespace ptest {

namespace asio = boost::asio;
using json = nlohmann::json;

using test_support::fake_agent_entry;
using test_support::source_dir;
using test_support::TempDir;
using test_support::wait_until;

// One fake agent process on a free port.
class FakeAgent {
 public:
  // scenario: FAKE_AGENT_SCENARIO; extra_env: further variables.
  explicit FakeAgent(std::string scenario = "", std::map<std::string, std::string> extra_env = {});
  ~FakeAgent();
  void kill();
  int port() const { return port_; }
  int pid() const { return pid_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/acp"; }
  const std::filesystem::path& record_path() const { return record_; }
  // Record lines, all or of one kind.
  std::vector<json> records(const std::string& kind = "") const;
  // Texts the agent received on a connection (1-based).
  std::vector<std::string> received(int conn = 1) const;
  // The received frames of a connection with that method, parsed.
  std::vector<json> requests(const std::string& method, int conn = 1) const;

 private:
  TempDir dir_;
  std::filesystem::path record_;
  int pid_ = -1;
  int port_ = 0;
};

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

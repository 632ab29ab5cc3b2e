// Helpers of the engine tests: a private folder, environment overrides, an application handle
// with folders of the test's choosing, and running a task to its end.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sorvanti/framework/app.h"
#include "test_support.h"

namespace engine_test {

using namespace test_support;

namespace fs = std::filesystem;
namespace asio = boost::asio;

// The JSON lines of a fake agent record file.
inline std::vector<nlohmann::json> record_lines(const fs::path& file) {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_file(file));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    try {
      out.push_back(nlohmann::json::parse(line));
    } catch (...) {
    }
  }
  return out;
}

inline std::vector<nlohmann::json> record_of_kind(const fs::path& file, const std::string& kind) {
  std::vector<nlohmann::json> out;
  for (auto& j : record_lines(file))
    if (j.value("kind", "") == kind) out.push_back(j);
  return out;
}

// Whether a process id still names a live (not yet reaped or zombie-free) process.
inline bool process_exists(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  // A zombie still answers kill(0): look at its state.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  std::getline(stat, all);
  auto close = all.rfind(')');
  return !(close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z');
}

// A port range of this test process's own, so that test programs running side by side do not
// race for the same free port (a launch releases its port just before the agent binds it).
inline std::uint16_t private_first_port() {
  return static_cast<std::uint16_t>(30000 + (::getpid() % 2000) * 10);
}

// An application handle whose folders are chosen by the test.
class TestApp : public fw::AppHandle {
 public:
  explicit TestApp(const fs::path& root) : runtime_(3), blocking_(2) {
    paths_.app_data = root / "data";
    paths_.app_cache = root / "cache";
    paths_.resources = root / "resources";
    fs::create_directories(paths_.resources);
  }
  ~TestApp() override {
    runtime_.stop();
    blocking_.stop();
    runtime_.join();
    blocking_.join();
  }
  const fw::Paths& paths() const override { return paths_; }
  void emit(std::string_view, const fw::json&) override {}
  std::uint64_t subscribe_events(fw::EventSink) override { return 0; }
  void unsubscribe_events(std::uint64_t) override {}
  const fw::Context& context() const override { return context_; }
  asio::any_io_executor executor() override { return runtime_.get_executor(); }
  asio::thread_pool& blocking_pool() override { return blocking_; }
  void post_to_command_thread(std::function<void()> fn) override {
    asio::post(blocking_, std::move(fn));
  }
  bool on_command_thread() const override { return false; }
  void exit(int) override {}

 private:
  fw::Paths paths_;
  fw::Context context_;
  asio::thread_pool runtime_;
  asio::thread_pool blocking_;
};

// Runs a task on the app's runtime and waits for its answer.
template <class T>
T run_task(fw::AppHandle& app, asio::awaitable<T> task,
           std::chrono::seconds limit = std::chrono::seconds(90)) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(
      app.executor(),
      [promise, t = std::move(task)]() mutable -> asio::awaitable<void> {
        promise->set_value(co_await std::move(t));
      },
      [promise](std::exception_ptr e) {
        if (e) promise->set_exception(e);
      });
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish in time";
    std::abort();
  }
  return future.get();
}

}  // namespace engine_test

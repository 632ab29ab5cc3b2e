// Helpers of the scheduler tests: a headless application with the program's dispatcher in a
// private data folder, its log captured, and calls the way the page makes them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.h"
#include "sorvanti/framework/app.h"
#include "sorvanti/log.h"
#include "test_support.h"

namespace scheduler_test {

namespace fs = std::filesystem;
using json = nlohmann::json;

using test_support::read_file;
using test_support::wait_until;
using test_support::write_file;

// Keeps every log line at debug level and above: "LEVEL target: message field=value".
class CaptureLog : public sv::log::Subscriber {
 public:
  bool enabled(sv::log::Level level, std::string_view) const override {
    return level >= sv::log::Level::Debug;
  }
  void write(const sv::log::Record& r) override {
    std::lock_guard l(mu_);
    std::string line = std::string(sv::log::level_name(r.level)) + " " + std::string(r.target) + ": " +
                       std::string(r.message);
    for (auto& f : *r.fields) line += " " + f.name + "=" + f.value;
    lines_.push_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  // Lines containing `part`, in order.
  std::vector<std::string> matching(const std::string& part) {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  bool has(const std::string& part) { return !matching(part).empty(); }
  void clear() {
    std::lock_guard l(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Answer {
  bool ok = false;
  json value;
};

// A headless application with the program's dispatcher, in a private data folder; its log is
// captured.
class SchedulerApp : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = root_dir_.path();
    fs::create_directories(root_ / "home");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    start_app();
  }

  void TearDown() override {
    stop_app();
    sv::log::reset_for_tests();
  }

  // Builds and runs the application; after stop_app, in the same folders, as a restarted program.
  void start_app() {
    sv::log::reset_for_tests();
    log_ = std::make_shared<CaptureLog>();
    sv::log::install(log_);
    fw::Builder b;
    b.invoke_handler(sorvanti::commands::invoke_handler);
    auto app = b.build(fw::Context{}, fw::RunMode::Headless);
    ASSERT_TRUE(app.ok()) << app.error();
    app_ = std::move(*app);
    run_ = std::async(std::launch::async, [this] { return app_->run(); });
    baseline_ = app_->handle().use_count();
  }

  // Ends the application as a closed window does.
  void stop_app() {
    // Runs still under way hold the application; let them end first.
    if (app_) wait_until([&] { return app_->handle().use_count() <= baseline_; }, std::chrono::seconds(60));
    if (app_) {
      app_->handle()->exit(0);
      run_.get();
      app_.reset();
    }
  }

  std::shared_ptr<fw::AppHandle> handle() { return app_->handle(); }

  Answer call(const std::string& command, json payload = json::object(),
              std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto p = std::make_shared<std::promise<Answer>>();
    auto f = p->get_future();
    app_->dispatch(fw::Invocation{command, std::move(payload),
                                  fw::Responder([p](bool ok, json v) { p->set_value({ok, std::move(v)}); })});
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "no answer to " << command;
      return {};
    }
    return f.get();
  }

  fs::path data_dir() const { return root_ / "data" / "com.sorvanti.desktop"; }
  fs::path scheduler_dir() const { return data_dir() / "scheduler"; }

  test_support::TempDir root_dir_;
  fs::path root_;
  std::shared_ptr<CaptureLog> log_;
  std::unique_ptr<fw::App> app_;
  std::future<int> run_;
  long baseline_ = 0;
};

}  // namespace scheduler_test

// A real application (framework, headless) with the program's dispatcher, in a private data
// folder, and helpers to call commands the way the page does.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "commands/dispatcher.h"
#include "sorvanti/framework/app.h"
#include "test_support.h"

namespace ipc_test {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Gives each test a running application of its own and a blocking way to call it. SetUp points the
// home and data folders into a temporary folder before building, then runs the loop on another
// thread. call() dispatches a command, waits for the responder and returns an Answer, which also
// records the thread that replied.
struct Answer {
  bool ok = false;
  json value;
  std::thread::id thread;
  std::string text;  // the answer as the page receives it, compact, keys in written order
};

class IpcApp : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = root_dir_.path();
    fs::create_directories(root_ / "home");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    fw::Builder b;
    b.invoke_handler(sorvanti::commands::invoke_handler);
    b.direct_commands(sorvanti::commands::is_task_command);
    fw::Context ctx;
    auto app = b.build(std::move(ctx), fw::RunMode::Headless);
    ASSERT_TRUE(app.ok()) << app.error();
    app_ = std::move(*app);
    run_ = std::async(std::launch::async, [this] { return app_->run(); });
  }

  void TearDown() override {
    if (app_) {
      // After a failed build app_ is null and there is nothing to stop. Otherwise the loop has to
      // end before app_ is released, because the other thread is still inside run().
      app_->handle()->exit(0);
      run_.get();
      app_.reset();
    }
  }

  Answer call(const std::string& command, sorvanti::commands::Payload payload = json::object()) {
    // Shared with the responder, since a reply may arrive after call() has given up at ten seconds
    // and returned.
    auto p = std::make_shared<std::promise<Answer>>();
    auto f = p->get_future();
    app_->dispatch(fw::Invocation{command, std::move(payload), fw::Responder([p](bool ok, fw::Answer v) {
                                    std::string text = fw::answer_json_text(v);
                                    // A handler may answer with a value or with finished JSON
                                    // text; parsing the latter lets tests compare both alike.
                                    json value = fw::is_json_text_answer(v) ? json::parse(text) : json(v);
                                    p->set_value({ok, std::move(value), std::this_thread::get_id(), std::move(text)});
                                  })});
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer to " << command;
      return {};
    }
    return f.get();
  }

  fs::path data_dir() const { return root_ / "data" / "com.sorvanti.desktop"; }
  fs::path logs_dir() const { return data_dir() / "logs"; }

  test_support::TempDir root_dir_;
  fs::path root_;
  std::unique_ptr<fw::App> app_;
  std::future<int> run_;
};

}  // namespace ipc_test

// The application, headless, with the program's dispatcher and the session state its start-up
// manages (database, session store, session manager, engine registry) in a private data folder;
// the fake agent on a free port; helpers that call commands and watch events the way the page
// does.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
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
#include "database/connection.h"
#include "fake_agent.h"
#include "sorvanti/log.h"
#include "sorvanti/logging.h"
#include "sorvanti/framework/app.h"
#include "test_support.h"
#include "engine/instance.h"
#include "sessions/manager.h"
#include "sessions/store.h"

namespace sessions_test {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A timed-out call yields this default: `ok` false, a null `value` and empty `text`. A refused
// command also has `ok` false, but its `value` holds the error.
struct Answer {
  bool ok = false;
  json value;
  std::string text;  // the answer as the page receives it (key order kept)
};

struct Event {
  std::string name;
  json payload;
};

using test_support::read_file;
using test_support::wait_until;
using test_support::write_file;

// What the program's start-up manages for sessions, in the same order.
inline sv::Status setup_sessions(fw::AppHandle& app, const sv::logging::LogOptions& log_options) {
  // Each step returns its error at once, so a failure leaves the later state unmanaged and
  // `try_state` finds nothing for it.
  auto data_dir = app.app_data_dir();
  if (!data_dir) return sv::err(data_dir.error());
  if (auto st = sv::logging::init_logging(*data_dir, log_options); !st) return st;
  if (auto db = sorvanti::db::open_database(*data_dir); !db) return sv::err(db.error());
  auto store = sorvanti::velka::load_store(app);
  if (!store) return sv::err(std::move(store).error());
  // Runs before the store is managed, so no command can see a request left pending by an earlier
  // run.
  sorvanti::velka::expire_stale_permissions(**store);
  app.manage<sorvanti::velka::VelkaStore>(std::move(store).value());
  app.manage<sorvanti::velka::VelkaManager>(
      std::make_shared<sorvanti::velka::VelkaManager>(sv::logging::global_log_level()));
  app.manage<sorvanti::velka::VelkaInstanceManager>(std::make_shared<sorvanti::velka::VelkaInstanceManager>());
  return {};
}

// One run of the application over `root`. State on disk outlives the object, so a second Program
// on the same root behaves as a restart.
class Program {
 public:
  explicit Program(fs::path root) : root_(std::move(root)) { start(); }
  ~Program() { stop(); }

  // The environment is set for the whole process and before the build, so that the folders the app
  // looks up lie under `root_`. A failed ASSERT only leaves this function; if the build failed,
  // `app_` stays null and stop() has nothing to do.
  void start() {
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    fs::create_directories(root_ / "home");
    sv::logging::LogOptions options;
    options.console = false;
    options.read_environment = false;
    options.filter = "info";
    fw::Builder b;
    b.setup([options](fw::AppHandle& app) { return setup_sessions(app, options); });
    b.invoke_handler(sorvanti::commands::invoke_handler);
    auto app = b.build(fw::Context{}, fw::RunMode::Headless);
    ASSERT_TRUE(app.ok()) << app.error();
    app_ = std::move(*app);
    handle_ = app_->handle();
    // Subscribed before run() starts, so events sent while the app comes up are recorded too. The
    // callback captures `this`, which is why stop() unsubscribes first.
    sink_ = handle_->subscribe_events([this](const std::string& name, const json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({name, payload});
    });
    // run() blocks until exit(), so it gets its own thread; the future lets stop() wait for its
    // end.
    run_ = std::async(std::launch::async, [this] { return app_->run(); });
    // The other thread may still be starting up, and manager() is dereferenced just below, so wait
    // until it is there.
    ASSERT_TRUE(wait_until([&] { return handle_->try_state<sorvanti::velka::VelkaManager>() != nullptr; }));
    manager()->set_client_tuning([](acp::VelkaOptions& o) {
      o.timeout = std::chrono::milliseconds(10'000);
      o.connect_attempts = 2;
      o.connect_retry_delay = std::chrono::milliseconds(100);
      o.probe_timeout = std::chrono::milliseconds(500);
    });
  }

  // Ends the program as a closed window does.
  void stop() {
    // Makes a second stop() harmless, and covers a start() whose build failed.
    if (!app_) return;
    handle_->unsubscribe_events(sink_);
    handle_->exit(0);
    // The loop must have returned before the store is closed and `app_` is destroyed, since that
    // thread still uses `app_`.
    run_.get();
    if (auto store = handle_->try_state<sorvanti::velka::VelkaStore>()) store->close();
    handle_.reset();
    app_.reset();
    sv::logging::shutdown_logging();
  }

  Answer call(const std::string& command, json args = json::object(),
              std::chrono::seconds limit = std::chrono::seconds(30)) {
    // Shared with the responder, because an answer may come after the time limit, when this call
    // has already returned; it then goes to a promise nobody reads.
    auto p = std::make_shared<std::promise<Answer>>();
    auto f = p->get_future();
    app_->dispatch(fw::Invocation{command, std::move(args), fw::Responder([p](bool ok, fw::Answer v) {
                                    std::string text = fw::answer_json_text(v);
                                    p->set_value({ok, json::parse(text), text});
                                  })});
    // A missing answer fails the test without ending it, so the caller goes on with an empty
    // Answer.
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "no answer to " << command;
      return {};
    }
    return f.get();
  }

  // Returns a copy taken under the lock, so callers can walk it while new events arrive. An empty
  // name selects every event.
  std::vector<Event> events(const std::string& name = "") {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (name.empty() || e.name == name) out.push_back(e);
    return out;
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Waits for an event that `pred` accepts.
  std::optional<Event> wait_event(const std::string& name, const std::function<bool(const json&)>& pred,
                                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // Each poll scans from the oldest recorded event, so one that came before the call also
    // matches. `pred` runs without the lock held, and may see the same event many times. Empty
    // when the limit passes.
    std::optional<Event> found;
    wait_until(
        [&] {
          for (const auto& e : events(name))
            if (pred(e.payload)) {
              found = e;
              return true;
            }
          return false;
        },
        limit);
    return found;
  }
  // Waits for the session's "idle" status event (the end of a turn); `count`: how many.
  bool wait_idle(const std::string& session_id, std::size_t count = 1) {
    // Counts over everything recorded since the start or the last clear_events(), not since this
    // call. After one finished turn, a plain wait for the next returns at once with n = 1; pass
    // `count` 2 or clear the events before that prompt.
    return wait_until([&] {
      std::size_t n = 0;
      for (const auto& e : events("session:status"))
        if (e.payload.value("sessionId", "") == session_id && e.payload.value("/status/type"_json_pointer, "") == "idle") ++n;
      return n >= count;
    });
  }

  std::shared_ptr<sorvanti::velka::VelkaManager> manager() {
    return handle_->try_state<sorvanti::velka::VelkaManager>();
  }
  std::shared_ptr<sorvanti::velka::VelkaStore> store() {
    return handle_->try_state<sorvanti::velka::VelkaStore>();
  }
  fs::path data_dir() const { return root_ / "data" / "com.sorvanti.desktop"; }
  fs::path store_file() const { return data_dir() / "velka-store.json"; }
  std::shared_ptr<fw::AppHandle> handle() { return handle_; }

 private:
  fs::path root_;
  std::unique_ptr<fw::App> app_;
  std::shared_ptr<fw::AppHandle> handle_;
  std::future<int> run_;
  std::uint64_t sink_ = 0;
  // Guards `events_`, which the event callback fills while the test thread reads it.
  std::mutex mutex_;
  std::vector<Event> events_;
};

// A program, a fake agent and a workspace folder.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workspace_ = tmp_.path() / "workspace";
    fs::create_directories(workspace_);
    start_agent();
    program_ = std::make_unique<Program>(tmp_.path());
  }
  // The program goes first, so that it shuts down while its agent is still there.
  void TearDown() override {
    program_.reset();
    agent_.reset();
  }
  // Called from SetUp(), after construction, so a derived fixture's override takes effect.
  virtual std::string scenario() const { return ""; }
  void start_agent() { agent_ = std::make_unique<test_support::FakeAgent>(scenario()); }
  void restart_program() {
    // The old program must be gone before the new one opens the same folder; assigning alone would
    // build the new one first. The agent keeps running, but recorded events and client tuning
    // start afresh.
    program_.reset();
    program_ = std::make_unique<Program>(tmp_.path());
  }

  Program& p() { return *program_; }

  // velka_session_create as the interface calls it; answers the session id.
  std::string create_session(const std::string& title = "") {
    json input = {{"directory", workspace_.string()}, {"baseUrl", agent_->url()}};
    if (!title.empty()) input["title"] = title;
    auto a = p().call("velka_session_create", {{"input", input}});
    EXPECT_TRUE(a.ok) << a.value.dump();
    // An empty id means the create failed; the failure is already recorded, and the test
    // continues.
    return a.ok ? a.value["id"].get<std::string>() : std::string();
  }
  // An accepted prompt does not mean a finished turn: wait for idle before reading the full
  // answer.
  Answer prompt(const std::string& session_id, const std::string& text, json files = nullptr) {
    return p().call("velka_prompt", {{"sessionId", session_id}, {"text", text}, {"files", files}});
  }
  json messages(const std::string& session_id) {
    auto a = p().call("velka_session_messages", {{"sessionId", session_id}});
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.value;
  }

  // Declared first and so destroyed last: the folder outlives the agent and the program that use
  // it.
  test_support::TempDir tmp_;
  fs::path workspace_;
  std::unique_ptr<test_support::FakeAgent> agent_;
  std::unique_ptr<Program> program_;
};

}  // namespace sessions_test

/*
 * Runs the program's setup inside the test process, without a window, against a temporary data
 * folder, and checks the log, the files and the shared objects it leaves. The setup hook is only
 * registered while the app is built; it runs once the app runs, so each test puts its damaged or
 * blocking files in place before that. Tests of a start that succeeds run the app on a second
 * thread, wait for the scheduler engine and then request the exit. Tests of a start that fails
 * call run directly and read the status and the captured error output. Logging is shared by the
 * whole process and is shut down after each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "auth/manager.h"
#include "lib/app.h"
#include "scheduler/jobs.h"
#include "test_support.h"
#include "engine/instance.h"
#include "sessions/manager.h"
#include "sessions/store.h"

using test_support::EnvVar;
using test_support::lines_of;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

// Builds the program headless against a private data folder and runs its setup.
class Startup : public ::testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, so logging is shut down while the temporary
  // folder still exists, and the next test can set it up in its own folder.
  void TearDown() override { sv::logging::shutdown_logging(); }

  fs::path data() const { return home / "com.sorvanti.desktop"; }
  fs::path log_file() const { return data() / "logs" / "sorvanti.log"; }
  std::string log_text() const { return read_file(log_file()); }

  // The hook holds its own copy of the options because it runs after this function has returned. A
  // failed build is reported with its error text before the value is taken.
  std::unique_ptr<fw::App> build() {
    sv::logging::LogOptions options;
    options.console = false;
    fw::Builder builder;
    builder.setup([options](fw::AppHandle& app) { return sorvanti::app_setup(app, options); });
    builder.invoke_handler([](fw::AppHandle&, fw::Invocation&) { return false; });
    auto app = builder.build(fw::Context{}, fw::RunMode::Headless);
    EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.error());
    return std::move(app).value();
  }

  // Runs until the scheduler engine is up, then ends the program; answers the exit status.
  int run_until_ready(fw::App& app) {
    auto handle = app.handle();
    auto status = std::async(std::launch::async, [&app] { return app.run(); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Ends when the engine is published, after 20 seconds, or as soon as run() returns, so a
    // failed setup does not cost the whole limit. The 10 ms wait on the future is also the pause
    // between polls.
    while (!handle->try_state<sorvanti::scheduler::SchedulerEngine>() &&
           std::chrono::steady_clock::now() < deadline &&
           status.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    }
    EXPECT_TRUE(handle->try_state<sorvanti::scheduler::SchedulerEngine>());
    // The start task logs its last line just after it has published the engine.
    EXPECT_TRUE(test_support::wait_until([&] {
      // Flushes before each look, because a line still queued would not be in the file yet.
      return sv::logging::flush_logs() &&
             log_text().find("Scheduler engine initialized and started") != std::string::npos;
    }));
    handle->exit(0);
    // Blocks until run() has returned on its own thread; the flush after it lets callers read the
    // complete log.
    int code = status.get();
    EXPECT_TRUE(sv::logging::flush_logs());
    return code;
  }

  // Messages of the file's lines, without time, thread and source line; only the lines of
  // targets that begin with `prefix` when it is given, or only the others when `others`.
  std::vector<std::string> messages(std::string_view prefix = {}, bool others = false) const {
    std::vector<std::string> out;
    for (const auto& line : lines_of(log_text())) {
      if (!prefix.empty()) {
        // The target is the word after the thread id, so the search starts at the thread id and
        // steps over the next space.
        auto target = line.find(' ', line.find("ThreadId(")) + 1;
        // Skips a line when its match equals `others`: with false the lines that do not match go,
        // with true those that do.
        if ((line.compare(target, prefix.size(), prefix) == 0) == others) continue;
      }
      // The first ": " after the thread id ends the target and the second ends the source line.
      // The "::" inside a target does not match, as no space follows its colons.
      auto pos = line.find(": ", line.find("ThreadId("));
      pos = line.find(": ", pos + 2);
      // The six characters after the time are the level padded to five and a space, so results
      // start with " INFO " or "DEBUG ".
      out.push_back(line.substr(line.find(' ') + 1, 6) + line.substr(pos + 2));
    }
    return out;
  }

  // Must stay declared before `xdg`, whose initializer reads its path.
  TempDir home;
  EnvVar xdg{"XDG_DATA_HOME", home.path().string()};
  // Holds no value, so that a level set in the caller's shell does not change the lines the tests
  // expect.
  EnvVar filter{"SORVANTI_LOG", std::nullopt};
};

// Compares whole lines, so the padding of the level counts: an information line needs its leading
// space.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

TEST_F(Startup, AFreshStartWritesItsLinesAndRegistersTheSharedObjects) {
  auto app = build();
  auto handle = app->handle();
  ASSERT_EQ(run_until_ready(*app), 0);

  // The scheduler task runs beside the rest of the setup; its lines may come in between.
  auto lines = messages("sorvanti::scheduler::", true);
  auto scheduler = messages("sorvanti::scheduler::");
  std::string db_path = (data() / "calendar_events.db").string();
  // Compared as a complete list, so an additional, missing or reordered line fails the test too.
  std::vector<std::string> expected = {
      " INFO Logging system initialized successfully",
      " INFO Global log level set to: Info",
      " INFO Velka application started",
      " INFO Initializing calendar database at: \"" + db_path + "\"",
      " INFO Database migrations completed",
      " INFO Calendar database initialized successfully",
      " INFO Application setup completed",
  };
  EXPECT_EQ(lines, expected) << log_text();
  // No task file: nothing to register, and both counts say so.
  EXPECT_EQ(scheduler, (std::vector<std::string>{" INFO SchedulerEngine created successfully",
                                                  " INFO Loading 0 active scheduled tasks",
                                                  " INFO Reloading 0 scheduled tasks",
                                                  " INFO Scheduler engine initialized and started"}))
      << log_text();
  EXPECT_EQ(log_text().find("Debug logging is enabled"), std::string::npos);
  // The target is checked in the raw text because messages() cuts it off.
  EXPECT_NE(log_text().find("sorvanti::lib::app: "), std::string::npos);

  EXPECT_TRUE(fs::exists(data() / "calendar_events.db"));
  EXPECT_FALSE(fs::exists(data() / "velka-store.json"));
  struct stat st {};
  ASSERT_EQ(::stat(data().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: folders and log are open to
  // their owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((data() / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(log_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto store = handle->try_state<sorvanti::velka::VelkaStore>();
  ASSERT_TRUE(store);
  EXPECT_TRUE(sorvanti::velka::clone_store_state(*store).sessions.empty());
  auto sessions = handle->try_state<sorvanti::velka::VelkaManager>();
  auto instances = handle->try_state<sorvanti::velka::VelkaInstanceManager>();
  auto auth = handle->try_state<sorvanti::auth::AuthManager>();
  ASSERT_TRUE(sessions && instances && auth);
  // The sign-in side must use the very instance manager that is registered, not a second one.
  EXPECT_EQ(auth->instances(), instances);
}

TEST_F(Startup, DebugFilterShowsTheDebugLine) {
  // Set after the fixture's own entry for this variable and before the app runs, so the setup sees
  // "debug".
  EnvVar debug{"SORVANTI_LOG", "debug"};
  auto app = build();
  ASSERT_EQ(run_until_ready(*app), 0);
  auto lines = messages();
  EXPECT_TRUE(contains(lines, " INFO Global log level set to: Debug")) << log_text();
  EXPECT_TRUE(contains(lines, "DEBUG Debug logging is enabled")) << log_text();
  EXPECT_EQ(sv::logging::global_log_level(), sv::log::Level::Debug);
}

TEST_F(Startup, ADamagedDatabaseIsLoggedAndStartUpGoesOn) {
  // A page of the letter G has no SQLite header, so opening it as a database fails; the run must
  // still end with status 0.
  write_file(data() / "calendar_events.db", std::string(4096, 'G'));
  auto app = build();
  ASSERT_EQ(run_until_ready(*app), 0);
  auto lines = messages();
  EXPECT_TRUE(contains(lines, "ERROR Failed to initialize calendar database: file is not a database"))
      << log_text();
  EXPECT_FALSE(contains(lines, " INFO Calendar database initialized successfully"));
  EXPECT_TRUE(contains(lines, " INFO Application setup completed"));
}

TEST_F(Startup, ABadSessionStoreStopsStartUpAndItsLineReachesTheFile) {
  // One text is not JSON at all, the other is valid JSON with a number where the sessions belong.
  // An empty file therefore counts as damaged, unlike a missing one, with which the program starts
  // normally.
  for (std::string content : {"", "{\"sessions\": 3}"}) {
    write_file(data() / "velka-store.json", content);
    auto app = build();
    auto handle = app->handle();
    testing::internal::CaptureStderr();
    int status = app->run();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    std::string file = (data() / "velka-store.json").string();
    EXPECT_NE(err.find("Failed to setup app: error encountered during setup hook: Failed to parse " + file + ": "),
              std::string::npos)
        << err;
    // Read without a flush, so the error line must have reached the file by the time run()
    // returns.
    auto text = log_text();
    EXPECT_NE(text.find("ERROR ThreadId("), std::string::npos) << text;
    EXPECT_NE(text.find("Failed to load VelkaStore: Failed to parse " + file + ": "), std::string::npos) << text;
    EXPECT_EQ(text.find("Application setup completed"), std::string::npos);
    EXPECT_FALSE(handle->try_state<sorvanti::velka::VelkaStore>());
    EXPECT_FALSE(handle->try_state<sorvanti::velka::VelkaManager>());
  }
}

TEST_F(Startup, ALogsFolderThatCannotBeMadeStopsStartUpBeforeAnyLine) {
  // A regular file takes the folder's name, so the folder cannot be created. With no log to write
  // to, the reason can only be looked for on the error output.
  write_file(data() / "logs", "not a folder");
  auto app = build();
  testing::internal::CaptureStderr();
  int status = app->run();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("Failed to setup app: error encountered during setup hook: Failed to initialize logging: "),
            std::string::npos)
      << err;
  // The failed start must leave the file in the way as it was, neither replaced nor appended to.
  EXPECT_EQ(read_file(data() / "logs"), "not a folder");
}

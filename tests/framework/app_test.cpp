/*
 * Builds applications in headless mode and checks what a caller can observe: the thread and order
 * calls run in, what the permission table lets through, how the runtime takes work and goes quiet,
 * and the text sent to the page. Tests on the fixture first get their own home folder, then build
 * from test_context and work through the app or its handle. Where run() is needed it usually sits
 * on a std::async thread, since it blocks until exit() supplies its return code, while the test
 * thread dispatches calls and waits on futures that the Responder callbacks fulfil. The closing
 * tests use responders, answers and label patterns without an application.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <boost/asio.hpp>

#include <future>
#include <thread>

#include "core/app_core.h"
#include "core/page_json.h"
#include "sorvanti/framework/app.h"
#include "test_support.h"

using fw::json;

namespace {

// Sets an environment variable for the life of the object.
struct EnvVar {
  std::string name;
  // Empty means the variable did not exist before, which differs from existing with an empty
  // value; the destructor chooses between setenv and unsetenv on this.
  std::optional<std::string> old;
  // The old value is copied into a string before setenv runs, because the pointer from getenv need
  // not stay valid once the variable changes.
  EnvVar(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* o = std::getenv(name.c_str())) old = o;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Objects for the same variable nest: the inner one puts back the outer one's value. Changing
  // the environment while other threads read it is a race, so the tests do it before an
  // application is built and undo it after the application is gone.
  ~EnvVar() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

struct Answer {
  bool ok;
  // Holds the result when ok is true and the reason for the rejection otherwise.
  json value;
};

// Dispatches a call and waits for its answer.
Answer call(fw::App& app, const std::string& command, json args = json::object(), std::string window = "main") {
  // The responder refers to this local promise, so the function must not return before the answer
  // arrives. If ten seconds pass, the failure is recorded with the command's name, but get() below
  // still waits and keeps the promise alive.
  std::promise<Answer> p;
  auto f = p.get_future();
  fw::Invocation inv{command, args, fw::Responder([&p](bool ok, json v) { p.set_value({ok, std::move(v)}); }), window};
  app.dispatch(std::move(inv));
  EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << command;
  return f.get();
}

// Answers with whatever the framework handed over, so a test can compare the command name,
// arguments and scope after routing.
class RecordingPlugin : public fw::Plugin {
 public:
  std::string name() const override { return "probe"; }
  // This list is checked apart from the permission table: "write" is listed here but has no grant,
  // while "unlisted" has a grant but is missing here. Both must be refused, with different texts.
  std::vector<std::string> commands() const override { return {"ping", "write", "blocked", "only_other"}; }
  // A call that came in without its scope ends in a rejection, so the test expecting a resolved
  // "ping" would fail.
  void handle(fw::AppHandle&, const std::string&, const json&, fw::Responder r) override { r.reject("unscoped"); }
  void handle_scoped(fw::AppHandle&, const std::string& command, const json& args, const fw::CommandScope& scope,
                     fw::Responder r) override {
    r.resolve(json{{"command", command}, {"args", args}, {"scope", scope.allow}});
  }
};

// The argument has no effect on the context; the folders come from the environment variables the
// fixture sets.
fw::Context test_context(const std::filesystem::path& home) {
  (void)home;
  fw::Context ctx;
  ctx.identifier = "com.example.fwtest";
  ctx.version = "1.2.3";
  // The closing 1 refers to scopes[1] below, which is how "ping" receives the $HOME pattern.
  ctx.permissions.allowed["plugin:probe|ping"] = {fw::Grant{true, {"*"}, {"*"}, 1}};
  // Granted to the label "other", so the same command is refused from "main" and accepted from
  // "other".
  ctx.permissions.allowed["plugin:probe|only_other"] = {fw::Grant{true, {"other"}, {"other"}, {}}};
  ctx.permissions.allowed["plugin:probe|blocked"] = {fw::Grant{}};
  ctx.permissions.allowed["plugin:probe|unlisted"] = {fw::Grant{true, {"*"}, {"*"}, {}}};
  // The same command is also in the allowed table above, which lets a test show that a denial
  // outweighs a grant.
  ctx.permissions.denied["plugin:probe|blocked"] = {fw::Grant{}};
  ctx.permissions.allowed["plugin:app|version"] = {fw::Grant{}};
  ctx.permissions.scopes[1] = fw::Scope{{json{{"path", "$HOME/**"}}}, {}};
  // Belongs to the plugin rather than to one command, and is appended after the command's own
  // scope entries.
  ctx.permissions.global_scopes["probe"] = fw::Scope{{json{{"url", "https://*"}}}, {}};
  return ctx;
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running at the same time out of each
    // other's folders.
    root_ = std::filesystem::temp_directory_path() / ("fw-app-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed may have left a folder under the same name, so it is cleared before
    // use.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    home_.emplace("HOME", root_.string());
    data_.emplace("XDG_DATA_HOME", (root_ / "data").string());
    cache_.emplace("XDG_CACHE_HOME", (root_ / "cache").string());
  }
  // The test body's locals, the application among them, are already destroyed here. The
  // environment variables are restored later, when the fixture's members go.
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
  // Optional because the values depend on root_, which is not known until SetUp has run.
  std::optional<EnvVar> home_, data_, cache_;
};

}  // namespace

TEST_F(AppTest, SetupRunsFirstThenCallsInArrivalOrderOnOneThread) {
  std::vector<std::string> seen;
  std::mutex mu;
  // Takes no lock: setup writes it before any handler call reads it, and the handler's expectation
  // checks that both run on one thread.
  std::thread::id setup_thread;
  std::promise<void> release;
  // Held back until all twenty calls are dispatched, so a call that could overtake the setup step
  // would have its chance to do so.
  auto released = release.get_future().share();
  fw::Builder b;
  b.setup([&](fw::AppHandle& app) -> sv::Status {
    released.wait();  // calls arrive while the setup step is still running
    setup_thread = std::this_thread::get_id();
    EXPECT_TRUE(app.on_command_thread());
    app.manage(std::make_shared<int>(42));
    std::lock_guard l(mu);
    seen.push_back("setup");
    return {};
  });
  b.invoke_handler([&](fw::AppHandle& app, fw::Invocation& inv) {
    // Returning false leaves the call unanswered and unrecorded here; the framework then rejects
    // it with its "not found" text.
    if (inv.command == "unknown") return false;
    EXPECT_EQ(std::this_thread::get_id(), setup_thread);
    auto state = app.try_state<int>();
    {
      std::lock_guard l(mu);
      seen.push_back(inv.command);
    }
    // The -1 stands for missing state, so a call handled before manage() would show up as a wrong
    // number instead of a null dereference.
    inv.responder.resolve(json{{"state", state ? *state : -1}, {"args", std::get<json>(inv.payload)}});
    return true;
  });
  auto app = b.build(test_context(root_), fw::RunMode::Headless);
  ASSERT_TRUE(app.ok()) << app.error();
  auto& a = **app;
  std::vector<std::future<Answer>> answers;
  std::vector<std::shared_ptr<std::promise<Answer>>> promises;
  for (int i = 0; i < 20; ++i) {
    // Shared with the callback, because the answer arrives long after this loop step has ended.
    auto p = std::make_shared<std::promise<Answer>>();
    answers.push_back(p->get_future());
    a.dispatch(fw::Invocation{"c" + std::to_string(i), json{{"i", i}},
                              fw::Responder([p](bool ok, json v) { p->set_value({ok, std::move(v)}); })});
  }
  std::promise<int> ran;
  // run() does not return until exit() is called, so it needs a thread of its own while this one
  // collects answers.
  auto rc = std::async(std::launch::async, [&] { return a.run(); });
  release.set_value();
  for (int i = 0; i < 20; ++i) {
    auto ans = answers[i].get();
    EXPECT_TRUE(ans.ok);
    EXPECT_EQ(ans.value["state"], 42);
    EXPECT_EQ(ans.value["args"]["i"], i);
  }
  auto unknown = call(a, "unknown");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, "Command unknown not found");
  // Reading without the lock works because each entry is pushed before the resolve whose future
  // was fetched above. "unknown" adds nothing, so the count is 1 setup step + 20 calls = 21.
  ASSERT_EQ(seen.size(), 21u);
  EXPECT_EQ(seen[0], "setup");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(seen[i + 1], "c" + std::to_string(i));

  // The code given to exit() becomes the return value of run().
  a.handle()->exit(5);
  EXPECT_EQ(rc.get(), 5);
}

TEST_F(AppTest, DirectCommandsSkipTheCommandThreadWhileTheOthersStillTakeTurns) {
  std::promise<void> open_setup;
  auto setup_open = open_setup.get_future().share();
  std::promise<void> open_blocker;
  auto blocker_open = open_blocker.get_future().share();
  std::mutex mu;
  std::vector<std::string> seen;
  std::atomic<int> ui_running{0};
  std::atomic<int> ui_overlaps{0};
  fw::Builder b;
  b.setup([&](fw::AppHandle&) -> sv::Status {
    setup_open.wait();
    std::lock_guard l(mu);
    seen.push_back("setup");
    return {};
  });
  // rfind with position 0 can match only at the start, so this is a prefix test: "task_now" is
  // direct, "ui_block" is not.
  b.direct_commands([](std::string_view command) { return command.rfind("task_", 0) == 0; });
  b.invoke_handler([&](fw::AppHandle& app, fw::Invocation& inv) {
    {
      std::lock_guard l(mu);
      seen.push_back(inv.command);
    }
    if (inv.command.rfind("ui_", 0) == 0) {
      // fetch_add returns the count before the addition, so anything but 0 means another ui_
      // command was still inside this section.
      if (ui_running.fetch_add(1) != 0) ++ui_overlaps;
      // Keeps the command thread occupied until the test opens it, so later ui_ calls pile up
      // behind this one.
      if (inv.command == "ui_block") blocker_open.wait();
      // Gives other threads an opening inside the counted section, which makes an overlap likelier
      // to be seen if calls did run side by side.
      std::this_thread::yield();
      ui_running.fetch_sub(1);
    }
    inv.responder.resolve(json{{"command_thread", app.on_command_thread()}});
    return true;
  });
  auto app = b.build(test_context(root_), fw::RunMode::Headless);
  ASSERT_TRUE(app.ok()) << app.error();
  auto& a = **app;
  auto answer_of = [&](const std::string& command) {
    auto p = std::make_shared<std::promise<Answer>>();
    auto f = p->get_future();
    a.dispatch(fw::Invocation{command, json::object(),
                              fw::Responder([p](bool ok, json v) { p->set_value({ok, std::move(v)}); })});
    return f;
  };

  // Before the setup step has run a direct command waits its turn like the others.
  auto early = answer_of("task_early");
  auto rc = std::async(std::launch::async, [&] { return a.run(); });
  open_setup.set_value();
  EXPECT_EQ(early.get().value["command_thread"], true);

  // With the command thread busy, a direct command is still answered, off that thread.
  auto blocked = answer_of("ui_block");
  // Without this wait "task_now" could be sent before the command thread is busy, and its answer
  // would prove nothing.
  ASSERT_TRUE(test_support::wait_until([&] { return ui_running.load() == 1; }));
  auto direct = answer_of("task_now");
  ASSERT_EQ(direct.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(direct.get().value["command_thread"], false);
  // A wait of zero only asks for the state: "ui_block" must still be unanswered, which shows that
  // the direct call did not wait for it.
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // Commands from several callers that are not direct still run one at a time, on the command
  // thread, each caller's in the order it sent them.
  std::vector<std::thread> callers;
  // Each caller thread appends to its own element and the vectors are read after the joins, so no
  // lock is needed.
  std::vector<std::future<Answer>> answers[4];
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it while the threads run.
    callers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) answers[t].push_back(answer_of("ui_" + std::to_string(t) + "_" + std::to_string(i)));
    });
  }
  // The blocker opens after the joins, so all 4 * 25 = 100 calls have been dispatched while the
  // command thread was still held.
  for (auto& c : callers) c.join();
  open_blocker.set_value();
  EXPECT_EQ(blocked.get().value["command_thread"], true);
  for (auto& caller : answers) {
    for (auto& f : caller) EXPECT_EQ(f.get().value["command_thread"], true);
  }
  EXPECT_EQ(ui_overlaps.load(), 0);
  {
    std::lock_guard l(mu);
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[0], "setup");
    EXPECT_EQ(seen[1], "task_early");
    // The next number expected from each caller. Calls of different callers may interleave freely;
    // within one caller the numbers must rise without gaps.
    int next[4] = {0, 0, 0, 0};
    for (const auto& name : seen) {
      if (name.rfind("ui_", 0) != 0 || name == "ui_block") continue;
      // The digit right after "ui_" is the caller, so "ui_2_7" gives 2 and must come when next[2]
      // is 7. This reads one digit and holds for up to ten callers.
      int t = name[3] - '0';
      EXPECT_EQ(name, "ui_" + std::to_string(t) + "_" + std::to_string(next[t]));
      ++next[t];
    }
  }
  a.handle()->exit(0);
  EXPECT_EQ(rc.get(), 0);
}

TEST_F(AppTest, SetupFailureIsReportedAndNoCallRuns) {
  bool handled = false;
  fw::Builder b;
  b.setup([](fw::AppHandle&) -> sv::Status { return sv::err("Failed to load VelkaStore: broken"); });
  // The assignment also yields true, so a call that got here would be both noted and claimed.
  b.invoke_handler([&](fw::AppHandle&, fw::Invocation&) { return handled = true; });
  auto app = b.build(test_context(root_), fw::RunMode::Headless);
  ASSERT_TRUE(app.ok());
  // This call is dispatched before run(), so it is already pending when setup fails. It must be
  // rejected, not left without an answer.
  std::promise<Answer> p;
  auto f = p.get_future();
  (*app)->dispatch(fw::Invocation{"early", json::object(),
                                  fw::Responder([&p](bool ok, json v) { p.set_value({ok, std::move(v)}); })});
  testing::internal::CaptureStderr();
  // Runs on the test thread, as a failed setup makes run() return 1 by itself, without exit().
  int rc = (*app)->run();
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 1);
  EXPECT_NE(err.find("Failed to setup app: error encountered during setup hook: Failed to load VelkaStore: broken"),
            std::string::npos)
      << err;
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(f.get().ok);
  EXPECT_FALSE(handled);
}

TEST_F(AppTest, PluginCommandsAreRoutedThroughThePermissionTable) {
  fw::Builder b;
  b.plugin(std::make_unique<RecordingPlugin>());
  auto app = b.build(test_context(root_), fw::RunMode::Headless);
  ASSERT_TRUE(app.ok());
  auto& a = **app;
  auto rc = std::async(std::launch::async, [&] { return a.run(); });

  auto ok = call(a, "plugin:probe|ping", json{{"x", 1}});
  ASSERT_TRUE(ok.ok) << ok.value;
  EXPECT_EQ(ok.value["command"], "ping");
  EXPECT_EQ(ok.value["args"], (json{{"x", 1}}));
  // the command scope of the grant, then the plugin's global scope
  EXPECT_EQ(ok.value["scope"], (json::array({{{"path", "$HOME/**"}}, {{"url", "https://*"}}})));

  // Two kinds of refusal are told apart: the permission table says "not allowed by ACL", while a
  // permitted name the plugin does not list, or a name lacking a plugin or command part, is "not
  // found".
  struct Refusal { std::string command, window, text; };
  std::vector<Refusal> refusals = {
      {"plugin:probe|write", "main", "Command plugin:probe|write not allowed by ACL"},       // not in the table
      {"plugin:probe|blocked", "main", "Command plugin:probe|blocked not allowed by ACL"},   // denied wins
      {"plugin:probe|only_other", "main", "Command plugin:probe|only_other not allowed by ACL"},  // other window
      {"plugin:nobody|ping", "main", "Command plugin:nobody|ping not allowed by ACL"},
      // allowed, but none of the plugin's commands: never handed to it
      {"plugin:probe|unlisted", "main", "Command plugin:probe|unlisted not found"},
      {"plugin:probe", "main", "Command plugin:probe not found"},
      {"plugin:|", "main", "Command plugin:| not found"},
  };
  for (const auto& r : refusals) {
    auto ans = call(a, r.command, json::object(), r.window);
    EXPECT_FALSE(ans.ok) << r.command;
    EXPECT_EQ(ans.value, r.text);
  }
  // The same command was refused from "main" above; the window label alone makes the difference.
  auto other = call(a, "plugin:probe|only_other", json::object(), "other");
  EXPECT_TRUE(other.ok);
  // No plugin named "app" was added to the builder, so the framework itself answers, with the
  // version from the context.
  auto version = call(a, "plugin:app|version");
  EXPECT_TRUE(version.ok);
  EXPECT_EQ(version.value, "1.2.3");
  // There is no plugin prefix and this builder has no invoke handler, so nothing can claim the
  // call.
  auto unhandled = call(a, "greet");
  EXPECT_EQ(unhandled.value, "Command greet not found");
  a.handle()->exit(0);
  EXPECT_EQ(rc.get(), 0);
}

TEST_F(AppTest, EventsReachSubscribersInOrder) {
  auto app = fw::Builder().build(test_context(root_), fw::RunMode::Headless);
  ASSERT_TRUE(app.ok());
  auto h = (*app)->handle();
  std::vector<json> got;
  std::mutex mu;
  auto id = h->subscribe_events([&](const std::string& name, const json& payload) {
    std::lock_guard l(mu);
    got.push_back(json{{"event", name}, {"payload", payload}});
  });
  // Emitted from runtime tasks one after another: delivered in that order.
  std::promise<void> done;
  // The completion callback fires once the coroutine has ended, so after the wait below all
  // hundred emits have been made.
  boost::asio::co_spawn(h->executor(), [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 100; ++i) h->emit("tick", i);
    co_return;
  }, [&](std::exception_ptr) { done.set_value(); });
  done.get_future().wait();
  h->unsubscribe_events(id);
  // Comes after unsubscribing and must not arrive; a size of 101 below would mean that it did. The
  // check also relies on the hundred earlier deliveries being finished by now.
  h->emit("tick", 100);
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i]["payload"], i);
}

// Work handed to the runtime from threads outside it runs once each, on a runtime thread,
// whether it comes while a runtime thread looks for work (the bursts) or while they all sleep
// (pauses longer than a look). Once the runtime has ended, handed work goes at once, with what
// it holds, and its call is told it was dropped.
TEST_F(AppTest, WorkHandedToTheRuntimeRunsOnceEachAndIsDroppedOnceItHasEnded) {
  auto app = fw::Builder().build(test_context(root_), fw::RunMode::Headless);
  ASSERT_TRUE(app.ok());
  auto h = (*app)->handle();
  constexpr int kCallers = 4;
  constexpr int kEach = 3000;
  // One counter for each piece of work, so that a lost one and a doubled one cannot cancel out as
  // they could in a single total.
  std::vector<std::atomic<int>> runs(kCallers * kEach);
  std::atomic<int> done{0};
  std::atomic<int> off_runtime{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        // The slot is computed and stored when the work is handed over: caller 2 with i = 5 gets 2
        // * 3000 + 5 = 6005.
        h->start_on_runtime([&, slot = c * kEach + i] {
          bool on_runtime = false;  // dispatch runs at once only on a thread of the runtime
          boost::asio::dispatch(h->executor(), [&] { on_runtime = true; });
          if (!on_runtime) off_runtime++;
          runs[slot]++;
          // Counted last, so once done reaches 12000 the other counters are complete as well.
          done++;
        });
        // Pauses after every hundredth item, giving bursts of 100 with a gap in which the runtime
        // threads may fall asleep.
        if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  }
  for (auto& t : callers) t.join();
  // The time limit turns lost work into a failed assertion instead of a test that hangs.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       done.load() < kCallers * kEach && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(done.load(), kCallers * kEach) << "handed work that never ran";
  EXPECT_EQ(off_runtime.load(), 0);
  int not_once = 0;
  // Counts slots that ran zero times as well as those that ran more than once.
  for (auto& r : runs) not_once += r.load() != 1;
  EXPECT_EQ(not_once, 0);

  app->reset();  // the application ends; its handle stays
  std::promise<std::pair<bool, json>> told;
  auto held = std::make_shared<int>(0);
  // Sees whether the closure was destroyed without keeping its contents alive; held itself is
  // moved into the closure, so no other owner remains.
  std::weak_ptr<int> watch = held;
  // The closure owns the responder, so destroying it unrun makes the responder reject by itself.
  h->start_on_runtime([responder = std::make_shared<fw::Responder>(
                           [&told](bool ok, json v) { told.set_value({ok, std::move(v)}); }),
                       held = std::move(held)] { responder->resolve("ran"); });
  EXPECT_TRUE(watch.expired()) << "work handed after the end is kept";
  auto answer = told.get_future();
  // Zero seconds, because the rejection must already have happened by the time start_on_runtime
  // returned.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(answer.get(), std::make_pair(false, json("the command was dropped")));
}

// A step that the looking thread takes up may run long; work handed over meanwhile starts on
// another runtime thread instead of waiting for that step, even when the step waits for it.
TEST_F(AppTest, HandedWorkDoesNotWaitForALongStepOfTheLookingThread) {
  auto app = fw::Builder().build(test_context(root_), fw::RunMode::Headless);
  ASSERT_TRUE(app.ok());
  auto h = (*app)->handle();
  int held_up = 0;
  // Which thread is looking for work at a given moment depends on timing, so the situation is set
  // up twenty times.
  for (int round = 0; round < 20; ++round) {
    // A quick step first, so that its thread looks for the next one when the long step comes.
    boost::asio::post(h->executor(), [] {});
    std::promise<void> started;
    std::promise<bool> saw_it;
    // Shared, because handed work that was held up may run after this round's locals are gone.
    auto handed = std::make_shared<std::atomic<bool>>(false);
    boost::asio::post(h->executor(), [&started, &saw_it, handed] {
      started.set_value();
      // The step waits for the very work handed over below. The limit of two seconds ends that
      // wait if the work is stuck behind the step, and the round is counted as held up.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (!handed->load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      saw_it.set_value(handed->load());
    });
    // The work must be handed over while the step already occupies its thread, hence the wait for
    // its start.
    started.get_future().wait();
    h->start_on_runtime([handed] { handed->store(true); });
    if (!saw_it.get_future().get()) ++held_up;
  }
  EXPECT_EQ(held_up, 0) << "handed work that waited for the step running before it";
}

// After each answer the runtime looks a while longer for the caller's next call; once the calls
// stop, the look ends and the runtime's threads sleep.
TEST_F(AppTest, TheRuntimeSleepsOnceCallsStop) {
  auto app = fw::Builder().build(test_context(root_), fw::RunMode::Headless);
  ASSERT_TRUE(app.ok());
  auto h = (*app)->handle();
  for (int i = 0; i < 200; ++i) {  // one caller's calls, one after another
    // Waiting for each answer before the next call reproduces a single caller and leaves the
    // runtime idle between calls.
    std::promise<void> answered;
    h->start_on_runtime([&answered] { fw::Responder([&answered](bool, json) { answered.set_value(); }).resolve("ok"); });
    answered.get_future().wait();
  }
  // User and system time of the whole process, so a spinning thread counts whichever thread it is.
  auto cpu = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // well past any look
  const auto before = cpu();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // One thread still spinning would use close to 500 ms of processor time in this interval;
  // sleeping threads use almost none, and 50 ms leaves room for noise.
  EXPECT_LT(cpu() - before, std::chrono::milliseconds(50)) << "a runtime thread still looks for work";
}

// Pinned to one CPU (as `taskset -c 0` pins the program), the application runs one runtime
// thread and the blocking pool's least, four, however many cores the machine has; and with its
// one CPU taken by the thread that asks, no core is spare for a look.
TEST_F(AppTest, ThreadsAndTheSpareCoreFollowTheCpusTheProcessMayUse) {
  // Linux keeps one entry per thread of the process in this folder, so the number of entries is
  // the number of threads.
  auto threads_now = [] {
    std::error_code ec;
    auto n = std::distance(std::filesystem::directory_iterator("/proc/self/task", ec), {});
    EXPECT_FALSE(ec) << ec.message();
    return n;
  };
  std::unique_ptr<fw::App> app;
  // These starting values all fail the checks below, so leaving the thread early cannot pass for
  // success.
  long started = -1;
  bool pinned = false;
  unsigned cpus = 0;
  bool spare = true;
  // Affinity set with pid 0 applies to the calling thread and is inherited by the threads it
  // creates. A short-lived thread therefore pins the application while the test's own thread keeps
  // its CPUs.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    // The CPU this thread is running on now is certainly one that the process may use, which CPU 0
    // need not be.
    CPU_SET(sched_getcpu(), &one);
    pinned = ::sched_setaffinity(0, sizeof one, &one) == 0;
    // Taken after this helper thread exists, so the difference counts just what building the
    // application added.
    const auto before = threads_now();
    auto built = fw::Builder().build(test_context(root_), fw::RunMode::Headless);
    if (!built.ok()) return;
    app = std::move(*built);
    started = threads_now() - before;
    auto* core = dynamic_cast<fw::detail::AppCore*>(app->handle().get());
    if (!core) return;
    cpus = core->cpus();
    // Must be asked here, on the pinned thread, while it occupies the one CPU.
    spare = core->spare_core();
  }).join();
  // Checked after the join, because a fatal assertion inside the lambda would leave the lambda and
  // not the test.
  ASSERT_TRUE(pinned);
  ASSERT_TRUE(app);
  EXPECT_EQ(cpus, 1u);
  EXPECT_EQ(started, 1 + 4) << "threads started by the application";
  EXPECT_FALSE(spare);
  std::promise<void> ran;  // and the one thread runs the runtime's work
  app->handle()->start_on_runtime([&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(AppTest, ManagedStateIsKeyedByType) {
  auto app = fw::Builder().build(test_context(root_), fw::RunMode::Headless);
  ASSERT_TRUE(app.ok());
  auto h = (*app)->handle();
  EXPECT_EQ(h->try_state<std::string>(), nullptr);
  auto s = std::make_shared<std::string>("first");
  EXPECT_TRUE(h->manage(s));
  // A second value of the same type is turned down and the first one stays, as the pointer
  // comparison below confirms.
  EXPECT_FALSE(h->manage(std::make_shared<std::string>("second")));
  EXPECT_EQ(h->try_state<std::string>(), s);
  *s = "changed";
  // The caller and the application share one object, so a change through either pointer is seen
  // through the other.
  EXPECT_EQ(*h->try_state<std::string>(), "changed");
}

TEST_F(AppTest, PathsFollowTheEnvironmentAndTheDataFolderIsPrivate) {
  auto p = fw::resolve_paths("com.example.fwtest");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->app_data, root_ / "data" / "com.example.fwtest");
  EXPECT_EQ(p->app_cache, root_ / "cache" / "com.example.fwtest");
  {
    EnvVar rel("XDG_DATA_HOME", "relative/path");  // a relative value is ignored
    auto q = fw::resolve_paths("com.example.fwtest");
    ASSERT_TRUE(q.ok());
    // With the relative value ignored, the folder falls back to .local/share under HOME, which the
    // fixture points at root_.
    EXPECT_EQ(q->app_data, root_ / ".local/share/com.example.fwtest");
  }
  // Built after the inner EnvVar has ended, so XDG_DATA_HOME names the fixture's data folder
  // again.
  auto app = fw::Builder().build(test_context(root_), fw::RunMode::Headless);
  ASSERT_TRUE(app.ok());
  auto dir = (*app)->handle()->app_data_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  // SetUp creates root_ alone, so this folder and its mode come from the framework: full access
  // for the owner, none for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Responder, AnswersOnceAndRejectsWhenDropped) {
  std::vector<std::pair<bool, json>> got;
  {
    fw::Responder r([&](bool ok, json v) { got.emplace_back(ok, std::move(v)); });
    r.resolve(1);
    // The first answer stands: neither this reject nor the destructor at the end of the block
    // calls the callback again, which is why two entries are expected in total.
    r.reject("late");
    EXPECT_TRUE(r.answered());
  }
  { fw::Responder dropped([&](bool ok, json v) { got.emplace_back(ok, std::move(v)); }); }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].first);
  EXPECT_EQ(got[0].second, 1);
  EXPECT_FALSE(got[1].first);
  EXPECT_EQ(got[1].second, "the command was dropped");
}

// A large answer written as JSON text goes out as the text it was written in: the page's answer
// around it, whether or not the command began its buffer with the answer's start.
TEST(JsonTextAnswer, GoesOutAsItsOwnTextInsideThePagesAnswer) {
  struct Case {
    std::string written, value;
  };
  // Each value is written twice, with and without the answer's start in front, and both forms must
  // give the same text.
  for (const Case& c : {Case{fw::json_text_start() + R"([1,"a\"b"])", R"([1,"a\"b"])"},
                        Case{fw::json_text_start() + "[]", "[]"}, Case{R"({"k":null})", R"({"k":null})"},
                        Case{"[]", "[]"}}) {
    fw::Answer answer = fw::json_text_answer(c.written);
    ASSERT_TRUE(fw::is_json_text_answer(answer)) << c.written;
    EXPECT_EQ(fw::answer_json_text(answer), c.value);
    // Inside an array the text must turn into the JSON it describes, not into a quoted string.
    EXPECT_EQ(fw::detail::to_page_json(fw::Answer::array({answer})), fw::Answer::array({fw::Answer::parse(c.value)}));
    EXPECT_EQ(fw::detail::page_answer(true, std::move(answer)), R"({"ok":true,"value":)" + c.value + "}");
  }
  // Ordinary values are no such answer and are serialised as before.
  for (const fw::Answer& v : {fw::Answer("[]"), fw::Answer::object(), fw::Answer::array({1}),
                              fw::Answer::binary({1, 2})}) {
    EXPECT_FALSE(fw::is_json_text_answer(v)) << v.dump();
  }
  EXPECT_EQ(fw::detail::page_answer(true, fw::Answer("[]")), R"({"ok":true,"value":"[]"})");
}

// The page's answer for each kind of value, with byte strings and JSON text answers found at any
// depth, and text that is not UTF-8 replaced rather than thrown on.
TEST(PageAnswer, WritesEachValueAsThePageReadsIt) {
  struct Case {
    bool ok;
    fw::Answer value;
    std::string page;
  };
  // Bytes at the top level go under "bytes" instead of "value", while nested ones become a base64
  // string in place: the bytes 1 and 2 give "AQI=".
  const std::vector<Case> cases = {
      {true, fw::Answer::array({{{"a", 1}, {"b", "x"}}}), R"({"ok":true,"value":[{"a":1,"b":"x"}]})"},
      {true, nullptr, R"({"ok":true,"value":null})"},
      {true, fw::Answer::binary({1, 2}), R"({"ok":true,"bytes":"AQI="})"},
      {true, {{"file", {{"bytes", fw::Answer::binary({1, 2})}}}}, R"({"ok":true,"value":{"file":{"bytes":"AQI="}}})"},
      {true, fw::Answer::array({1, fw::json_text_answer("[2]")}), R"({"ok":true,"value":[1,[2]]})"},
      {true, fw::Answer("a\xff"), "{\"ok\":true,\"value\":\"a\xef\xbf\xbd\"}"},
      {false, fw::Answer("no such file"), R"({"ok":false,"error":"no such file"})"},
  };
  for (const Case& c : cases) {
    // The default dump throws on text that is not UTF-8, which one case contains, so the label for
    // failures replaces such bytes too.
    const std::string shown = c.value.dump(-1, ' ', false, fw::Answer::error_handler_t::replace);
    EXPECT_EQ(fw::detail::page_answer(c.ok, c.value), c.page) << shown;
    if (c.ok && !c.value.is_binary()) {
      // Cuts the bare value out of the expected page: the prefix has 19 characters and the closing
      // brace is one more, hence 20. For null the page is 24 characters long, which leaves 4.
      // Top-level bytes are left out because their page has no "value" part.
      EXPECT_EQ(fw::detail::dump_for_page(c.value), c.page.substr(std::string_view(R"({"ok":true,"value":)").size(),
                                                                  c.page.size() - 20)) << shown;
    }
  }
}

TEST(Permissions, LabelPatterns) {
  struct Case { std::string pattern, label; bool match; };
  // A star stands for any run of characters and a question mark for one, so "ma*" covers "main"
  // through "in". The whole label has to match, and an empty pattern does not match "main".
  for (const auto& c : std::vector<Case>{{"*", "main", true}, {"main", "main", true}, {"ma*", "main", true},
                                         {"m?in", "main", true}, {"other", "main", false}, {"", "main", false},
                                         {"*n", "main", true}, {"*x*", "main", false}}) {
    EXPECT_EQ(fw::label_matches(c.pattern, c.label), c.match) << c.pattern << " " << c.label;
  }
}

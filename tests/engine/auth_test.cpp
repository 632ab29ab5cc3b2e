/*
 * Drives the sign-in check against a fake agent process and looks at what it leaves behind: the
 * JSON answer, the stored profile row, file modes, the agent's own record file and the log lines.
 * The fixture points the environment at the fake agent and shares one instance registry between
 * the tests' lookups and the auth manager; its tests then call check(), which blocks until the
 * command has answered. An agent outlives the check that started it, so a test that needs another
 * agent behaviour must clean up the running instance first. The last two tests need no agent: they
 * cover the starter workspace list and the reading and printing of authenticate replies.
 */
#include "auth/manager.h"
#include "commands/auth.h"
#include "database/connection.h"
#include "engine_support.h"
#include "sorvanti/log.h"
#include "engine/instance.h"
#include "workspace/registry.h"

using namespace engine_test;
namespace sv_auth = sorvanti::auth;
namespace sv_velka = sorvanti::velka;

namespace {

// Keeps every log line at the given level and above (info by default).
class CaptureLog : public sv::log::Subscriber {
 public:
  explicit CaptureLog(sv::log::Level least = sv::log::Level::Info) : least_(least) {}
  bool enabled(sv::log::Level level, std::string_view) const override {
    return level >= least_;
  }
  void write(const sv::log::Record& r) override {
    // Records can arrive from the app's runtime threads while the test thread reads, so writing
    // and copying out take the same mutex.
    std::lock_guard l(mu_);
    std::string line(r.message);
    // Fields are flattened into the text as " name=value", so a search through the lines also
    // covers values that were logged as fields and not in the message.
    for (auto& f : *r.fields) line += " " + f.name + "=" + f.value;
    lines_.push_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  sv::log::Level least_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct ProfileRow {
  std::string user_id, user_name, email, avatar, method_id;
  std::int64_t created_at, updated_at;
};

// Reads the single profile row (id 1) through a connection of its own. The result is empty when
// the database cannot be opened, the query cannot be prepared or there is no row; callers cannot
// tell these apart.
std::optional<ProfileRow> profile_row(const fs::path& data) {
  auto db = sorvanti::db::open_database(data);
  if (!db) return std::nullopt;
  auto st = db->prepare(
      "SELECT user_id, user_name, email, avatar, method_id, created_at, updated_at FROM "
      "user_profile WHERE id = 1");
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return ProfileRow{st->column_text(0), st->column_text(1), st->column_text(2),
                    st->column_text(3), st->column_text(4), st->column_int64(5),
                    st->column_int64(6)};
}

class AuthTest : public ::testing::Test {
 protected:
  // Members are built from top to bottom and destroyed in reverse. The folder comes first because
  // later initializers use its path, and the environment is set before the app and the managers
  // are built.
  TempDir tmp;
  fs::path record = tmp / "record.jsonl";
  EnvVar bin{"VELKA_BIN_PATH", fake_agent_entry().string()};
  EnvVar rec{"FAKE_AGENT_RECORD", record.string()};
  EnvVar scenario{"FAKE_AGENT_SCENARIO", "lifetime=120000"};
  std::shared_ptr<TestApp> app = std::make_shared<TestApp>(tmp / "app");
  std::shared_ptr<sv_velka::VelkaInstanceManager> registry =
      std::make_shared<sv_velka::VelkaInstanceManager>();
  std::shared_ptr<sv_auth::AuthManager> manager =
      std::make_shared<sv_auth::AuthManager>(std::make_shared<sv_auth::AuthCache>(), registry);

  void SetUp() override {
    sv_velka::LaunchOptions o;
    // The range starts at 30000 + (pid % 2000) * 10, so port_count must not exceed that step of
    // 10. Process 12345 gets 33450 to 33459.
    o.first_port = private_first_port();
    o.port_count = 10;
    o.ready_timeout = std::chrono::seconds(15);
    registry->set_launch_options(o);
    // Registry and manager each take their own client tuning, so the same short retry settings are
    // given to both.
    auto fast = [](::acp::VelkaOptions& opts) {
      opts.connect_retry_delay = std::chrono::milliseconds(100);
      opts.connect_attempts = 2;
    };
    registry->set_client_tuning(fast);
    manager->set_client_tuning(fast);
    manager->set_request_timeout(std::chrono::seconds(10));
  }

  fs::path starter_dir() const { return app->paths().app_data / "workspaces" / "starter"; }

  // Passing references into the task is fine because run_task waits for the answer, or aborts the
  // whole process after 90 seconds, before this returns.
  sv::Result<nlohmann::ordered_json> check() {
    return run_task(*app, sorvanti::commands::auth_is_authorized(*manager, *app));
  }
};

TEST_F(AuthTest, SignedInUserIsStoredAndTheAgentIsReused) {
  auto log = std::make_shared<CaptureLog>();
  sv::log::reset_for_tests();
  sv::log::install(log);
  testing::internal::CaptureStdout();

  auto first = check();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->dump(), R"({"authenticated":true})");
  auto row = profile_row(app->paths().app_data);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->user_id, "user-0001");
  EXPECT_EQ(row->user_name, "Test User");
  EXPECT_EQ(row->email, "tester@example.invalid");
  EXPECT_EQ(row->avatar, "https://example.invalid/avatar.png");
  EXPECT_EQ(row->method_id, "oauth-velka");
  // A first sign-in writes one value to both stamps; the second check below relies on this
  // starting point.
  EXPECT_EQ(row->created_at, row->updated_at);

  // The request names the check's method.
  bool sent = false;
  for (auto& r : record_of_kind(record, "recv")) {
    // The record keeps each received message as a string inside its own JSON line, hence the
    // second parse.
    auto f = nlohmann::json::parse(r["text"].get<std::string>());
    if (f.value("method", "") == "authenticate") {
      sent = true;
      EXPECT_EQ(f["params"], nlohmann::json({{"methodId", "oauth-velka"}}));
    }
  }
  EXPECT_TRUE(sent);

  // The agent started for the check is the starter workspace's registered instance; the next
  // check reuses it instead of starting another one.
  const std::string starter_id = sorvanti::workspace::workspace_id_for_path(starter_dir().string());
  auto instance = run_task(*app, sv_velka::get_instance(*registry, starter_id));
  ASSERT_TRUE(instance);
  EXPECT_TRUE(instance->healthy);

  // Two quick checks could otherwise get the same timestamp, and the strict comparison of
  // updated_at below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto second = check();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["authenticated"], true);
  EXPECT_EQ(record_of_kind(record, "start").size(), 1u);
  auto again = profile_row(app->paths().app_data);
  ASSERT_TRUE(again);
  // The second sign-in updates the existing row: created_at stays and only updated_at moves on.
  EXPECT_EQ(again->created_at, row->created_at);
  EXPECT_GT(again->updated_at, row->updated_at);

  // The user's e-mail shows neither on standard output nor in info-level lines.
  const std::string out = testing::internal::GetCapturedStdout();
  sv::log::reset_for_tests();
  EXPECT_EQ(out.find("tester@example.invalid"), std::string::npos) << out;
  for (const auto& line : log->lines())
    EXPECT_EQ(line.find("tester@example.invalid"), std::string::npos) << line;
}

TEST_F(AuthTest, DebugLinesHideTheEmailToo) {
  auto log = std::make_shared<CaptureLog>(sv::log::Level::Trace);
  sv::log::reset_for_tests();
  sv::log::install(log);
  auto old_global = sv::log::global_level();
  sv::log::set_global_level(sv::log::Level::Debug);
  sv::log::set_max_level(sv::log::Level::Debug);
  testing::internal::CaptureStdout();
  auto r = check();
  const std::string out = testing::internal::GetCapturedStdout();
  // The global level is put back before the first ASSERT, because a failing ASSERT leaves the test
  // at once and later tests would inherit the Debug level.
  sv::log::set_global_level(old_global);
  sv::log::reset_for_tests();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["authenticated"], true);
  auto lines = log->lines();
  // The reply did reach the debug lines (so the check below means something)...
  bool reply_logged = false;
  for (const auto& line : lines) reply_logged = reply_logged || line.find("user-0001") != std::string::npos;
  EXPECT_TRUE(reply_logged);
  // ...but never the address.
  EXPECT_EQ(out.find("tester@example.invalid"), std::string::npos) << out;
  for (const auto& line : lines) EXPECT_EQ(line.find("tester@example.invalid"), std::string::npos) << line;
}

TEST_F(AuthTest, SignInFoldersArePrivateWhateverTheUmask) {
  // With a umask of 0 the system removes no permission bits, so a folder made with default rights
  // would show up as 0777. The umask belongs to the whole process and therefore also applies to
  // the runtime threads that do the work.
  mode_t old = ::umask(0);
  auto r = check();
  ::umask(old);
  ASSERT_TRUE(r) << r.error();
  for (const auto& dir : {app->paths().app_data / "workspaces", starter_dir()}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    // The mask drops the file type but keeps setuid, setgid and sticky: 040700 & 07777 is 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
  struct stat db {};
  ASSERT_EQ(::stat((app->paths().app_data / "calendar_events.db").c_str(), &db), 0);
  EXPECT_EQ(db.st_mode & 07777, 0600u);
}

TEST_F(AuthTest, AnswersWithoutSuccessStoreNothing) {
  for (const std::string variant : {"authenticate=fail", "authenticate=no_method_id",
                                    "authenticate=error:-32000:Denied"}) {
    SCOPED_TRACE(variant);
    fs::create_directories(starter_dir());
    // The fake agent takes its variant from this file in the starter workspace, so the folder has
    // to exist before the check would create it.
    write_file(starter_dir() / ".fake-agent", variant);
    // A fresh agent for each variant.
    run_task(*app, [](sv_velka::VelkaInstanceManager& r) -> asio::awaitable<int> {
      auto g = co_await r.lock();
      // The ids are copied first, since cleanup_instance works on the same maps and removing
      // entries while iterating would invalidate the loop.
      auto ids = std::vector<std::string>();
      for (auto& [id, _] : r.maps().instances) ids.push_back(id);
      for (auto& id : ids) sv_velka::cleanup_instance(r.maps(), id);
      co_return 0;
    }(*registry));
    auto r = check();
    // A refusal, an unusable reply and an error reply from the agent all count as a completed
    // check that says false. Only a check that cannot be carried out, as in the next test, returns
    // an error.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["authenticated"], false);
    EXPECT_FALSE(profile_row(app->paths().app_data));
  }
}

TEST_F(AuthTest, NoAgentProgramIsAnError) {
  // Overrides the fixture's value for this test only. PATH, HOME and the npm prefix are redirected
  // as well, because the locator searches all of them.
  EnvVar none("VELKA_BIN_PATH", std::nullopt);
  EnvVar path("PATH", (tmp / "nothing").string());
  EnvVar h("HOME", (tmp / "home").string());
  EnvVar npm("npm_config_prefix", (tmp / "npm").string());
  auto r = check();
  ASSERT_FALSE(r);
  const std::string head =
      "[Step 2/3 - ensure_instance] Velka CLI not found. Please install via:\n  npm install -g "
      "velka-cli\n\nSearch notes:\nSidecar bundle checked but not found: ";
  // rfind with position 0 is a "starts with" test. The expected head stops where the path of the
  // temporary folder begins.
  EXPECT_EQ(r.error().rfind(head, 0), 0u) << r.error();
  EXPECT_NE(r.error().find("\nNot found on PATH\n"), std::string::npos);
}

TEST(StarterWorkspace, TheCheckUsesTheRegistrysStarter) {
  namespace ws = sorvanti::workspace;
  TempDir tmp;
  auto list = ws::bootstrap_workspaces(tmp.path());
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->workspaces.size(), 1u);
  ASSERT_NE(list->starter(), nullptr);
  EXPECT_EQ(list->starter()->path, (tmp / "workspaces" / "starter").string());
  EXPECT_EQ(list->starter()->id, ws::workspace_id_for_path((tmp / "workspaces" / "starter").string()));
  EXPECT_TRUE(fs::is_directory(tmp / "workspaces" / "starter"));
  EXPECT_TRUE(fs::exists(tmp / "velka-workspaces.json"));

  // A registered starter (first in list order) is the one used; its entry is kept as written.
  write_file(tmp / "velka-workspaces.json",
             R"({"version":2,"activeId":"x","workspaces":[{"id":"ws-1","name":"A","path":"/a","preset":"minimal"},{"id":"ws-2","name":"S","path":"/s","preset":"starter"}]})");
  list = ws::bootstrap_workspaces(tmp.path());
  ASSERT_TRUE(list);
  // The file lists two workspaces and bootstrapping adds a third, yet starter() still returns ws-2
  // because it comes first among the starters.
  ASSERT_EQ(list->workspaces.size(), 3u);
  EXPECT_EQ(list->starter()->id, "ws-2");
  write_file(tmp / "velka-workspaces.json", "{broken");
  list = ws::bootstrap_workspaces(tmp.path());
  // An unreadable list is reported as an error and not replaced by a default one in the answer.
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().rfind("Failed to parse ", 0), 0u);
}

TEST(AuthenticateResult, Reading) {
  // A reply without "success" counts as successful, unknown keys are ignored and an absent text
  // field becomes an empty string. Only methodId is required here.
  auto full = sv_auth::read_authenticate_result(
      nlohmann::json::parse(R"({"methodId":"m","userName":"U","extra":1})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_TRUE(full->success);
  EXPECT_EQ(full->method_id, "m");
  EXPECT_EQ(full->user_name, "U");
  EXPECT_EQ(full->email, "");
  auto missing = sv_auth::read_authenticate_result(nlohmann::json::parse(R"({"success":true})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `methodId`");
  // Null is not the same as absent: a missing userName gets a default, a null one makes the whole
  // reply fail.
  auto null_name = sv_auth::read_authenticate_result(
      nlohmann::json::parse(R"({"methodId":"m","userName":null})"));
  EXPECT_FALSE(null_name);
  sv_auth::ACPAuthenticateResult r{true, "m", "u1", "Name \"Q\"", "a@b.c", ""};
  // Passing false prints the address in full; the default form used below leaves it out. Quotes
  // inside values are escaped.
  EXPECT_EQ(sv_auth::debug_form(r, false),
            R"(ACPAuthenticateResult { success: true, method_id: "m", user_id: "u1", user_name: "Name \"Q\"", email: "a@b.c", avatar: "" })");
  EXPECT_EQ(sv_auth::debug_form(r).find("a@b.c"), std::string::npos);
}

}  // namespace

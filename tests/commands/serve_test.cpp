// The commands reached the way the page reaches them over the loopback server (--serve).
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <future>
#include <regex>

#include "serve_call.h"
#include "served_app.h"
#include "sessions/event_logger.h"

#include "ipc_fixture.h"

namespace {

using namespace ipc_test;
namespace beast = boost::beast;
namespace http = beast::http;

// Calls commands over the loopback server and checks the HTTP status, the parsed body and, where
// key order matters, the exact text. Served builds the application in serve mode, learns the port
// and token from its address line, and passes both to every request through invoke(). A command
// that fails still answers with status 200 and carries ok false and the error in the body; another
// status means the request did not get as far as a command's answer.
struct Reply {
  unsigned status = 0;
  json body;
  std::string text;
};

class Served : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = root_dir_.path();
    fs::create_directories(root_ / "home");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    fw::Builder b;
    b.invoke_handler(sorvanti::commands::invoke_handler);
    b.direct_commands(sorvanti::commands::is_task_command);
    auto app = b.build(fw::Context{}, fw::RunMode::Serve);
    ASSERT_TRUE(app.ok()) << app.error();
    app_ = std::move(*app);

    // The address line on standard output names the address and the token.
    std::string line;
    // Fills run_ as well as line: the address is known only once the application is running, so
    // port_ and token_ cannot be set earlier.
    auto address = served_test::run_and_read_address(app_, run_, line);
    ASSERT_TRUE(address) << line;
    port_ = address->port;
    token_ = address->token;
  }

  void TearDown() override {
    if (app_) {
      app_->handle()->exit(0);
      // Waits for the loop to end while app_ still exists.
      run_.get();
    }
  }

  Reply invoke(const std::string& command, const json& args, const std::string& token) {
    auto answer = test_support::serve_call(port_, token, command, args.dump());
    Reply r;
    r.status = answer.status;
    r.text = std::move(answer.text);
    // The text of any other status is not assumed to be JSON, which parse would throw on. body
    // then stays null and text holds what arrived.
    if (r.status == 200) r.body = json::parse(r.text);
    return r;
  }

  test_support::TempDir root_dir_;
  fs::path root_;
  std::unique_ptr<fw::App> app_;
  std::future<int> run_;
  unsigned short port_ = 0;
  std::string token_;
};

TEST_F(Served, CommandsAnswerOverTheLoopbackBridge) {
  auto path = invoke("log_get_path", json::object(), token_);
  ASSERT_EQ(path.status, 200u);
  EXPECT_EQ(path.body, (json{{"ok", true}, {"value", (root_ / "data" / "com.sorvanti.desktop" / "logs").string()}}));

  // No session "s" was created, yet the answer is about the missing text key: arguments are
  // checked before the session matters.
  auto refused = invoke("velka_prompt", json{{"sessionId", "s"}}, token_);
  ASSERT_EQ(refused.status, 200u);
  EXPECT_EQ(refused.body,
            (json{{"ok", false},
                  {"error", "invalid args `text` for command `velka_prompt`: command velka_prompt missing required key text"}}));

  auto ws = root_ / "ws";
  fs::create_directories(ws);
  auto wrote = invoke("workspace_template_write",
                      json{{"workspacePath", ws.string()},
                           {"template", {{"id", "t1"}, {"title", "T"}, {"description", "d"}, {"prompt", "p"}}}},
                      token_);
  ASSERT_EQ(wrote.status, 200u);
  EXPECT_EQ(wrote.body["value"]["stdout"], "Wrote " + (ws / ".velka" / "commands" / "t1" / "template.yml").string());
  EXPECT_TRUE(fs::exists(ws / ".velka" / "commands" / "t1" / "template.yml"));
  // Records answer with their keys in declared order, not sorted.
  EXPECT_NE(wrote.text.find(R"({"ok":true,"value":{"ok":true,"status":0,"stdout":)"), std::string::npos)
      << wrote.text;

  auto unknown = invoke("no_such_command", json::object(), token_);
  EXPECT_EQ(unknown.body, (json{{"ok", false}, {"error", "Command no_such_command not found"}}));

  // The token is checked for a command that would otherwise succeed, so 401 can only come from the
  // token.
  EXPECT_EQ(invoke("log_get_path", json::object(), "wrong").status, 401u);
}

TEST_F(Served, SkillCommandsAnswerOverTheLoopbackBridge) {
  // The folder is not created here; installing the skill has to make it.
  const fs::path project = root_ / "project";
  auto made = invoke("install_skill_template",
                     json{{"projectDir", project.string()}, {"name", "notes"}, {"content", "Takes notes.\n"},
                          {"overwrite", false}},
                     token_);
  ASSERT_EQ(made.status, 200u);
  EXPECT_EQ(made.body["value"]["ok"], true) << made.text;
  auto listed = invoke("list_local_skills", json{{"projectDir", project.string()}}, token_);
  ASSERT_EQ(listed.status, 200u);
  const std::string path = (project / ".velka" / "skills" / "notes").string();
  // Keys in the order the page expects: name, path, description.
  EXPECT_EQ(listed.text, R"({"ok":true,"value":[{"name":"notes","path":")" + path +
                             R"(","description":"Takes notes."}]})");
  auto removed = invoke("uninstall_skill", json{{"projectDir", project.string()}, {"name", "notes"}}, token_);
  ASSERT_EQ(removed.status, 200u);
  EXPECT_EQ(removed.body["value"]["stdout"], "Removed skill notes");
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace

namespace {

// A list answered as written JSON text reaches the page as the same value a tree would give.
TEST_F(Served, CalendarRowsWrittenAsTextReachThePage) {
  // The same folder the application derives from XDG_DATA_HOME, so rows logged directly here are
  // the ones the command reads.
  const fs::path data = root_ / "data" / "com.sorvanti.desktop";
  constexpr int kRows = 40;
  for (int i = 0; i < kRows; ++i) {
    // Quotes, a line feed and non-ASCII characters in the row have to survive being written as
    // JSON text by hand.
    auto logged = sorvanti::velka::log_session_event(data, "s" + std::to_string(i), "/w/项目", "running",
                                                      "prompt \"" + std::to_string(i) + "\"\n中文");
    ASSERT_TRUE(logged) << logged.error();
  }
  // The end, 2 to the power 50, is far beyond the present time in seconds or milliseconds, so the
  // range leaves no row out.
  auto rows = invoke("calendar_query_events",
                     json{{"startTimestamp", 0}, {"endTimestamp", std::int64_t{1} << 50}, {"workspacePaths", {"/w/项目"}}},
                     token_);
  ASSERT_EQ(rows.status, 200u);
  ASSERT_EQ(rows.body["ok"], true) << rows.text;
  ASSERT_EQ(rows.body["value"].size(), static_cast<std::size_t>(kRows));
  // The workspace name is the last part of the path "/w/项目".
  EXPECT_EQ(rows.body["value"][0]["workspaceName"], "项目");
  EXPECT_EQ(rows.body["value"][0]["completedAt"], nullptr);
  // Compact, keys in the record's order, as the page has always received it.
  EXPECT_EQ(rows.text.rfind(R"({"ok":true,"value":[{"id":)", 0), 0u) << rows.text.substr(0, 80);
  nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(rows.text);
  // ordered_json keeps keys as they were read and dumps without spaces, so equal text shows that
  // the answer was compact and escaped the same way.
  EXPECT_EQ(ordered.dump(), rows.text);
  // A range that ends before it starts is answered with an empty list, not with an error.
  auto none = invoke("calendar_query_events", json{{"startTimestamp", 5}, {"endTimestamp", 4}}, token_);
  EXPECT_EQ(none.text, R"({"ok":true,"value":[]})");
}

}  // namespace

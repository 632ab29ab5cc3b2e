// The program's context and its permission table, enforced through a headless application.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "context/context.h"
#include "sorvanti/cpus.h"
#include "sorvanti/framework/app.h"
#include "sorvanti/framework/plugins.h"
#include "test_support.h"

using fw::json;

namespace {

// Holds what the Responder was handed for one command. When `ok` is false, `value` carries the
// refusal, which the tests compare as plain text; otherwise it is the command's result, possibly
// null, a list or binary data.
struct Answer {
  bool ok;
  json value;
};

// Runs a headless application on a thread of its own against a throwaway home folder, while the
// test body dispatches commands from the test thread and waits for each answer. The folder
// callbacks read the fixture's two lists at the moment they are called, so a test can change what
// is in scope while the application is running, provided it holds `workspaces_mu_`.
class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders.
    // Ids are reused, so whatever an earlier process left under the same name is removed before
    // the tree is built.
    root_ = std::filesystem::temp_directory_path() / ("fw-ctx-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "ws" / ".velka" / "skills");
    std::ofstream(root_ / "note.txt") << "hello";
    std::ofstream(root_ / "ws" / ".velka" / "file.md") << "x";
    // Building a std::string from a null pointer is undefined, hence the test for an unset HOME.
    // The text has to be copied, because the setenv that follows may invalidate the pointer getenv
    // returned.
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    fw::Builder b;
    b.plugin(fw::plugins::dialog());
    b.plugin(fw::plugins::fs());
    b.plugin(fw::plugins::opener());
    b.plugin(fw::plugins::shell());
    b.plugin(fw::plugins::process());
    b.plugin(fw::plugins::path());
    // The callback captures the fixture and returns a copy of the list made under the lock, so the
    // caller goes on working with its own copy when a test alters the list. Because of the
    // captured `this`, the callback must be taken out again before the fixture is destroyed, which
    // TearDown does.
    fw::set_workspace_folders([this](const std::filesystem::path&) {
      std::lock_guard lock(workspaces_mu_);
      return workspaces_;
    });
    // What previews may show: the home folder, unless a test narrows it.
    previews_ = {root_};
    fw::set_preview_folders([this](const std::filesystem::path&) {
      std::lock_guard lock(workspaces_mu_);
      return previews_;
    });
    auto app = b.build(sorvanti::context::generate_context(), fw::RunMode::Headless);
    ASSERT_TRUE(app.ok());
    app_ = std::move(*app);
    // The explicit launch::async matters: the default policy may defer the function until
    // run_.get(), and then run() would not start before TearDown.
    run_ = std::async(std::launch::async, [this] { return app_->run(); });
  }
  void TearDown() override {
    // The order counts. exit() asks run() to return, run_.get() waits until it has, and only then
    // is the application destroyed. The folder callbacks are cleared next because they point into
    // this fixture, and the folder tree goes last, when the application no longer exists to use
    // it.
    app_->handle()->exit(0);
    run_.get();
    app_.reset();
    fw::set_workspace_folders(nullptr);
    fw::set_preview_folders(nullptr);
    ::setenv("HOME", old_home_.c_str(), 1);
    // `old_path_` is filled only by fake_opener(), so an empty one means that PATH has nothing to
    // be restored to.
    if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(root_);
  }
  // Turns the asynchronous dispatch into a blocking call: the Responder fulfils a promise on this
  // stack frame and the test thread waits on its future. The ten-second check makes a command that
  // is slow to answer fail the test. It is an EXPECT because the ASSERT macros return without a
  // value and so cannot be used in a function that returns one.
  Answer call(const std::string& command, json args) {
    std::promise<Answer> p;
    auto f = p.get_future();
    app_->dispatch(fw::Invocation{command, std::move(args), fw::Responder([&p](bool ok, json v) { p.set_value({ok, std::move(v)}); })});
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return f.get();
  }

  // Puts a stand-in xdg-open first on PATH that records what it was asked to open.
  std::filesystem::path fake_opener() {
    // The script appends its first argument as one line to the log, so the log lists the launches
    // in order. Nothing creates the log beforehand: as long as it does not exist, the script has
    // not run, and tests use that to show that a refused request started nothing.
    auto bin = root_ / "bin";
    std::filesystem::create_directories(bin);
    auto log = root_ / "opened.txt";
    test_support::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n", true);
    // The previous PATH is kept for TearDown and also stays behind the new folder, so other
    // programs are still found while xdg-open resolves to the script.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
    return log;
  }
  // Adds to the list the workspace callback copies from. The application is already running when a
  // test calls this, so the change needs the lock.
  void register_workspace(const std::filesystem::path& folder) {
    std::lock_guard lock(workspaces_mu_);
    workspaces_.push_back(folder);
  }

  std::filesystem::path root_;
  std::string old_home_;
  std::string old_path_;
  // Guards `previews_` as well as `workspaces_`; both are read from callbacks given to the
  // application and changed by test bodies.
  std::mutex workspaces_mu_;
  std::vector<std::filesystem::path> workspaces_;
  std::vector<std::filesystem::path> previews_;
  std::unique_ptr<fw::App> app_;
  std::future<int> run_;
};

}  // namespace

TEST(Context, OneMainWindowAndTheEmbeddedPage) {
  auto ctx = sorvanti::context::generate_context();
  // This has to be an ASSERT, since the checks below index windows[0], which would be out of
  // bounds in an empty list. The same goes for the null check on `index`, which is dereferenced
  // right after it.
  ASSERT_EQ(ctx.windows.size(), 1u);
  EXPECT_EQ(ctx.windows[0].label, "main");
  EXPECT_EQ(ctx.windows[0].title, "Velka - Work with you");
  EXPECT_EQ(ctx.windows[0].width, 1180);
  EXPECT_EQ(ctx.windows[0].height, 820);
  EXPECT_FALSE(ctx.windows[0].center);
  EXPECT_EQ(ctx.version, "0.2.0");
  const fw::Asset* index = ctx.assets.find("/index.html");
  ASSERT_NE(index, nullptr);
  auto html = fw::decompress_asset(*index);
  ASSERT_TRUE(html.has_value());
  EXPECT_NE(html->find("id=\"root\""), std::string::npos);
  // 104, and the asset protocol's conversion of a path into an address.
  EXPECT_EQ(ctx.permissions.allowed.size(), 105u);
  // The exact totals make any command added to or dropped from the table show up here, so a change
  // to the permissions has to be made in this test too. This line also names the one entry that
  // the total alone would not identify.
  EXPECT_EQ(ctx.permissions.allowed.count("plugin:asset|convert"), 1u);
  EXPECT_EQ(ctx.asset_protocol_scope, std::vector<std::string>{"$PREVIEW/**"});
  EXPECT_EQ(ctx.permissions.denied.size(), 5u);
}

// Two kinds of refusal are told apart. A command that is missing from the table is refused by its
// name with the ACL text, whatever its arguments. A command in the table, such as read_file or
// open_url, gets as far as its own scope check and is refused with a text that names the path or
// address.
TEST_F(ContextTest, PluginCommandsOutsideTheTableAreRefused) {
  struct Case {
    std::string command;
    json args;
    std::string error;  // empty: succeeds
  };
  // The temporary folder may itself be reached through a symbolic link. The canonical form gives
  // the cases paths that are already resolved, so a refusal comes from the rule being tested and
  // not from the way the folder is spelled.
  std::string home = std::filesystem::canonical(root_).string();
  std::vector<Case> cases = {
      {"plugin:shell|spawn", {{"program", "sidecars/node"}, {"sidecar", true}}, "Command plugin:shell|spawn not allowed by ACL"},
      {"plugin:shell|execute", {{"program", "sh"}}, "Command plugin:shell|execute not allowed by ACL"},
      {"plugin:shell|kill", {{"pid", 1}}, "Command plugin:shell|kill not allowed by ACL"},
      {"plugin:dialog|save", json::object(), "Command plugin:dialog|save not allowed by ACL"},
      {"plugin:dialog|message", json::object(), "Command plugin:dialog|message not allowed by ACL"},
      {"plugin:fs|write_file", {{"path", home + "/x"}}, "Command plugin:fs|write_file not allowed by ACL"},
      {"plugin:window|close", json::object(), "Command plugin:window|close not allowed by ACL"},
      {"plugin:fs|read_file", {{"path", "/etc/hostname"}}, "forbidden path: /etc/hostname"},
      {"plugin:fs|read_file", {{"path", home + "/note.txt"}}, ""},
      {"plugin:fs|read_file", {{"path", "file://" + home + "/note.txt"}}, ""},
      {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd"},
      {"plugin:opener|open_url", {{"url", "javascript:alert(1)"}}, "Not allowed to open url javascript:alert(1)"},
      {"plugin:opener|open_path", {{"path", home + "/ws"}}, "Not allowed to open path " + home + "/ws"},
      {"plugin:opener|open_path", {{"path", home + "/ws/.velka/file.md"}}, "Not allowed to open path " + home + "/ws/.velka/file.md"},
      {"plugin:opener|reveal_item_in_dir", {{"paths", {home + "/note.txt"}}}, "Not allowed to open path " + home + "/note.txt"},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(a.ok) << c.command << " " << a.value;
    } else {
      EXPECT_FALSE(a.ok) << c.command;
      EXPECT_EQ(a.value, c.error) << c.command;
    }
  }
  // A symbolic link inside the home folder does not lead outside it.
  std::filesystem::create_symlink("/etc/hostname", root_ / "link");
  // The link lies inside the home folder and its target outside, so the scope must be judged on
  // the resolved path. The refusal still quotes the path as it was asked for and does not give the
  // target away.
  auto via_link = call("plugin:fs|read_file", {{"path", home + "/link"}});
  EXPECT_FALSE(via_link.ok);
  EXPECT_EQ(via_link.value, "forbidden path: " + home + "/link");
}

TEST_F(ContextTest, PathCommandsAnswerThePagesPathTexts) {
  // Not made canonical, unlike in the other tests: SetUp puts exactly this text into HOME, and the
  // path commands are expected to build their answers from it as it stands.
  const std::string home = root_.string();
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string command;
    json args;
    json answer;        // when `error` is empty
    std::string error;  // else the refusal
  };
  // The answers are compared as JSON, so a case can expect true or false as well as text. To trace
  // one: joining "/a/", "/b", "", "./c/.." and "d//" gives "/a/b/d", because the empty item adds
  // nothing, "c" and ".." cancel out, and repeated and trailing slashes go. resolve differs from
  // join in starting over at "/c", which gives "/c/e". A name such as ".txt" counts as a whole
  // name, so basename does not strip it to nothing and extname finds no extension in ".bashrc".
  std::vector<Case> cases = {
      // The folders the page asks for, by its name and by its BaseDirectory number.
      {"resolve_directory", {{"directory", "home"}}, home, ""},
      {"resolve_directory", {{"directory", 21}}, home, ""},
      {"resolve_directory", {{"directory", "home"}, {"path", "Velka/Workspace/"}}, home + "/Velka/Workspace", ""},
      {"resolve_directory", {{"directory", "appData"}}, home + "/data/com.sorvanti.desktop", ""},
      {"resolve_directory", {{"directory", 16}, {"path", nullptr}}, home + "/cache/com.sorvanti.desktop", ""},
      {"resolve_directory", {{"directory", "desktop"}}, nullptr, "unknown directory \"desktop\""},
      {"resolve_directory", {{"directory", 99}}, nullptr, "unknown directory 99"},
      {"resolve_directory", json::object(), nullptr, "invalid args `directory` for command `resolve_directory`: expected a directory"},
      {"resolve_directory", {{"directory", "home"}, {"path", 3}}, nullptr, "invalid args `path` for command `resolve_directory`: expected a string"},
      // Joined in order and made normal; a later absolute item does not start over.
      {"join", {{"paths", json::array({"/home/u", ".velka", "skills"})}}, "/home/u/.velka/skills", ""},
      {"join", {{"paths", json::array({"/a/", "/b", "", "./c/..", "d//"})}}, "/a/b/d", ""},
      {"join", {{"paths", json::array({"a", "../../b"})}}, "../b", ""},
      {"join", {{"paths", json::array()}}, ".", ""},
      {"join", {{"paths", "a"}}, nullptr, "invalid args `paths` for command `join`: expected a list of strings"},
      {"join", {{"paths", json::array({"a", 1})}}, nullptr, "invalid args `paths` for command `join`: expected a list of strings"},
      {"normalize", {{"path", "/a//b/./c/../"}}, "/a/b", ""},
      {"normalize", {{"path", "/../x"}}, "/x", ""},
      {"normalize", {{"path", "~/Velka"}}, "~/Velka", ""},
      {"normalize", {{"path", ""}}, ".", ""},
      // From the last absolute item; without one, from the working folder.
      {"resolve", {{"paths", json::array({"/a", "b", "/c", "d/../e"})}}, "/c/e", ""},
      {"resolve", {{"paths", json::array({"x", "./y"})}}, cwd + "/x/y", ""},
      {"basename", {{"path", "/a/b.txt"}}, "b.txt", ""},
      {"basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, "b", ""},
      {"basename", {{"path", "/a/.txt"}, {"ext", ".txt"}}, ".txt", ""},
      {"basename", {{"path", "/a/b//"}}, "b", ""},
      {"basename", {{"path", "/"}}, nullptr, "/ has no file name"},
      {"dirname", {{"path", "/a/b/"}}, "/a", ""},
      {"dirname", {{"path", "/a"}}, "/", ""},
      {"dirname", {{"path", "//a"}}, "/", ""},
      {"dirname", {{"path", "a/b"}}, "a", ""},
      {"dirname", {{"path", "a"}}, nullptr, "a has no parent folder"},
      {"dirname", {{"path", "/"}}, nullptr, "/ has no parent folder"},
      {"extname", {{"path", "/a/b.tar.gz"}}, "gz", ""},
      {"extname", {{"path", "/a/.bashrc"}}, nullptr, "/a/.bashrc has no extension"},
      {"extname", {{"path", "/a.d/b"}}, nullptr, "/a.d/b has no extension"},
      {"extname", {{"path", "/a/b."}}, nullptr, "/a/b. has no extension"},
      {"is_absolute", {{"path", "/a"}}, true, ""},
      {"is_absolute", {{"path", "~/a"}}, false, ""},
      {"is_absolute", {{"path", ""}}, false, ""},
      {"is_absolute", json::object(), nullptr, "invalid args `path` for command `is_absolute`: expected a string"},
  };
  for (const auto& c : cases) {
    auto a = call("plugin:path|" + c.command, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(a.ok) << c.command << " " << c.args << ": " << a.value;
      EXPECT_EQ(a.value, c.answer) << c.command << " " << c.args;
    } else {
      EXPECT_FALSE(a.ok) << c.command << " " << c.args << ": " << a.value;
      EXPECT_EQ(a.value, c.error) << c.command << " " << c.args;
    }
  }
  // The table holds these eight and no other command of the plugin.
  auto other = call("plugin:path|relative", {{"from", "/a"}, {"to", "/b"}});
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.value, "Command plugin:path|relative not allowed by ACL");
}

TEST(Scopes, PathGlobs) {
  struct Case { std::string pattern, path; bool match; };
  for (const auto& c : std::vector<Case>{
           {"/h/**", "/h/a/b.txt", true}, {"/h/**", "/other/a", false}, {"**/.velka", "/w/p/.velka", true},
           {"**/.velka", "/w/.velka/file.md", false}, {"**/.velka/skills", "/w/.velka/skills", true},
           {"**/.velka/skills", "/w/.velka/skills/x", false}, {"/h/*.txt", "/h/a.txt", true},
           {"/h/*.txt", "/h/d/a.txt", false}, {"/h/**/x", "/h/x", true}}) {
    EXPECT_EQ(fw::path_glob_matches(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
  }
}

TEST_F(ContextTest, FileReadsTakeOnlyRegularFilesUpToALimit) {
  std::string home = std::filesystem::canonical(root_).string();
  // A FIFO nobody writes to would hold the reading thread for ever.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  // Sparse: its size is over the limit without using the disk.
  {
    // The temporary stream creates an empty file and closes it at the end of the statement.
    // Resizing then sets the length to 65 MiB, 68157440 bytes, which is just above the limit of
    // 67108864 that the refusal quotes.
    std::ofstream(root_ / "huge.bin");
    std::filesystem::resize_file(root_ / "huge.bin", 65ull * 1024 * 1024);
  }
  // The answer itself is part of the test: a plain blocking open of the pipe would wait for a
  // writer, and call() would report the missing answer after ten seconds.
  auto fifo = call("plugin:fs|read_file", {{"path", home + "/pipe"}});
  EXPECT_FALSE(fifo.ok);
  EXPECT_EQ(fifo.value, "failed to open file at path: " + home + "/pipe with error: not a regular file");
  auto huge = call("plugin:fs|read_file", {{"path", home + "/huge.bin"}});
  EXPECT_FALSE(huge.ok);
  EXPECT_EQ(huge.value, "failed to open file at path: " + home + "/huge.bin with error: larger than 67108864 bytes");
  auto note = call("plugin:fs|read_file", {{"path", home + "/note.txt"}});
  EXPECT_TRUE(note.ok) << note.value;
}

TEST_F(ContextTest, OpeningAFileThatVanishedAfterTheCheckIsAnAnswer) {
  std::string home = std::filesystem::canonical(root_).string();
  std::filesystem::create_directories(root_ / "gone" / ".velka");
  // Hold every thread of the blocking pool, so the file can go between the scope check (on the
  // command thread) and the open (on the pool).
  std::promise<void> release;
  // Shared, because every blocking task waits on the same signal and each lambda needs its own
  // copy; a plain std::future cannot be copied.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  // Must equal the real size of the pool. With fewer tasks a free thread could open the folder
  // before it is removed; with more, the extra ones would never start and the wait for `held`
  // would fail. Two usable processors give 4 tasks, sixteen give 16.
  unsigned threads = std::max(4u, sv::cpus::usable());  // the pool's size
  for (unsigned i = 0; i < threads; ++i) {
    boost::asio::post(app_->handle()->blocking_pool(), [released, &held] {
      ++held;
      released.wait();
    });
  }
  ASSERT_TRUE(test_support::wait_until([&] { return held.load() == static_cast<int>(threads); }));
  std::promise<Answer> answered;
  // Dispatched by hand because call() would wait here for an answer that cannot come until the
  // pool is released, and the folder has to be removed in between.
  app_->dispatch(fw::Invocation{"plugin:opener|open_path", json{{"path", home + "/gone/.velka"}},
                                fw::Responder([&answered](bool ok, json v) { answered.set_value({ok, std::move(v)}); })});
  // The call passed the scope check once it waits for the pool; then the folder goes.
  auto version = call("plugin:app|version", json::object());
  // This answer shows that the command thread has moved past the open_path request, which relies
  // on commands being taken in the order they were dispatched. It also arrives while every pool
  // thread is held, so the version command does not need the pool.
  EXPECT_TRUE(version.ok);
  std::filesystem::remove_all(root_ / "gone");
  release.set_value();
  auto f = answered.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto a = f.get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "Failed to open " + home + "/gone/.velka: No such file or directory");
  // A failed open must cost no more than its own answer, so a further command is sent to see that
  // the application still serves.
  EXPECT_TRUE(call("plugin:app|version", json::object()).ok);
}

TEST_F(ContextTest, HostileArgumentTypesNeverEndTheProgram) {
  auto ctx = sorvanti::context::generate_context();
  std::string home = std::filesystem::canonical(root_).string();
  // Every argument name a plugin reads, with values of the wrong type, and payloads that are
  // not objects at all.
  std::vector<json> hostile = {
      json::array({1, 2}), json("text"), json(7), json(nullptr), json(true),
      {{"path", 5}}, {{"path", json::array()}}, {{"path", {{"a", 1}}}},
      {{"url", 5}}, {{"url", json::array({"https://x"})}},
      {{"paths", "x"}}, {{"paths", json::array({1, json::object()})}}, {{"paths", json::array()}},
      {{"options", "yes"}}, {{"options", 1}},
      {{"options", {{"directory", "yes"}}}}, {{"options", {{"multiple", 1}}}},
      {{"options", {{"title", json::array()}}}}, {{"options", {{"defaultPath", 5}}}},
      {{"options", {{"filters", "x"}}}}, {{"options", {{"filters", json::array({1})}}}},
      {{"options", {{"filters", json::array({{{"name", 1}, {"extensions", "png"}}})}}}},
      {{"options", {{"filters", json::array({{{"extensions", json::array({1})}}})}}}},
      {{"event", 5}}, {{"event", "e"}, {"payload", json::array()}},
      {{"code", "x"}}, {{"code", 1e300}}, {{"code", json::array()}},
  };
  // Guards against a loop that passes because it tested next to nothing. The table has 105
  // entries, of which at most two are skipped, and each of the rest gets 28 payloads, so at least
  // 2884 calls are made.
  int calls = 0;
  // Walks the table itself and not a written list, so a command added later gets the same payloads
  // without a change here.
  for (const auto& [command, grants] : ctx.permissions.allowed) {
    // These two end the program by design (whatever their arguments); exit's are checked below.
    if (command == "plugin:process|exit" || command == "plugin:process|restart") continue;
    for (const auto& args : hostile) {
      auto a = call(command, args);
      ++calls;
      // A success or any ordinary refusal will do, since some payloads are harmless to some
      // commands. What must not appear is the text saying that the command was dropped.
      if (!a.ok && a.value.is_string()) {
        EXPECT_EQ(a.value.get<std::string>().find("the command was dropped"), std::string::npos) << command << " " << args;
      }
    }
    // A binary payload, as a page may send one.
    std::promise<Answer> p;
    // Sent without call(), which takes only JSON arguments. The content of the answer is left
    // open; only its arrival is checked.
    app_->dispatch(fw::Invocation{command, std::vector<std::uint8_t>{0xff, 0x00, 0x7b},
                                  fw::Responder([&p](bool ok, json v) { p.set_value({ok, std::move(v)}); })});
    auto f = p.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << command;
  }
  EXPECT_GT(calls, 1000);
  // Wrong types get the argument error rather than reaching the window or the pool.
  auto dialog = call("plugin:dialog|open", {{"options", {{"directory", "yes"}}}});
  EXPECT_FALSE(dialog.ok);
  EXPECT_EQ(dialog.value, "invalid args `options` for command `open`: `directory` must be a boolean");
  // A code let through would end the application in the middle of the test. 4294967296 is 2 to the
  // power 32, which becomes 0 when cut to 32 bits and would then look like a normal exit; 1e300
  // fits no integer type at all.
  for (const json& code : {json("x"), json(1e300), json(4294967296LL), json::array()}) {
    auto exit = call("plugin:process|exit", {{"code", code}});
    EXPECT_FALSE(exit.ok) << code;
    EXPECT_EQ(exit.value, "invalid args `code` for command `exit`: expected i32");
  }
  // Still answering.
  auto version = call("plugin:app|version", json::object());
  EXPECT_TRUE(version.ok);
  EXPECT_EQ(version.value, "0.2.0");
}

TEST_F(ContextTest, FileReadsCheckTheScopeBeforeTheFileSystem) {
  std::string home = std::filesystem::canonical(root_).string();
  // Outside the scope, a path that exists and one that does not get the same answer; so do
  // links that lead outside, whether or not their target exists.
  std::filesystem::create_symlink("/etc/no-such-file-here", root_ / "dangling");
  std::filesystem::create_symlink("/etc/hostname", root_ / "outside");
  std::filesystem::create_symlink("/etc", root_ / "etc-link");
  // The target is relative, so it is resolved against the folder of the link. That makes a chain
  // of two links, of which the first stays inside the home folder and only the second leaves it.
  std::filesystem::create_symlink("dangling", root_ / "chained");
  for (const std::string& path :
       {std::string("/etc/hostname"), std::string("/etc/no-such-file-here"), home + "/../../etc/no-such-file-here",
        home + "/dangling", home + "/outside", home + "/chained", home + "/etc-link/no-such-file-here",
        home + "/etc-link/hostname"}) {
    auto a = call("plugin:fs|read_file", {{"path", path}});
    EXPECT_FALSE(a.ok) << path;
    // The refusal repeats the path as given, so the texts differ only in what the caller already
    // knew. If the file system were asked first, a missing target would show up as a different
    // error.
    EXPECT_EQ(a.value, "forbidden path: " + path);
  }
  // Inside it, a missing file is told as such.
  auto missing = call("plugin:fs|read_file", {{"path", home + "/none.txt"}});
  EXPECT_EQ(missing.value,
            "failed to open file at path: " + home + "/none.txt with error: No such file or directory (os error 2)");
}

TEST_F(ContextTest, PathArgumentsWithANulAreRefused) {
  std::string home = std::filesystem::canonical(root_).string();
  auto log = fake_opener();
  // The length is needed: built from the literal alone, the string would stop at the NUL and be
  // empty, and the cases below would then name ordinary paths.
  const std::string nul("\0", 1);
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  std::vector<Case> cases = {
      // The text up to the NUL names a file in scope; what follows must not be dropped silently.
      {"plugin:fs|read_file", {{"path", home + "/note.txt" + nul + "/x"}}, "invalid args `path` for command `read_file`: expected a path"},
      {"plugin:fs|read_file", {{"path", "file://" + home + "/note.txt%00.png"}}, "invalid args `path` for command `read_file`: expected a path"},
      {"plugin:opener|open_path", {{"path", home + "/ws/.velka" + nul + "x"}}, "Not allowed to open path " + home + "/ws/.velka" + nul + "x"},
      {"plugin:opener|reveal_item_in_dir", {{"paths", {home + "/ws/.velka" + nul}}}, "Not allowed to open path " + home + "/ws/.velka" + nul},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command << " " << a.value;
    EXPECT_EQ(a.value, c.error) << c.command;
  }
  // The text before the NUL names a .velka folder, which the opener accepts. The missing log shows
  // that no shortened path reached xdg-open, which the refusal text alone would not prove.
  EXPECT_FALSE(std::filesystem::exists(log)) << test_support::read_file(log);
}

TEST_F(ContextTest, FileUrlsDecodeEveryEscape) {
  std::string home = std::filesystem::canonical(root_).string();
  // Escapes anywhere, the very end of the text included.
  for (const std::string& url : {"file://" + home + "/note.tx%74", "file://" + home + "/note%2Etxt",
                                 "file://" + home + "%2Fnote.txt"}) {
    // %74 is "t", %2E is "." and %2F is "/", so each address leads to the note.txt written by
    // SetUp. The first ends right after its two hex digits, where a decoder that expects another
    // character would leave the escape as it is.
    auto a = call("plugin:fs|read_file", {{"path", url}});
    ASSERT_TRUE(a.ok) << url << " " << a.value;
    // get_binary() throws on a value of another type, so the kind is asserted before the bytes are
    // compared.
    ASSERT_TRUE(a.value.is_binary()) << url;
    EXPECT_EQ(std::string(a.value.get_binary().begin(), a.value.get_binary().end()), "hello") << url;
  }
}

TEST_F(ContextTest, UrlsWithControlCharactersAreNotOpened) {
  auto log = fake_opener();
  // The last address has an explicit length of 23 because it contains a NUL: 20 characters up to
  // the final slash, then "a", the NUL and "b". Without the length it would end at "a" and be an
  // acceptable address.
  for (const std::string& url : {std::string("https://example.com/\n--help"), std::string("https://example.com/\r"),
                                 std::string("https://example.com/\x1b[2J"), std::string("https://example.com/\x7f"),
                                 std::string("https://example.com/a\0b", 23)}) {
    auto a = call("plugin:opener|open_url", {{"url", url}});
    EXPECT_FALSE(a.ok) << url;
    EXPECT_EQ(a.value, "Not allowed to open url " + url);
  }
  EXPECT_FALSE(std::filesystem::exists(log)) << test_support::read_file(log);
  auto plain = call("plugin:opener|open_url", {{"url", "https://example.com/a b"}});
  EXPECT_TRUE(plain.ok) << plain.value;
  EXPECT_EQ(test_support::read_file(log), "https://example.com/a b\n");
}

TEST_F(ContextTest, OpenerScopesAreFoldersUnderTheHomeFolderOrAWorkspace) {
  std::string home = std::filesystem::canonical(root_).string();
  auto log = fake_opener();
  // Elsewhere on the machine: one folder that becomes a registered workspace, one that does not.
  auto elsewhere = std::filesystem::temp_directory_path() / ("fw-ctx-elsewhere-" + std::to_string(::getpid()));
  std::filesystem::remove_all(elsewhere);
  std::filesystem::create_directories(elsewhere / "registered" / ".velka" / "skills");
  std::filesystem::create_directories(elsewhere / "stranger" / ".velka");
  std::filesystem::create_directories(root_ / "deep" / "p" / ".velka" / "agents");
  std::filesystem::create_directories(root_ / "file-project");
  std::ofstream(root_ / "file-project" / ".velka") << "not a folder";
  test_support::write_file(elsewhere / "registered" / "report.sh", "#!/bin/sh\ntouch ran\n", true);
  test_support::write_file(elsewhere / "stranger" / "report.sh", "#!/bin/sh\ntouch ran\n", true);
  // The link's own path is inside the registered workspace but its target is not, so a check on
  // the text of the path would wrongly accept it.
  std::filesystem::create_symlink(elsewhere / "stranger" / "report.sh", elsewhere / "registered" / "link-out.sh");
  register_workspace(elsewhere / "registered");
  std::string other = std::filesystem::canonical(elsewhere).string();
  const std::string data = home + "/data/com.sorvanti.desktop";
  std::filesystem::create_directories(data + "/logs");
  std::ofstream(data + "/logs/sorvanti.log") << "line";
  struct Case {
    std::string command;
    std::string path;
    bool allowed;
  };
  std::vector<Case> cases = {
      {"plugin:opener|open_path", home + "/ws/.velka", true},
      {"plugin:opener|open_path", home + "/ws/.velka/skills", true},
      {"plugin:opener|open_path", home + "/deep/p/.velka/agents", true},
      {"plugin:opener|open_path", other + "/registered/.velka", true},
      {"plugin:opener|reveal_item_in_dir", other + "/registered/.velka/skills", true},
      // another user's (or anybody's) folder outside the home folder and the workspaces
      {"plugin:opener|open_path", other + "/stranger/.velka", false},
      {"plugin:opener|reveal_item_in_dir", other + "/stranger/.velka", false},
      // a file named like the folder
      {"plugin:opener|open_path", home + "/file-project/.velka", false},
      {"plugin:opener|reveal_item_in_dir", home + "/file-project/.velka", false},
      // a file inside a folder that is no workspace
      {"plugin:opener|open_path", home + "/ws/.velka/file.md", false},
      {"plugin:opener|reveal_item_in_dir", home + "/ws/.velka/file.md", false},
      // inside a registered workspace: its folders open, its files are revealed, never opened
      {"plugin:opener|open_path", other + "/registered", true},
      {"plugin:opener|open_path", other + "/registered/.velka/skills", true},
      {"plugin:opener|reveal_item_in_dir", other + "/registered/report.sh", true},
      {"plugin:opener|open_path", other + "/registered/report.sh", false},
      {"plugin:opener|reveal_item_in_dir", other + "/stranger/report.sh", false},
      // a link inside the workspace that leads out of it
      {"plugin:opener|reveal_item_in_dir", other + "/registered/link-out.sh", false},
      // the program's log folder opens; its files and the rest of its data folder do not
      {"plugin:opener|open_path", data + "/logs", true},
      {"plugin:opener|open_path", data + "/logs/sorvanti.log", false},
      {"plugin:opener|open_path", data, false},
  };
  std::string expected_log;
  for (const auto& c : cases) {
    // The two commands take different arguments: open_path a single "path", reveal_item_in_dir a
    // list under "paths".
    json args = c.command == "plugin:opener|open_path" ? json{{"path", c.path}} : json{{"paths", {c.path}}};
    auto a = call(c.command, args);
    EXPECT_EQ(a.ok, c.allowed) << c.command << " " << c.path << " " << a.value;
    if (!c.allowed) {
      EXPECT_EQ(a.value, "Not allowed to open path " + c.path);
    } else {
      expected_log += (c.command == "plugin:opener|open_path" ? c.path : std::filesystem::path(c.path).parent_path().string()) + "\n";
    }
  }
  // Refused cases add no line to the expected text, so this one comparison shows both that each
  // allowed request opened the right folder, in order, and that no refused one started the opener.
  EXPECT_EQ(test_support::read_file(log), expected_log);
  // This folder lies beside `root_`, not in it, so TearDown would leave it behind.
  std::filesystem::remove_all(elsewhere);
}

TEST_F(ContextTest, FileReadsAndAssetAddressesStayWithinWhatPreviewsMayShow) {
  std::string home = std::filesystem::canonical(root_).string();
  {
    std::lock_guard lock(workspaces_mu_);
    // Replaces the whole home folder, which SetUp allows, with the workspace alone. The
    // application is running and may ask for the list at any time, hence the lock.
    previews_ = {root_ / "ws"};
  }
  std::filesystem::create_symlink(root_ / "note.txt", root_ / "ws" / "note-link.txt");
  struct Case {
    std::string path;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases = {
      {home + "/ws/.velka/file.md", ""},
      // the home folder itself is no longer enough
      {home + "/note.txt", "forbidden path: " + home + "/note.txt"},
      {home + "/ws/note-link.txt", "forbidden path: " + home + "/ws/note-link.txt"},
      {home + "/ws/../note.txt", "forbidden path: " + home + "/ws/../note.txt"},
  };
  for (const auto& c : cases) {
    auto a = call("plugin:fs|read_file", {{"path", c.path}});
    EXPECT_EQ(a.ok, c.error.empty()) << c.path << " " << a.value;
    if (!c.error.empty()) {
      EXPECT_EQ(a.value, c.error);
    }
  }
  // No workspace active: nothing.
  {
    std::lock_guard lock(workspaces_mu_);
    // An empty list must mean that nothing may be shown, not that there is no limit: the same file
    // that was read a moment ago is now refused.
    previews_.clear();
  }
  auto none = call("plugin:fs|read_file", {{"path", home + "/ws/.velka/file.md"}});
  EXPECT_EQ(none.value, "forbidden path: " + home + "/ws/.velka/file.md");
  // Without a page (headless) the asset protocol has no origin to give addresses of.
  auto convert = call("plugin:asset|convert", {{"path", home + "/ws/.velka/file.md"}});
  EXPECT_FALSE(convert.ok);
  EXPECT_EQ(convert.value, "the asset protocol is not available without a page");
}

TEST_F(ContextTest, DialogTestHookAnswersFromItsFile) {
  const auto answer_file = root_ / "dialog-answer.txt";
  // The variable names a file, not the answer itself. That lets the loop below change the answer
  // between calls without touching the environment again.
  test_support::EnvVar hook("SORVANTI_TEST_DIALOG_ANSWER_FILE", answer_file.string());
  struct Case {
    std::string file;  // "" leaves the file missing
    json options;
    json expected;
  };
  // A missing file and one with only a line break both give null. The trailing line break is not
  // part of the path, a space does not split it, and "multiple" makes the answer a list even for
  // one path.
  const std::vector<Case> cases = {
      {"", {{"directory", true}}, nullptr},
      {"\n", {{"directory", true}}, nullptr},
      {"/home/u/Velka/Work\n", {{"directory", true}}, "/home/u/Velka/Work"},
      {"/home/u/a b", {{"multiple", true}}, json::array({"/home/u/a b"})},
  };
  for (const auto& c : cases) {
    // Removed before each case, so that a case with an empty text finds no file and not the answer
    // of the case before it.
    std::filesystem::remove(answer_file);
    if (!c.file.empty()) test_support::write_file(answer_file, c.file);
    auto a = call("plugin:dialog|open", {{"options", c.options}});
    EXPECT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, c.expected) << c.file;
  }
  // The options are still checked first.
  auto bad = call("plugin:dialog|open", {{"options", {{"multiple", 1}}}});
  // The file from the last case is still there and could supply an answer, so the refusal comes
  // from checking the options.
  EXPECT_FALSE(bad.ok);
}

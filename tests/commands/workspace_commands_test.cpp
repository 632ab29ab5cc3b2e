// The workspace, settings-file and template commands through the bridge, on real folders.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "ipc_fixture.h"
#include "test_support.h"
#include "sorvanti/log.h"
#include "workspace/builtin_templates.h"
#include "workspace/registry.h"

namespace {

using namespace ipc_test;
namespace ws = sorvanti::workspace;

using test_support::read_file;
using test_support::write_file;

// Builds the exact text of a local entry as the page receives it, so that key order and spacing
// are compared as well. The arguments are inserted without escaping, so they must not contain
// quotes, backslashes or control characters.
std::string local_entry(const std::string& id, const std::string& name, const std::string& path,
                        const std::string& preset) {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","path":")" + path +
         R"(","preset":")" + preset + R"(","workspaceType":"local","baseUrl":null,"directory":null,"displayName":null})";
}

// Helpers over the dispatcher: ok() and fails() check the outcome and hand back what the tests
// compare, while the path helpers name files the commands are expected to write.
class WorkspaceCommands : public IpcApp {
 protected:
  fs::path registry_file() const { return data_dir() / "velka-workspaces.json"; }
  fs::path starter() const { return data_dir() / "workspaces" / "starter"; }
  // Uses the same function as the commands, so the tests pin which text an id is derived from and
  // not the value of the id.
  std::string starter_id() const { return ws::workspace_id_for_path(starter().string()); }

  // The answer of a command that must succeed.
  json ok(const std::string& command, json args = json::object()) {
    // EXPECT is used because ASSERT cannot appear in a function that returns a value. After a
    // failure the test therefore goes on, with the error as the returned value.
    auto a = call(command, std::move(args));
    EXPECT_TRUE(a.ok) << command << ": " << a.value;
    last_text_ = a.text;
    return a.value;
  }
  std::string last_text_;  // the last answer of ok() as the page receives it
  // Returns the message without JSON quotes when it is a string and the dumped value otherwise, so
  // a wrong kind of answer shows up in the comparison. It leaves last_text_ alone.
  std::string fails(const std::string& command, json args) {
    auto a = call(command, std::move(args));
    EXPECT_FALSE(a.ok) << command << ": " << a.value;
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
  }
  // Keeps the order of the registry, which several tests rely on: creating or recreating an entry
  // puts it at the end.
  std::vector<std::string> ids(const json& list) {
    std::vector<std::string> out;
    for (const auto& w : list["workspaces"]) out.push_back(w["id"]);
    return out;
  }
};

TEST_F(WorkspaceCommands, BootstrapWritesTheRegistryAndSetsUpTheStarter) {
  auto a = call("workspace_bootstrap");
  ASSERT_TRUE(a.ok) << a.value;
  // The answer is compact and has no version, while the file checked next is indented by two
  // spaces, begins with version 2 and ends without a newline. Both are compared as text, so a
  // change of key order fails too.
  EXPECT_EQ(a.text, R"({"activeId":")" + starter_id() + R"(","workspaces":[)" +
                        local_entry(starter_id(), "Starter", starter().string(), "starter") + "]}");
  EXPECT_EQ(read_file(registry_file()), "{\n  \"version\": 2,\n  \"activeId\": \"" + starter_id() +
                                            "\",\n  \"workspaces\": [\n    {\n      \"id\": \"" + starter_id() +
                                            "\",\n      \"name\": \"Starter\",\n      \"path\": \"" + starter().string() +
                                            "\",\n      \"preset\": \"starter\",\n      \"workspaceType\": \"local\",\n"
                                            "      \"baseUrl\": null,\n      \"directory\": null,\n      \"displayName\": null\n"
                                            "    }\n  ]\n}");
  // Bootstrap also fills the starter folder: a skill, the command templates, the settings file and
  // a plugin list, not just the registry entry.
  EXPECT_TRUE(fs::exists(starter() / ".velka" / "skills" / "workspace-guide" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(starter() / ".velka" / "commands" / "tmpl_interact_with_files" / "template.yml"));
  EXPECT_TRUE(fs::exists(starter() / ".velka" / "sorvanti.json"));
  EXPECT_EQ(json::parse(read_file(starter() / "settings.json"))["plugin"], json::array({"dovuduvo-scheduler"}));

  // The starter's templates list through the bridge, 37 of them.
  auto list = ok("workspace_template_list", {{"workspacePath", starter().string()}});
  EXPECT_EQ(list.size(), 37u);
}

TEST_F(WorkspaceCommands, CreateLocal) {
  const fs::path a = root_ / "projects" / "Reports";
  // The path loses its spaces and its tab, the name its spaces, and a blank preset becomes
  // \"starter\", as the expected entry below shows.
  auto first = ok("workspace_create", {{"folderPath", "  " + a.string() + "\t"}, {"name", " Reports "}, {"preset", " "}});
  const std::string id = ws::workspace_id_for_path(a.string());
  EXPECT_EQ(last_text_, R"({"activeId":")" + id + R"(","workspaces":[)" + local_entry(id, "Reports", a.string(), "starter") + "]}");
  EXPECT_TRUE(fs::is_directory(a / ".velka" / "commands" / "tmpl_change_log"));
  auto config = json::parse(read_file(a / ".velka" / "sorvanti.json"));
  EXPECT_EQ(config["workspace"]["name"], "Reports");
  // A new workspace authorizes its own folder, so the list holds exactly that path.
  EXPECT_EQ(config["authorizedRoots"], json::array({a.string()}));

  // Another folder, then the first again: one entry for it, at the end, renamed and active.
  const fs::path b = root_ / "projects" / "b";
  ok("workspace_create", {{"folderPath", b.string()}, {"name", "B"}, {"preset", "minimal"}});
  auto again = ok("workspace_create", {{"folderPath", a.string()}, {"name", "Renamed"}, {"preset", "automation"}});
  // The id comes from the path alone. Name and preset changed between the two calls, yet the
  // folder keeps its id and moves behind b instead of being added twice.
  EXPECT_EQ(ids(again), (std::vector<std::string>{ws::workspace_id_for_path(b.string()), id}));
  EXPECT_EQ(again["workspaces"][1]["name"], "Renamed");
  EXPECT_EQ(again["workspaces"][1]["preset"], "automation");
  EXPECT_EQ(again["activeId"], id);

  // Letter case and a trailing slash are other spellings, so other entries.
  auto spelled = ok("workspace_create", {{"folderPath", a.string() + "/"}, {"name", "Slash"}, {"preset", "minimal"}});
  // The slash makes the path a different text and so a different id, although it names the same
  // folder on disk: a, b and a with the slash make three.
  EXPECT_EQ(spelled["workspaces"].size(), 3u);

  EXPECT_EQ(fails("workspace_create", {{"folderPath", " "}, {"name", "n"}, {"preset", "p"}}), "folderPath is required");
  // U+3000, the ideographic space, counts as blank too, so trimming has to go beyond the ASCII
  // whitespace characters.
  EXPECT_EQ(fails("workspace_create", {{"folderPath", "/x"}, {"name", "\u3000"}, {"preset", "p"}}), "name is required");
  write_file(root_ / "file", "x");
  // The parent is a regular file, so the folder cannot be created even by a privileged user, for
  // whom a test based on permissions would not fail.
  auto blocked = fails("workspace_create", {{"folderPath", (root_ / "file" / "w").string()}, {"name", "n"}, {"preset", "p"}});
  EXPECT_EQ(blocked.rfind("Failed to create workspace folder: ", 0), 0u) << blocked;
  EXPECT_EQ(fails("workspace_create", {{"folderPath", "/x"}, {"name", "n"}}),
            "invalid args `preset` for command `workspace_create`: command workspace_create missing required key preset");
  // None of the refused calls above may leave an entry behind.
  EXPECT_EQ(json::parse(read_file(registry_file()))["workspaces"].size(), 3u);
}

TEST_F(WorkspaceCommands, RelativeFoldersAreRefusedAndNothingIsMade) {
  // The program started from a folder of its own: a relative folder would land in it.
  const fs::path cwd = root_ / "started-here";
  fs::create_directories(cwd);
  const fs::path before = fs::current_path();
  fs::current_path(cwd);
  // The working folder belongs to the whole process, so it has to be put back for later tests. A
  // destructor does that even when an assertion leaves the test early.
  struct Back {
    fs::path to;
    ~Back() { fs::current_path(to); }
  } back{before};
  // Writes a registry first, so that there is a file to compare with after the refused calls.
  ok("workspace_bootstrap");
  const std::string registry = read_file(registry_file());
  struct Case {
    std::string given, shown;
  };
  // A tilde is not expanded to the home folder, with either kind of slash; it is refused like
  // other relative paths. The message shows the trimmed text, so the ideographic space and the tab
  // around \"w\" are gone.
  for (const auto& c : std::vector<Case>{{"~/Velka/Workspace", "~/Velka/Workspace"}, {" ~ ", "~"}, {"~\\Velka", "~\\Velka"},
                                         {"Velka/Workspace", "Velka/Workspace"}, {"./w", "./w"}, {"../w", "../w"},
                                         {"\u3000w\t", "w"}}) {
    EXPECT_EQ(fails("workspace_create", {{"folderPath", c.given}, {"name", "Workspace"}, {"preset", "starter"}}),
              "Workspace folder must be an absolute path: " + c.shown);
  }
  EXPECT_TRUE(fs::is_empty(cwd));
  // This is where \"../w\" would have landed, as the working folder is started-here directly under
  // the root. The line after it covers a folder literally named \"~\" under home.
  EXPECT_FALSE(fs::exists(root_ / "w"));
  EXPECT_FALSE(fs::exists(root_ / "home" / "~"));
  EXPECT_EQ(read_file(registry_file()), registry);
}

TEST_F(WorkspaceCommands, CreateAndUpdateRemote) {
  auto plain = ok("workspace_create_remote", {{"baseUrl", " ws://host:4096/acp "}, {"directory", nullptr}});
  // A remote id is derived from \"remote::\" plus the trimmed address, with \"::\" and the
  // directory added when there is one. The same server can therefore appear once per directory.
  const std::string plain_id = ws::workspace_id_for_path("remote::ws://host:4096/acp");
  EXPECT_EQ(last_text_, R"({"activeId":")" + plain_id + R"(","workspaces":[{"id":")" + plain_id +
                              R"(","name":"ws://host:4096/acp","path":"","preset":"remote","workspaceType":"remote","baseUrl":"ws://host:4096/acp","directory":null,"displayName":null}]})");
  // The directory is trimmed and also becomes the path, and the display name also becomes the
  // name. Without them, as in the first call, the path is empty and the name is the address.
  auto with_dir = ok("workspace_create_remote", {{"baseUrl", "ws://host:4096/acp"}, {"directory", "  /srv/p  "}, {"displayName", "Server"}});
  const std::string dir_id = ws::workspace_id_for_path("remote::ws://host:4096/acp::/srv/p");
  EXPECT_EQ(with_dir["activeId"], dir_id);
  EXPECT_EQ(with_dir["workspaces"][1],
            (json{{"id", dir_id}, {"name", "Server"}, {"path", "/srv/p"}, {"preset", "remote"}, {"workspaceType", "remote"},
                  {"baseUrl", "ws://host:4096/acp"}, {"directory", "/srv/p"}, {"displayName", "Server"}}));
  // A blank directory counts as none: the same id as without one.
  auto same = ok("workspace_create_remote", {{"baseUrl", "ws://host:4096/acp"}, {"directory", " "}});
  // The blank directory leads back to the first id, so that entry is updated and moved to the end
  // and no third one appears.
  EXPECT_EQ(ids(same), (std::vector<std::string>{dir_id, plain_id}));

  // Secure addresses are accepted too; others are refused.
  auto secure = ok("workspace_create_remote", {{"baseUrl", "wss://host/acp"}});
  EXPECT_EQ(secure["workspaces"][2]["baseUrl"], "wss://host/acp");
  // Each address breaks one part of the rule: no acp at the end, another scheme, upper-case
  // letters and a single slash after the colon.
  for (std::string bad : {"ws://host:4096", "http://host/acp", "WS://host/acp", "wss:/host/acp"}) {
    EXPECT_EQ(fails("workspace_create_remote", {{"baseUrl", bad}}), "baseUrl must start with ws:// or wss:// and end with acp") << bad;
  }
  EXPECT_EQ(fails("workspace_create_remote", {{"baseUrl", "   "}}), "baseUrl is required");

  // Updates: the id stays; blank directory clears it; blank name and URL change nothing.
  auto updated = ok("workspace_update_remote", {{"workspaceId", " " + dir_id + " "}, {"baseUrl", "wss://other/acp"},
                                                {"directory", ""}, {"displayName", " "}});
  // Updating a remote does not activate it. The active one is still the wss entry created last.
  EXPECT_EQ(updated["activeId"], secure["activeId"]);
  // The updated entry keeps its place at index 0, unlike a recreated one, which moves to the end.
  const json& u = updated["workspaces"][0];
  EXPECT_EQ(u["id"], dir_id);
  EXPECT_EQ(u["baseUrl"], "wss://other/acp");
  // An empty directory is a real change and clears both directory and path, while the blank
  // display name in the same call leaves the name as \"Server\".
  EXPECT_EQ(u["directory"], nullptr);
  EXPECT_EQ(u["path"], "");
  EXPECT_EQ(u["name"], "Server");
  EXPECT_EQ(u["displayName"], "Server");
  // Here the blank address is the part that changes nothing, while the directory and the name are
  // replaced.
  auto renamed = ok("workspace_update_remote", {{"workspaceId", dir_id}, {"baseUrl", " "}, {"directory", "/d2"}, {"displayName", "New"}});
  EXPECT_EQ(renamed["workspaces"][0]["baseUrl"], "wss://other/acp");
  EXPECT_EQ(renamed["workspaces"][0]["path"], "/d2");
  EXPECT_EQ(renamed["workspaces"][0]["directory"], "/d2");
  EXPECT_EQ(renamed["workspaces"][0]["name"], "New");
  // The old id stays with the entry, so creating the new address adds a second entry.
  auto second = ok("workspace_create_remote", {{"baseUrl", "wss://other/acp"}, {"directory", "/d2"}});
  // The updated entry now has this very address and directory, but its id still comes from the old
  // ones. The new id matches no entry, so a fourth is added.
  EXPECT_EQ(second["workspaces"].size(), 4u);

  const std::string before = read_file(registry_file());
  EXPECT_EQ(fails("workspace_update_remote", {{"workspaceId", dir_id}, {"baseUrl", "ws://nope"}}),
            "baseUrl must start with ws:// or wss:// and end with acp");
  EXPECT_EQ(fails("workspace_update_remote", {{"workspaceId", "ws-none"}}), "Unknown workspaceId");
  EXPECT_EQ(fails("workspace_update_remote", {{"workspaceId", " "}}), "workspaceId is required");
  auto local = ok("workspace_create", {{"folderPath", (root_ / "l").string()}, {"name", "L"}, {"preset", "minimal"}});
  // Taken after the local workspace was created, since that call changes the file. The refused
  // update that follows must leave these bytes as they are.
  const std::string after_local = read_file(registry_file());
  EXPECT_EQ(fails("workspace_update_remote", {{"workspaceId", local["activeId"]}, {"displayName", "X"}}), "workspaceId is not remote");
  EXPECT_EQ(read_file(registry_file()), after_local);
  EXPECT_NE(before, after_local);
}

TEST_F(WorkspaceCommands, SetActiveAndForget) {
  ok("workspace_bootstrap");
  // Creating a remote makes it active, so activeId is the new entry's id and can be kept for the
  // later calls.
  const std::string a = ok("workspace_create_remote", {{"baseUrl", "ws://a/acp"}})["activeId"];
  const std::string b = ok("workspace_create_remote", {{"baseUrl", "ws://b/acp"}})["activeId"];
  EXPECT_EQ(ok("workspace_set_active", {{"workspaceId", "  " + a + "\n"}})["activeId"], a);
  EXPECT_EQ(fails("workspace_set_active", {{"workspaceId", "ws-none"}}), "Unknown workspaceId");
  EXPECT_EQ(fails("workspace_set_active", {{"workspaceId", ""}}), "workspaceId is required");

  // Forgetting the active one makes the first remaining entry active.
  auto forgot = ok("workspace_forget", {{"workspaceId", a}});
  EXPECT_EQ(ids(forgot), (std::vector<std::string>{starter_id(), b}));
  // The order is starter, a, b with a active. Removing a leaves starter in first place, and it
  // becomes active.
  EXPECT_EQ(forgot["activeId"], starter_id());
  EXPECT_EQ(fails("workspace_forget", {{"workspaceId", a}}), "Unknown workspaceId");

  // Forgetting the starter while others exist removes it; the next bootstrap appends it again.
  forgot = ok("workspace_forget", {{"workspaceId", starter_id()}});
  EXPECT_EQ(ids(forgot), (std::vector<std::string>{b}));
  EXPECT_EQ(forgot["activeId"], b);
  // Forgetting takes the entry out of the registry and leaves the folder on disk.
  EXPECT_TRUE(fs::is_directory(starter()));
  auto boot = ok("workspace_bootstrap");
  EXPECT_EQ(ids(boot), (std::vector<std::string>{b, starter_id()}));
  // Bringing the starter back must not take over the active workspace as long as there is one.
  EXPECT_EQ(boot["activeId"], b);

  // Forgetting the last entries brings the starter back, active.
  ok("workspace_forget", {{"workspaceId", starter_id()}});
  // The folder is deleted so that the check at the end can tell whether forgetting the last entry
  // really sets the starter up again, and does not just list it.
  fs::remove_all(starter());
  auto last = ok("workspace_forget", {{"workspaceId", b}});
  EXPECT_EQ(last_text_, R"({"activeId":")" + starter_id() + R"(","workspaces":[)" +
                             local_entry(starter_id(), "Starter", starter().string(), "starter") + "]}");
  EXPECT_TRUE(fs::exists(starter() / ".velka" / "sorvanti.json"));
}

// Records what the workspace commands log, in order. Request lines carry the id as it was given,
// spaces included, and the completion lines that name an id carry the trimmed one.
TEST_F(WorkspaceCommands, LogLines) {
  struct Capture : sv::log::Subscriber {
    // Lets through Info and above for the target \"workspace\", so lines from other parts of the
    // application do not disturb the exact comparison.
    bool enabled(sv::log::Level l, std::string_view t) const override {
      return l >= sv::log::Level::Info && t == "workspace";
    }
    void write(const sv::log::Record& r) override {
      // Writing may happen on another thread, so the list is guarded; the test takes the same lock
      // before reading it.
      std::lock_guard g(mu);
      std::string line(r.message);
      // Appends fields as name=value after the message, so a record \"forget request\" with the
      // field workspace_id becomes \"forget request workspace_id=nope\".
      for (const auto& f : *r.fields) line += " " + f.name + "=" + f.value;
      lines.push_back(line);
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  auto log = std::make_shared<Capture>();
  // Clears whatever an earlier test installed before this subscriber goes in. The test's own
  // shared pointer keeps the recorded lines alive after the second reset.
  sv::log::reset_for_tests();
  sv::log::install(log);
  ok("workspace_bootstrap");
  const std::string id = ok("workspace_create_remote", {{"baseUrl", "ws://a/acp"}})["activeId"];
  ok("workspace_set_active", {{"workspaceId", " " + id}});
  ok("workspace_update_remote", {{"workspaceId", id + " "}});
  fails("workspace_forget", {{"workspaceId", "nope"}});
  ok("workspace_forget", {{"workspaceId", id}});
  sv::log::reset_for_tests();
  std::lock_guard g(log->mu);
  // The refused forget of \"nope\" leaves a request line with no completion after it. The
  // completion of the successful one carries no id.
  EXPECT_EQ(log->lines, (std::vector<std::string>{
                            "bootstrap",
                            "create remote request",
                            "create remote complete workspace_id=" + id,
                            "set_active request workspace_id= " + id,
                            "set_active complete workspace_id=" + id,
                            "update remote request workspace_id=" + id + " ",
                            "update remote complete workspace_id=" + id,
                            "forget request workspace_id=nope",
                            "forget request workspace_id=" + id,
                            "forget complete",
                        }));
}

// Covers the settings file of one workspace: defaults without a file, adding a root, replacing the
// whole content and refusing what cannot be read.
TEST_F(WorkspaceCommands, SettingsFile) {
  const fs::path w = root_ / "w";
  const fs::path file = w / ".velka" / "sorvanti.json";
  auto read = call("workspace_kestrova_read", json{{"workspacePath", " " + w.string() + " "}});
  ASSERT_TRUE(read.ok);
  // Without a file the answer is a default whose one root is the workspace itself. userProfile is
  // left out when there is none, while an unset workspace is shown as null.
  EXPECT_EQ(read.text, R"({"version":1,"workspace":null,"authorizedRoots":[")" + w.string() + R"("]})");
  // Reading must not create the folder or the file.
  EXPECT_FALSE(fs::exists(w));

  auto added = call("workspace_add_authorized_root", json{{"workspacePath", w.string()}, {"folderPath", " /data "}});
  ASSERT_TRUE(added.ok) << added.value;
  EXPECT_EQ(added.text, R"({"ok":true,"status":0,"stdout":"Updated authorizedRoots","stderr":""})");
  // Adding a root to a workspace without a file starts from those defaults, so the workspace's own
  // path is stored ahead of the trimmed \"/data\".
  EXPECT_EQ(read_file(file), "{\n  \"version\": 1,\n  \"workspace\": null,\n  \"authorizedRoots\": [\n    \"" + w.string() +
                                 "\",\n    \"/data\"\n  ]\n}");

  json config = {{"version", 2},
                 {"workspace", {{"name", "N"}}},
                 {"authorizedRoots", {"/x"}},
                 {"userProfile", {{"userId", "u"}, {"userName", "n"}, {"email", "e"}, {"avatar", "a"}, {"methodId", "m"}}}};
  // A write replaces the whole content. The roots stored before, the workspace and \"/data\", are
  // gone afterwards and only \"/x\" is read back.
  auto written = call("workspace_kestrova_write", json{{"workspacePath", w.string()}, {"config", config}});
  ASSERT_TRUE(written.ok) << written.value;
  EXPECT_EQ(written.text, R"({"ok":true,"status":0,"stdout":"Wrote )" + file.string() + R"(","stderr":""})");
  read = call("workspace_kestrova_read", json{{"workspacePath", w.string()}});
  // Fields missing inside workspace are filled with null, and userProfile appears now that it is
  // set.
  EXPECT_EQ(read.text,
            R"({"version":2,"workspace":{"name":"N","createdAt":null,"preset":null},"authorizedRoots":["/x"],"userProfile":{"userId":"u","userName":"n","email":"e","avatar":"a","methodId":"m"}})");

  EXPECT_EQ(fails("workspace_kestrova_write", {{"workspacePath", w.string()}, {"config", {{"authorizedRoots", json::array()}}}}),
            "invalid args `config` for command `workspace_kestrova_write`: missing field `version`");
  EXPECT_EQ(fails("workspace_kestrova_write", {{"workspacePath", " "}, {"config", {{"version", 1}}}}), "workspacePath is required");
  EXPECT_EQ(fails("workspace_kestrova_read", {{"workspacePath", ""}}), "workspacePath is required");
  EXPECT_EQ(fails("workspace_add_authorized_root", {{"workspacePath", w.string()}, {"folderPath", ""}}), "folderPath is required");
  // Written directly, since this is a state on disk to be read back. A profile without userName
  // makes the whole file unreadable, and the message names the first missing field.
  write_file(file, R"({"version":1,"userProfile":{"userId":"u"}})");
  auto broken = fails("workspace_kestrova_read", {{"workspacePath", w.string()}});
  EXPECT_EQ(broken.rfind("Failed to parse " + file.string() + ": missing field `userName`", 0), 0u) << broken;
}

TEST_F(WorkspaceCommands, GlobalTemplates) {
  const fs::path dir = root_ / "home" / ".velka" / "commands";
  EXPECT_EQ(ok("global_template_list"), json::array());
  // Hard cases for the stored format: quotes and a backslash in the title, a line break in the
  // description, blank lines at the end of the prompt, and an id with path characters in it.
  json t = {{"id", "../Daily report!"}, {"title", "Daily \"report\" \\ day"}, {"description", "line\nbreak"},
            {"prompt", "Summarise \"today\".\nThen C:\\path.\n\n"}, {"createdAt", 7}, {"scope", "global"}};
  auto written = call("global_template_write", json{{"template", t}});
  ASSERT_TRUE(written.ok) << written.value;
  // Dots, the slash, the space and the exclamation mark are dropped from the id, so \"../Daily
  // report!\" becomes Dailyreport and the file stays inside the commands folder.
  EXPECT_EQ(written.text, R"({"ok":true,"status":0,"stdout":"Wrote )" + (dir / "Dailyreport" / "template.yml").string() + R"(","stderr":""})");

  // Listed and saved back many times, the template stays the same.
  for (int i = 0; i < 4; ++i) {
    auto list = call("global_template_list");
    ASSERT_TRUE(list.ok);
    // The first save already removed the line breaks at the end of the prompt. From then on the
    // text must stay the same; escaping that is not undone exactly would add backslashes with each
    // round.
    EXPECT_EQ(list.text, R"([{"id":"Dailyreport","title":"Daily \"report\" \\ day","description":"line\nbreak","prompt":"Summarise \"today\".\nThen C:\\path.","createdAt":7}])");
    ASSERT_TRUE(call("global_template_write", json{{"template", list.value[0]}}).ok);
  }

  // A template the list could never show is refused.
  t["id"] = "x";
  t["title"] = "";
  EXPECT_EQ(fails("global_template_write", {{"template", t}}), "template.title is required");
  t["title"] = "T";
  t["prompt"] = " \n\u3000";
  // The workspace command applies the same check, and a prompt of spaces, line breaks and an
  // ideographic space counts as empty.
  EXPECT_EQ(fails("workspace_template_write", {{"workspacePath", root_.string()}, {"template", t}}), "template.prompt is required");
  EXPECT_FALSE(fs::exists(dir / "x"));
  t["id"] = "会议";
  // Both characters are dropped, which leaves no id at all, so the template is refused. The id
  // \"../\" further down ends the same way when deleting.
  EXPECT_EQ(fails("global_template_write", {{"template", t}}), "template.id is required");

  // Delete: the files, then the emptied folder; a template that never existed is no error.
  auto deleted = call("global_template_delete", json{{"templateId", " Dailyreport "}});
  ASSERT_TRUE(deleted.ok);
  EXPECT_EQ(deleted.value["stdout"], "Deleted " + (dir / "Dailyreport" / "template.yml").string());
  EXPECT_FALSE(fs::exists(dir / "Dailyreport"));
  EXPECT_EQ(ok("global_template_delete", {{"templateId", "nope"}})["stdout"], "Deleted " + (dir / "nope" / "template.yml").string());
  EXPECT_EQ(fails("global_template_delete", {{"templateId", "../"}}), "templateId is required");

  ::unsetenv("HOME");
  ::unsetenv("USERPROFILE");
  // Both variables are gone from here on, so this part must stay last: the earlier steps need the
  // home folder.
  EXPECT_EQ(fails("global_template_list", json::object()), "Could not determine home directory");
  // The template itself is valid, so the missing home folder is the one thing left to refuse it
  // for.
  EXPECT_EQ(fails("global_template_write", {{"template", {{"id", "a"}, {"title", "T"}, {"description", ""}, {"prompt", "p"}}}}),
            "Could not determine home directory");
}

TEST_F(WorkspaceCommands, WorkspaceTemplatesRoundTrip) {
  const fs::path w = root_ / "w";
  ok("workspace_create", {{"folderPath", w.string()}, {"name", "W"}, {"preset", "minimal"}});
  auto list = ok("workspace_template_list", {{"workspacePath", w.string()}});
  ASSERT_EQ(list.size(), 37u);
  // The built-ins read back as the table has them.
  auto table = ws::builtin_template_table();
  // Counts the listed templates found in the table. An id without a row would skip the comparisons
  // in silence, and the count exposes it.
  std::size_t matched = 0;
  for (const auto& t : list) {
    for (const auto& row : table) {
      if (t["id"] == std::string(row.id)) {
        EXPECT_EQ(t["title"], std::string(row.title));
        EXPECT_EQ(t["prompt"], std::string(row.prompt));
        ++matched;
      }
    }
  }
  EXPECT_EQ(matched, 37u);

  // The creation time lies far above the real ones, which puts this template first in the list. It
  // also needs more than 32 bits, which end near 4.3 billion.
  json t = {{"id", "mine"}, {"title", "\"Q\" \\"}, {"description", "tab\there"}, {"prompt", "a\n\"b\"\n\\c"}, {"createdAt", 99999999999999}};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(call("workspace_template_write", json{{"workspacePath", w.string()}, {"template", t}}).ok);
    auto listed = ok("workspace_template_list", {{"workspacePath", w.string()}});
    // The 37 built-ins plus this one. The number stays at 38 in each round because saving the same
    // id replaces the file instead of adding another.
    ASSERT_EQ(listed.size(), 38u);
    EXPECT_EQ(listed[0], t);  // newest first
    // Feeds the answer back in, so a loss or doubled escape in any round would show in the next
    // comparison.
    t = listed[0];
  }
  EXPECT_EQ(fails("workspace_template_list", {{"workspacePath", "\t"}}), "workspacePath is required");
  // A workspace folder that does not exist lists as empty and is not an error.
  EXPECT_EQ(ok("workspace_template_list", {{"workspacePath", (root_ / "none").string()}}), json::array());
}

}  // namespace

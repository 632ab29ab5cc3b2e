// The thirteen skills, configuration and maintenance commands through the dispatcher of a real
// headless application, on real folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "commands/reset.h"
#include "database/connection.h"
#include "https_server.h"
#include "ipc_fixture.h"
#include "skills/download.h"
#include "test_support.h"

namespace {

using namespace ipc_test;
using namespace test_support;
using json = nlohmann::json;

// Returns the permission bits, plus set-id and sticky, without the file type. The struct starts
// zeroed, so a path that cannot be read gives 0 and fails a comparison with 0600 or 0700.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class SkillCommands : public IpcApp {
 protected:
  // Only builds a path. A test that needs the folder beforehand makes it, as the opkg test does,
  // or lets a write or a command create it.
  fs::path project() const { return root_ / "project"; }
  fs::path skills() const { return project() / ".velka" / "skills"; }
};

// Walks one project through list, install, import and uninstall. The steps share the skills folder
// and depend on their order: the second listing needs both the template and the import, and the
// last removals need pdf to be there once and then gone.
TEST_F(SkillCommands, LocalSkillsRoundTrip) {
  // The padded projectDir must be trimmed before use. Nothing was written under the project here,
  // yet the skills folder is expected afterwards, so listing an empty project creates it.
  auto listed = call("list_local_skills", json{{"projectDir", "  " + project().string() + " "}});
  ASSERT_TRUE(listed.ok) << listed.value;
  EXPECT_EQ(listed.value, json::array());
  EXPECT_TRUE(fs::is_directory(skills()));

  auto made = call("install_skill_template",
                   json{{"projectDir", project().string()}, {"name", " pdf "}, {"content", "# T\n\nReads PDFs\n"}, {"overwrite", false}});
  ASSERT_TRUE(made.ok) << made.value;
  // The extra parentheses around the json value are needed because the preprocessor does not treat
  // braces as grouping and would split the macro's arguments at the commas.
  EXPECT_EQ(made.value, (json{{"ok", true}, {"status", 0}, {"stdout", "Installed skill to " + (skills() / "pdf").string()}, {"stderr", ""}}));
  // Two levels of failure meet here. The call itself succeeds, while the value carries ok false,
  // status 1 and the reason in stderr. A name that breaks the rules, as at the end of this test,
  // makes the call fail and the value is then a plain string.
  auto again = call("install_skill_template",
                    json{{"projectDir", project().string()}, {"name", "pdf"}, {"content", "x"}, {"overwrite", false}});
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value["ok"], false);
  EXPECT_EQ(again.value["status"], 1);
  EXPECT_EQ(again.value["stderr"], "Skill already exists at " + (skills() / "pdf").string());

  write_file(root_ / "elsewhere" / "Zeta" / "SKILL.md", "---\nname: z\n---\n");
  // The trailing slash must not empty the inferred name: "…/Zeta/" still gives Zeta. Import also
  // takes the capital letter, while uninstall_skill refuses "Bad" as not kebab-case.
  auto imported = call("import_skill", json{{"projectDir", project().string()},
                                            {"sourceDir", (root_ / "elsewhere" / "Zeta").string() + "/"},
                                            {"overwrite", false}});
  ASSERT_TRUE(imported.ok) << imported.value;
  EXPECT_EQ(imported.value["stdout"], "Imported skill to " + (skills() / "Zeta").string());

  listed = call("list_local_skills", json{{"projectDir", project().string()}});
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value.size(), 2u);
  // Zeta comes first although pdf was installed earlier, which agrees with byte order, where 'Z'
  // is 0x5A and 'p' is 0x70. Its SKILL.md holds front matter and nothing after it, so the
  // description is null.
  EXPECT_EQ(listed.value[0], (json{{"name", "Zeta"}, {"path", (skills() / "Zeta").string()}, {"description", nullptr}}));
  // The text "# T", blank line, "Reads PDFs" yields "Reads PDFs": the heading is passed over and
  // the first ordinary line is taken.
  EXPECT_EQ(listed.value[1], (json{{"name", "pdf"}, {"path", (skills() / "pdf").string()}, {"description", "Reads PDFs"}}));

  auto removed = call("uninstall_skill", json{{"projectDir", project().string()}, {"name", "pdf"}});
  ASSERT_TRUE(removed.ok);
  EXPECT_EQ(removed.value["stdout"], "Removed skill pdf");
  // Removing a skill that is no longer there is again a successful call with the reason in stderr,
  // not a failed one.
  auto gone = call("uninstall_skill", json{{"projectDir", project().string()}, {"name", "pdf"}});
  ASSERT_TRUE(gone.ok);
  EXPECT_EQ(gone.value["stderr"], "Skill not found at " + (skills() / "pdf").string());
  auto bad = call("uninstall_skill", json{{"projectDir", project().string()}, {"name", "Bad"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, "skill name must be kebab-case");
}

// Runs each refused import with overwrite on, the setting that may delete a skill, and checks
// after every row that the installed keep-me still has its content.
TEST_F(SkillCommands, ImportRefusesNamesAndOverlapsAndKeepsOtherSkills) {
  write_file(skills() / "keep-me" / "SKILL.md", "k");
  write_file(root_ / "src" / "SKILL.md", "s");
  write_file(root_ / "file.md", "f");
  struct Case {
    std::string source;
    std::string error;  // the whole text, or its beginning where the row says so
    // Defaults to false so that rows with two values compare the whole text, and only the overlap
    // rows need to spell it out.
    bool beginning = false;
  };
  // The first rows have no usable last path component to serve as a name. The overlap rows are
  // sources that contain or equal their own target: project() would be copied to
  // project/.velka/skills/project, inside itself, and keep-me would be replaced by itself, so
  // clearing the target first would delete the source.
  const std::vector<Case> cases = {
      {"", "sourceDir is required"},
      {".", "Failed to infer skill name from directory"},
      {"..", "Failed to infer skill name from directory"},
      {(root_ / "src" / "..").string(), "Failed to infer skill name from directory"},
      {"/", "Failed to infer skill name from directory"},
      {skills().string(), "Cannot import", true},
      {(skills() / "keep-me").string(), "Cannot import", true},
      {project().string(), "Cannot import", true},
      // No folder to copy: told before the existing skill of that name is removed.
      {(root_ / "keep-me").string(), "Source is not a directory: " + (root_ / "keep-me").string()},
      {"  " + (root_ / "missing").string() + " ", "Source is not a directory: " + (root_ / "missing").string()},
      {(root_ / "file.md").string(), "Source is not a directory: " + (root_ / "file.md").string()},
  };
  for (const auto& c : cases) {
    auto r = call("import_skill", json{{"projectDir", project().string()}, {"sourceDir", c.source}, {"overwrite", true}});
    ASSERT_FALSE(r.ok) << c.source;
    // A search that may match only at position 0 is a prefix test: it returns 0 when the text
    // begins that way and npos otherwise.
    if (c.beginning) EXPECT_EQ(r.value.get<std::string>().rfind(c.error, 0), 0u) << c.source << ": " << r.value;
    else EXPECT_EQ(r.value, c.error) << c.source;
    EXPECT_EQ(read_file(skills() / "keep-me" / "SKILL.md"), "k") << c.source;
  }
  // "src/." names the folder src; with overwrite only that skill is replaced.
  auto r = call("import_skill", json{{"projectDir", project().string()}, {"sourceDir", (root_ / "src" / ".").string()}, {"overwrite", true}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(read_file(skills() / "src" / "SKILL.md"), "s");
  EXPECT_EQ(read_file(skills() / "keep-me" / "SKILL.md"), "k");
  // A folder without SKILL.md is refused as a result, and nothing of it is copied.
  write_file(root_ / "plain" / "notes.txt", "n");
  // The source is an existing folder with a valid name, so the earlier refusals do not apply and
  // the lack of SKILL.md alone decides.
  auto plain = call("import_skill", json{{"projectDir", project().string()}, {"sourceDir", (root_ / "plain").string()}, {"overwrite", true}});
  ASSERT_TRUE(plain.ok) << plain.value;
  EXPECT_EQ(plain.value, (json{{"ok", false}, {"status", 1}, {"stdout", ""},
                               {"stderr", (root_ / "plain").string() + " is not a skill folder: it has no SKILL.md. Nothing was imported."}}));
  EXPECT_FALSE(std::filesystem::exists(skills() / "plain"));
  // With overwrite off, an existing target makes the import call fail with a string.
  // install_skill_template reports the same situation as a successful call with status 1, so
  // callers must handle both forms.
  auto exists = call("import_skill", json{{"projectDir", project().string()}, {"sourceDir", (root_ / "src").string()}, {"overwrite", false}});
  EXPECT_FALSE(exists.ok);
  EXPECT_EQ(exists.value, "Skill already exists at " + (skills() / "src").string());
}

// Downloads a real archive from a local HTTPS server, installs it and checks the progress events.
// The download settings live outside the application object, so the test has to swap them in and
// put them back itself.
TEST_F(SkillCommands, MarketInstallSendsProgressEvents) {
  TempDir server_dir;
  HttpsServer server(server_dir.path());
  // Skipping returns from the test at once, which is harmless here because the download settings
  // have not been touched yet.
  if (!server.running()) GTEST_SKIP() << "python3 or openssl not installed";
  write_file(root_ / "zipsrc" / "market-skill" / "SKILL.md", "From the market.\n");
  // With zip's -0 the entries are stored uncompressed, so the archive stays above 200,000 bytes.
  // Compression would shrink this run of one letter to almost nothing and leave little progress to
  // report.
  write_file(root_ / "zipsrc" / "market-skill" / "data.bin", std::string(200000, 'd'));
  // A failed assertion leaves the test, so the archive is built before the settings are replaced;
  // otherwise the changed settings would stay in force for later tests.
  ASSERT_EQ(run_program({"zip", "-qr", "-0", (server.files() / "m.zip").string(), "market-skill"}, root_ / "zipsrc"), 0);
  // This copy is what restores the settings later. The working copy starts from the same values
  // and changes just the allowed hosts and the certificate file, so localhost and the test
  // server's certificate are accepted.
  auto old = sorvanti::skills::download_settings();
  auto settings = old;
  settings.allowed_hosts = {"localhost"};
  settings.ca_file = server.ca_file();
  sorvanti::skills::set_download_settings(settings);

  // The mutex and the list are captured by reference in the event callback, so both must outlive
  // the subscription. The lock covers a callback running on a thread other than the test's.
  std::mutex m;
  std::vector<json> events;
  auto id = app_->handle()->subscribe_events([&](const std::string& name, const json& payload) {
    std::lock_guard lock(m);
    if (name == "skill-download-progress") events.push_back(payload);
  });
  auto r = call("install_market_skill", json{{"input", {{"projectDir", project().string()}, {"skillName", "market-skill"},
                                                        {"downloadUrl", server.url("/files/m.zip")}}}});
  // Unsubscribing and restoring come before the first assertion on the result. A failed ASSERT
  // returns immediately and would otherwise leave a callback pointing at dead locals and the
  // test's settings in place.
  app_->handle()->unsubscribe_events(id);
  sorvanti::skills::set_download_settings(old);
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["stdout"], "✔ 成功 技能文件已复制到 " + (skills() / "market-skill").string());
  EXPECT_EQ(read_file(skills() / "market-skill" / "SKILL.md"), "From the market.\n");
  // Held until the end of the test, past the second call below. A callback still subscribed at
  // that point would wait for this lock, so the unsubscribing has to stay ahead of it.
  std::lock_guard lock(m);
  ASSERT_FALSE(events.empty());
  auto size = fs::file_size(server.files() / "m.zip");
  // The last event must report completion: downloaded and total both equal the size of the archive
  // on disk, and the percentage is exactly 100.0.
  EXPECT_EQ(events.back(), (json{{"downloaded", size}, {"total", size}, {"percentage", 100.0}}));

  // downloadUrl is left out, so the input is refused while the arguments are being read. Only the
  // beginning is compared because the reason follows it.
  auto refused = call("install_market_skill", json{{"input", {{"projectDir", project().string()}, {"skillName", "x"}}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.get<std::string>().rfind("invalid args `input` for command `install_market_skill`: ", 0), 0u);
}

// Reading a scope without a configuration of its own takes over the outside tool's file. The input
// is written in relaxed JSON, with a comment, bare keys, single quotes and trailing commas, and
// mixes good entries with malformed ones to show which are dropped.
TEST_F(SkillCommands, ConfigTakeOverDisablesMcpServersAndKeepsFilesPrivate) {
  write_file(project() / "dovuduvo.json", R"(// outside tool
{
  plugin: ['tools-a', "tools-b", 3,],
  mcpServers: [
    {name: 'notes', command: 'npx', args: ['-y', 'notes-mcp', 7], env: [{name: 'K', value: 'v'}, {name: 'x'}]},
    {command: 'no-name'},
    {name: 'numbered', command: 42},
  ],
})");
  // The scope is trimmed, so " project " works, but it is compared with case: "Project" is refused
  // at the end of this test.
  auto r = call("read_kestrova_config", json{{"scope", " project "}, {"projectDir", project().string()}});
  ASSERT_TRUE(r.ok) << r.value;
  const fs::path file = project() / ".sorvanti" / "velka.json";
  EXPECT_EQ(r.value["path"], file.string());
  // The test wrote dovuduvo.json and nothing else, so exists being true for velka.json means the
  // read itself created that file.
  EXPECT_EQ(r.value["exists"], true);
  const json& c = r.value["content"];
  EXPECT_EQ(c["version"], 1);
  // The list held 'tools-a', "tools-b" and the number 3; the number is dropped without an error
  // and two plugins remain.
  ASSERT_EQ(c["plugins"].size(), 2u);
  EXPECT_EQ(c["plugins"][0]["name"], "tools-a");
  EXPECT_EQ(c["plugins"][0]["enabled"], true);
  // Of three servers the one without a name is dropped. In the first, the argument 7 and the env
  // entry without a value disappear too, leaving two arguments and one variable.
  ASSERT_EQ(c["mcpServers"].size(), 2u);
  EXPECT_EQ(c["mcpServers"][0], (json{{"name", "notes"}, {"command", "npx"}, {"args", {"-y", "notes-mcp"}},
                                      {"env", {{{"name", "K"}, {"value", "v"}}}}, {"enabled", false}}));
  // A command that is not a string does not drop the entry as a missing name does: 42 becomes an
  // empty command, and the server stays listed but disabled.
  EXPECT_EQ(c["mcpServers"][1]["command"], "");
  EXPECT_EQ(c["mcpServers"][1]["enabled"], false);
  // Both the created file and its folder must be reachable by the owner alone, whatever the umask
  // of the test run.
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);

  // The scope's own file wins from now on.
  write_file(project() / "dovuduvo.json", "{ broken");
  // The outside file is now unparsable, so success and an answer equal to the first prove that it
  // was not read again.
  auto second = call("read_kestrova_config", json{{"scope", "project"}, {"projectDir", project().string()}});
  ASSERT_TRUE(second.ok) << second.value;
  EXPECT_EQ(second.value, r.value);

  // This project has no velka.json, so the broken outside file is reached and its parse error is
  // reported instead of being treated as no configuration.
  auto other = root_ / "other";
  write_file(other / "dovuduvo.json", "{ broken");
  auto broken = call("read_kestrova_config", json{{"scope", "project"}, {"projectDir", other.string()}});
  ASSERT_FALSE(broken.ok);
  EXPECT_EQ(broken.value.get<std::string>().rfind("Failed to parse " + (other / "dovuduvo.json").string() + ": ", 0), 0u);

  // With neither file present the answer is a success with exists false and null content, and the
  // read must not create the project folder.
  auto none = call("read_kestrova_config", json{{"scope", "project"}, {"projectDir", (root_ / "empty").string()}});
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.value["exists"], false);
  EXPECT_EQ(none.value["content"], nullptr);
  EXPECT_FALSE(fs::exists(root_ / "empty"));

  auto scope = call("read_kestrova_config", json{{"scope", "Project"}, {"projectDir", project().string()}});
  EXPECT_FALSE(scope.ok);
  EXPECT_EQ(scope.value, "scope must be 'project' or 'global'");
}

// Counterpart to the project take-over: servers found in the user's global file come in enabled,
// while those found in a project folder come in disabled.
TEST_F(SkillCommands, GlobalTakeOverKeepsTheUsersServersEnabled) {
  // Points the global scope into the test's root. Without it the command could reach the
  // configuration of whoever runs the tests.
  EnvVar xdg("XDG_CONFIG_HOME", (root_ / "config").string());
  write_file(root_ / "config" / "dovuduvo" / "dovuduvo.json",
             "{plugin: ['p'], mcpServers: [{name: 'mine', command: 'run-it'}]}");
  auto r = call("read_kestrova_config", json{{"scope", "global"}, {"projectDir", ""}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["path"], (root_ / "config" / "sorvanti" / "velka.json").string());
  EXPECT_EQ(r.value["exists"], true);
  EXPECT_EQ(r.value["content"]["plugins"][0]["enabled"], true);
  EXPECT_EQ(r.value["content"]["mcpServers"][0]["enabled"], true);
}

TEST_F(SkillCommands, WriteAndReadBackGlobalConfig) {
  EnvVar xdg("XDG_CONFIG_HOME", (root_ / "config").string());
  // Version and one server with a name and a command are given; everything else is left out so
  // that the defaults show up when it is read back.
  json content = {{"version", 2}, {"mcpServers", {{{"name", "s"}, {"command", "c"}}}}};
  auto w = call("write_kestrova_config", json{{"scope", "global"}, {"projectDir", ""}, {"content", content}});
  ASSERT_TRUE(w.ok) << w.value;
  const fs::path file = root_ / "config" / "sorvanti" / "velka.json";
  EXPECT_EQ(w.value["stdout"], "Wrote " + file.string());
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  // Looks at the raw file because the answer of a read could fill in null for a key that was never
  // written. An undecided enabled has to be stored as an explicit null, distinct from true and
  // false.
  std::string text = read_file(file);
  EXPECT_NE(text.find("\"enabled\": null"), std::string::npos) << text;
  auto back = call("read_kestrova_config", json{{"scope", "global"}, {"projectDir", ""}});
  ASSERT_TRUE(back.ok) << back.value;
  EXPECT_EQ(back.value["exists"], true);
  // Omitted sections come back empty rather than missing: providers and hooks as objects, the
  // others as arrays. The server likewise gains empty args and env.
  EXPECT_EQ(back.value["content"],
            (json{{"version", 2}, {"providers", json::object()}, {"plugins", json::array()},
                  {"mcpServers", {{{"name", "s"}, {"command", "c"}, {"args", json::array()}, {"env", json::array()}, {"enabled", nullptr}}}},
                  {"commands", json::array()}, {"hooks", json::object()}, {"agents", json::array()}}));

  // An empty object fails on version, which cannot be left out, unlike the sections that the
  // accepted content above omitted.
  auto bad = call("write_kestrova_config", json{{"scope", "global"}, {"projectDir", ""}, {"content", json::object()}});
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.value.get<std::string>().rfind("invalid args `content` for command `write_kestrova_config`: missing field `version`", 0), 0u)
      << bad.value;
}

TEST_F(SkillCommands, UpdaterEnvironmentAnswersForThisProgram) {
  auto r = call("updater_environment");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value["supported"], true);
  // The path differs between machines, so its type is checked and not its text.
  EXPECT_TRUE(r.value["executablePath"].is_string());
}

// The two modes run from the smaller to the larger. Onboarding has to come first, since it must
// leave the data folder that the second mode then removes.
TEST_F(SkillCommands, ResetStateRemovesOnlyTheApplicationsFolders) {
  const fs::path cache = root_ / "cache" / "com.sorvanti.desktop";
  write_file(cache / "c.txt", "c");
  write_file(data_dir() / "d.txt", "d");
  write_file(root_ / "cache" / "other-app" / "keep.txt", "k");
  // Modes are compared with case, so "ALL" is refused, while " all " further down is trimmed and
  // accepted.
  auto bad = call("reset_kestrova_state", json{{"mode", "ALL"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, "mode must be 'onboarding' or 'all'");
  auto onboarding = call("reset_kestrova_state", json{{"mode", "onboarding"}});
  ASSERT_TRUE(onboarding.ok) << onboarding.value;
  EXPECT_EQ(onboarding.value, nullptr);
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_TRUE(fs::exists(data_dir() / "d.txt"));
  // The cache folder is already gone when this runs, so a folder that is missing must not turn the
  // reset into an error.
  auto all = call("reset_kestrova_state", json{{"mode", " all "}});
  ASSERT_TRUE(all.ok) << all.value;
  EXPECT_FALSE(fs::exists(data_dir()));
  EXPECT_TRUE(fs::exists(root_ / "cache" / "other-app" / "keep.txt"));
}

// Checks the guard on paths directly, without an application. A folder is accepted when it is
// absolute and its last component is the given identifier; being a parent of the right folder is
// not enough.
TEST(Maintenance, OwnFolderCheck) {
  using sorvanti::commands::check_own_folder;
  EnvVar home("HOME", "/home/someone");
  EXPECT_FALSE(check_own_folder("/", "com.sorvanti.desktop").ok());
  EXPECT_FALSE(check_own_folder("/home/someone", "com.sorvanti.desktop").ok());
  EXPECT_FALSE(check_own_folder("/home/someone/.local/share", "com.sorvanti.desktop").ok());
  EXPECT_FALSE(check_own_folder("relative/com.sorvanti.desktop", "com.sorvanti.desktop").ok());
  // Contains the identifier, but the closing \"..\" leads back to the root, so finding the
  // identifier somewhere in the path must not count.
  EXPECT_FALSE(check_own_folder("/com.sorvanti.desktop/..", "com.sorvanti.desktop").ok());
  // After a trailing slash the last component can be read as empty, which would equal an empty
  // identifier. Such an identifier has to be refused on its own.
  EXPECT_FALSE(check_own_folder("/home/someone/.local/share/", "").ok());
  EXPECT_TRUE(check_own_folder("/home/someone/.local/share/com.sorvanti.desktop/", "com.sorvanti.desktop").ok());
  EXPECT_TRUE(check_own_folder("/home/someone/.local/share/com.sorvanti.desktop", "com.sorvanti.desktop").ok());
}

TEST_F(SkillCommands, OutsideToolCacheRepair) {
  write_file(root_ / "home" / ".cache" / "dovuduvo" / "x", "x");
  {
    EnvVar xdg("XDG_CACHE_HOME", "relative/cache");  // ignored: not absolute
    EnvVar local("LOCALAPPDATA", (root_ / "local").string());
    EnvVar roaming("APPDATA", "");
    auto r = call("reset_dovuduvo_cache");
    ASSERT_TRUE(r.ok);
    // The relative XDG value falls back to .cache under the home folder, which exists and is
    // removed. LOCALAPPDATA adds a folder that was not there, and the empty APPDATA adds none.
    EXPECT_EQ(r.value, (json{{"removed", {(root_ / "home" / ".cache" / "dovuduvo").string()}},
                             {"missing", {(root_ / "local" / "dovuduvo").string()}},
                             {"errors", json::array()}}));
    EXPECT_FALSE(fs::exists("relative"));
  }
  {
    // Now the XDG value names the same folder as the home fallback. It must be reported once, and
    // as missing, because the first block already removed it.
    EnvVar xdg("XDG_CACHE_HOME", (root_ / "home" / ".cache").string());
    EnvVar local("LOCALAPPDATA", std::nullopt);
    EnvVar roaming("APPDATA", std::nullopt);
    auto r = call("reset_dovuduvo_cache");
    ASSERT_TRUE(r.ok);
    // Braces around a single string build a one-element array in this json library, so this
    // compares with a list and not with a string.
    EXPECT_EQ(r.value["missing"], (json{(root_ / "home" / ".cache" / "dovuduvo").string()}));
    EXPECT_EQ(r.value["removed"], json::array());
  }
}

TEST_F(SkillCommands, OpkgInstallTriesTheInstallersInOrder) {
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  fs::create_directories(project());
  // PATH is narrowed to one empty folder, so installers present on the machine cannot be found and
  // the result depends on what the test puts there.
  EnvVar path("PATH", bin.string());
  auto none = call("opkg_install", json{{"projectDir", project().string()}, {"package", "pkg"}});
  ASSERT_TRUE(none.ok) << none.value;
  EXPECT_EQ(none.value, (json{{"ok", false}, {"status", -1}, {"stdout", ""},
                              {"stderr", "OpenPackage CLI not found. Install with `npm install -g opkg` (or `openpackage`), or ensure pnpm/npx is available."}}));

  // Stands in for npx: it prints its arguments and working folder, warns on stderr and exits with
  // 2. The shell is named by absolute path and echo and pwd are built into it, so the narrowed
  // PATH does not matter.
  write_file(bin / "npx", "#!/bin/sh\necho \"$@\"\npwd\necho warn >&2\nexit 2\n", true);
  auto npx = call("opkg_install", json{{"projectDir", project().string()}, {"package", " some-pkg "}});
  ASSERT_TRUE(npx.ok) << npx.value;
  // An installer that ran and failed still gives a successful call: its exit code becomes the
  // status, and the two output streams are kept apart. The output also shows the trimmed package
  // name and that the project is the working folder.
  EXPECT_EQ(npx.value, (json{{"ok", false}, {"status", 2}, {"stdout", "opkg install some-pkg\n" + project().string() + "\n"},
                             {"stderr", "warn\n"}}));

  // A leading dash would make the command line read the package as an option. The last value shows
  // that the check follows trimming: "  -x" becomes "-x" and is refused.
  for (std::string pkg : {"-g", "--registry=evil", "  -x"}) {
    auto r = call("opkg_install", json{{"projectDir", project().string()}, {"package", pkg}});
    EXPECT_FALSE(r.ok) << pkg;
    EXPECT_EQ(r.value, "package must not start with '-'") << pkg;
  }
  auto blank = call("opkg_install", json{{"projectDir", project().string()}, {"package", "  "}});
  EXPECT_EQ(blank.value, "package is required");
}

TEST_F(SkillCommands, McpAuthChecksThenRunsTheCli) {
  // The sibling's name begins with the workspace's name on purpose. Comparing the paths as text
  // would find "…/ws" at the start of "…/ws-sibling" and accept it; a comparison by whole
  // components does not.
  const fs::path ws = root_ / "ws";
  fs::create_directories(ws / "inner");
  fs::create_directories(root_ / "ws-sibling");
  // A remote workspace without a directory has no folder and adds no root.
  write_file(data_dir() / "velka-workspaces.json",
             json{{"version", 2},
                  {"activeId", "a"},
                  {"workspaces",
                   {{{"id", "a"}, {"name", "w"}, {"path", ws.string()}, {"preset", "starter"}},
                    {{"id", "r"}, {"name", "r"}, {"path", ""}, {"preset", "remote"}, {"workspaceType", "remote"},
                     {"baseUrl", "ws://127.0.0.1:1/acp"}}}}}
                 .dump());
  write_file(root_ / "cli" / "velka", "#!/bin/sh\necho \"$@\"\npwd\n", true);
  EnvVar bin("VELKA_BIN_PATH", (root_ / "cli" / "velka").string());
  struct Case {
    std::string project, server, error;
  };
  // Each row has one faulty argument and keeps the other valid. The registry file lies outside the
  // roots too, yet the message is about not being a directory, so that check comes before the one
  // on roots.
  const std::vector<Case> cases = {
      {"", "notion", "project_dir is required"},
      {"rel/dir", "notion", "project_dir must be an absolute path"},
      {(root_ / "nope").string(), "notion", "Failed to resolve project_dir: "},
      {(data_dir() / "velka-workspaces.json").string(), "notion", "project_dir must be a directory"},
      {(root_ / "ws-sibling").string(), "notion", "project_dir is not within an authorized root"},
      {(ws / "inner").string(), "-v", "server_name must not start with '-'"},
      {(ws / "inner").string(), "a b", "server_name must be alphanumeric with '-' or '_'"},
      {(ws / "inner").string(), "a.b", "server_name must be alphanumeric with '-' or '_'"},
      {(ws / "inner").string(), " ", "server_name is required"},
  };
  for (const auto& c : cases) {
    auto r = call("velka_mcp_auth", json{{"projectDir", c.project}, {"serverName", c.server}});
    ASSERT_FALSE(r.ok) << c.project << " " << c.server;
    EXPECT_EQ(r.value.get<std::string>().rfind(c.error, 0), 0u) << r.value;
  }
  // The project is a subfolder of the workspace, which is enough to be authorized. The name
  // combines letters of both cases, an underscore, a hyphen and a digit, the kinds of characters
  // that the rule allows.
  auto ok = call("velka_mcp_auth", json{{"projectDir", (ws / "inner").string()}, {"serverName", "my_Server-2"}});
  ASSERT_TRUE(ok.ok) << ok.value;
  EXPECT_EQ(ok.value, (json{{"ok", true}, {"status", 0}, {"stdout", "mcp auth my_Server-2\n" + (ws / "inner").string() + "\n"}, {"stderr", ""}}));

  // Roots listed in the settings file replace the workspace's own folder.
  write_file(ws / ".velka" / "sorvanti.json",
             json{{"version", 1}, {"workspace", nullptr}, {"authorizedRoots", {" " + (root_ / "ws-sibling").string() + " "}}}.dump());
  // The root is stored with spaces around it and must be trimmed to match. The running application
  // honours the new file without a restart.
  auto sibling = call("velka_mcp_auth", json{{"projectDir", (root_ / "ws-sibling").string()}, {"serverName", "notion"}});
  EXPECT_TRUE(sibling.ok) << sibling.value;
  auto own = call("velka_mcp_auth", json{{"projectDir", (ws / "inner").string()}, {"serverName", "notion"}});
  EXPECT_EQ(own.value, "project_dir is not within an authorized root");
  // One broken settings file blocks the command.
  write_file(ws / ".velka" / "sorvanti.json", "{ broken");
  // The same project was accepted a moment ago, so the settings are read again for this call and
  // not remembered from the last one.
  auto broken = call("velka_mcp_auth", json{{"projectDir", (root_ / "ws-sibling").string()}, {"serverName", "notion"}});
  ASSERT_FALSE(broken.ok);
  EXPECT_EQ(broken.value.get<std::string>().rfind("Failed to parse " + (ws / ".velka" / "sorvanti.json").string() + ": ", 0), 0u)
      << broken.value;
}

// Without a stored row the profile is a successful null, not an error. The row is then written
// straight into the database the application uses.
TEST_F(SkillCommands, UserProfileNullThenStored) {
  auto before = call("get_user_profile");
  ASSERT_TRUE(before.ok) << before.value;
  EXPECT_EQ(before.value, nullptr);
  {
    // The surrounding block closes this separate connection before the command reads the table.
    auto conn = sorvanti::db::open_database(data_dir());
    ASSERT_TRUE(conn.ok()) << conn.error();
    ASSERT_TRUE(conn->execute("INSERT INTO user_profile (id, user_id, user_name, email, avatar, method_id, created_at, updated_at) "
                              "VALUES (1, 'u1', 'Ann', '', 'a.png', 'oauth', 1, 1)")
                    .ok());
  }
  auto after = call("get_user_profile");
  ASSERT_TRUE(after.ok) << after.value;
  // Column names turn into camelCase keys, the row id and the timestamps are left out, and the
  // empty email stays an empty string instead of becoming null.
  EXPECT_EQ(after.value, (json{{"userId", "u1"}, {"userName", "Ann"}, {"email", ""}, {"avatar", "a.png"}, {"methodId", "oauth"}}));
}

}  // namespace

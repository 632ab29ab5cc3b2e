/*
 * Checks where the locator looks for the agent's CLI, in which order, and which notes it leaves on
 * the way. The notes are a trace of the search: a miss adds a line and a hit adds the last one, so
 * comparing them proves the order as well as the result. With an app handle the bundled copy is
 * tried first, followed by VELKA_BIN_PATH, PATH, folders under the home directory and finally the
 * npm prefix and system bin folders. The tests change process-wide state, the environment and once
 * the working directory, so the order of setting up and restoring matters. Two shorter tests cover
 * the choice of home directory and of the program that runs an entry.
 */
#include "engine_support.h"
#include "engine/velka_cli.h"

using namespace engine_test;
using sorvanti::velka::CliLocation;
using sorvanti::velka::locate_agent_cli;

namespace {

class LocatorTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path prefix = tmp / "npm-prefix";
  // A clean environment: nothing found unless the test puts it there.
  EnvVar env_home{"HOME", home.string()};
  EnvVar env_profile{"USERPROFILE", std::nullopt};
  EnvVar env_bin{"VELKA_BIN_PATH", std::nullopt};
  // This folder is not created, so a PATH search comes up empty.
  EnvVar env_path{"PATH", (tmp / "empty-bin").string()};
  EnvVar env_prefix{"npm_config_prefix", prefix.string()};
  EnvVar env_prefix2{"NPM_CONFIG_PREFIX", std::nullopt};

  void SetUp() override { fs::create_directories(home); }

  // Builds the notes of a search that misses in every fixed place, in search order: five places
  // under the given home, then two names in each of three bin folders, 5 + 3 * 2 = 11 lines.
  std::vector<std::string> fixed_missing_notes(const fs::path& h) const {
    std::vector<std::string> out;
    for (const char* rel : {".npm-global/bin/velka.js", ".local/bin/velka.js",
                            "node_modules/.bin/velka.js", ".yarn/bin/velka.js",
                            ".velka/bin/velka.js"})
      out.push_back("Missing: " + (h / rel).string());
    for (const std::string& bin : {(prefix / "bin").string(), std::string("/usr/local/bin"),
                                  std::string("/usr/bin")}) {
      // Within one folder velka.js is tried before velka. The folders under home are asked for
      // velka.js only.
      out.push_back("Missing: " + bin + "/velka.js");
      out.push_back("Missing: " + bin + "/velka");
    }
    return out;
  }
};

TEST_F(LocatorTest, FullMissListsEveryStepInOrder) {
  // These folders are searched whatever the environment says, so an installed CLI would turn the
  // expected miss into a hit.
  if (fs::exists("/usr/local/bin/velka") || fs::exists("/usr/bin/velka") ||
      fs::exists("/usr/local/bin/velka.js") || fs::exists("/usr/bin/velka.js"))
    GTEST_SKIP() << "a Velka CLI is installed on this machine";
  CliLocation loc = locate_agent_cli(nullptr);
  EXPECT_FALSE(loc.path);
  EXPECT_FALSE(loc.in_path);
  std::vector<std::string> expected{"No AppHandle provided, skipping sidecar check",
                                    "Not found on PATH"};
  // Two opening notes and eleven misses make 13 lines, compared as a whole so that an extra,
  // missing or reordered step fails.
  for (auto& n : fixed_missing_notes(home)) expected.push_back(n);
  EXPECT_EQ(loc.notes, expected);

  // The not-found text ends with the notes, one per line, without a final line break.
  std::string text = sorvanti::velka::cli_not_found_text(loc);
  EXPECT_EQ(text.rfind("Velka CLI not found. Please install via:\n  npm install -g velka-cli\n\n"
                       "Or set VELKA_BIN_PATH environment variable.\n\nSearch notes:\n"
                       "No AppHandle provided, skipping sidecar check\nNot found on PATH\n",
                       0),
            0u);
  const std::string tail = "\nMissing: /usr/bin/velka";
  // Comparing the very end of the text shows that no line break follows the last note.
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

// Walks through the search rules one case at a time. A case arranges files and variables, then
// states the expected entry, whether it came from PATH, and how the notes begin.
TEST(LocatorCases, SearchOrderAndNotes) {
  // Each case gets a fresh folder: home, npm prefix, two PATH folders a and b.
  struct Ctx {
    fs::path tmp, home, prefix, a, b;
  };
  struct Case {
    std::string name;
    // Runs after the loop has set its clean environment, so a case only changes what it is about.
    std::function<void(const Ctx&)> arrange;
    std::function<fs::path(const Ctx&)> expected_path;  // empty: not found
    bool in_path;
    std::function<std::vector<std::string>(const Ctx&)> first_notes;  // how the notes begin
  };
  using Notes = std::vector<std::string>;
  const std::string no_app = "No AppHandle provided, skipping sidecar check";
  std::vector<Case> cases = {
      {"VELKA_BIN_PATH file wins over PATH (value trimmed)",
       [](const Ctx& c) {
         // A second candidate lies on PATH to show that it loses. The spaces put around the value
         // below must be trimmed or the file would not be found.
         write_file(c.tmp / "custom" / "agent-entry", "x");
         write_file(c.a / "velka.js", "x");
         ::setenv("VELKA_BIN_PATH", ("  " + (c.tmp / "custom" / "agent-entry").string() + " ").c_str(), 1);
         ::setenv("PATH", c.a.c_str(), 1);
       },
       [](const Ctx& c) { return c.tmp / "custom" / "agent-entry"; }, false,
       [&](const Ctx& c) { return Notes{no_app, "Using VELKA_BIN_PATH: " + (c.tmp / "custom" / "agent-entry").string()}; }},
      {"VELKA_BIN_PATH of spaces leaves no note",
       [](const Ctx& c) {
         // A blank value counts as not set, which is why no "set but missing" note is expected.
         write_file(c.a / "velka.js", "x");
         ::setenv("VELKA_BIN_PATH", "   ", 1);
         ::setenv("PATH", c.a.c_str(), 1);
       },
       [](const Ctx& c) { return c.a / "velka.js"; }, true,
       [&](const Ctx& c) { return Notes{no_app, "Found in PATH: " + (c.a / "velka.js").string()}; }},
      {"VELKA_BIN_PATH naming a folder is noted and the search goes on",
       [](const Ctx& c) {
         // The path exists but is not a file, and the locator reports it just like a missing one
         // before moving on to PATH.
         fs::create_directories(c.tmp / "a-folder");
         write_file(c.a / "velka.js", "x");
         ::setenv("VELKA_BIN_PATH", (c.tmp / "a-folder").c_str(), 1);
         ::setenv("PATH", c.a.c_str(), 1);
       },
       [](const Ctx& c) { return c.a / "velka.js"; }, true,
       [&](const Ctx& c) {
         return Notes{no_app, "VELKA_BIN_PATH set but missing: " + (c.tmp / "a-folder").string(),
                      "Found in PATH: " + (c.a / "velka.js").string()};
       }},
      {"velka.js wins over velka even when its folder comes later",
       [](const Ctx& c) {
         // The whole PATH is searched for velka.js before any folder is asked for velka, so b wins
         // although a comes first and holds a usable program.
         write_file(c.a / "velka", "#!/bin/sh\n", true);
         write_file(c.b / "velka.js", "x");
         ::setenv("PATH", (c.a.string() + ":" + c.b.string()).c_str(), 1);
       },
       [](const Ctx& c) { return c.b / "velka.js"; }, true,
       [&](const Ctx& c) { return Notes{no_app, "Found in PATH: " + (c.b / "velka.js").string()}; }},
      {"an executable velka on PATH",
       [](const Ctx& c) {
         write_file(c.b / "velka", "#!/bin/sh\n", true);
         ::setenv("PATH", c.b.c_str(), 1);
       },
       [](const Ctx& c) { return c.b / "velka"; }, true,
       [&](const Ctx& c) { return Notes{no_app, "Found in PATH: " + (c.b / "velka").string()}; }},
      {"a velka that is not executable is passed over",
       [](const Ctx& c) {
         // Without the executable bit this file is no candidate, so the search leaves PATH and
         // gets its hit at the second place under home.
         write_file(c.a / "velka", "#!/bin/sh\n", false);
         write_file(c.home / ".local" / "bin" / "velka.js", "x");
         ::setenv("PATH", c.a.c_str(), 1);
       },
       [](const Ctx& c) { return c.home / ".local" / "bin" / "velka.js"; }, false,
       [&](const Ctx& c) {
         return Notes{no_app, "Not found on PATH",
                      "Missing: " + (c.home / ".npm-global/bin/velka.js").string(),
                      "Found at " + (c.home / ".local/bin/velka.js").string()};
       }},
      {"empty and relative PATH entries are skipped",
       [](const Ctx& c) {
         // Both files would be hits if the entries were followed: an empty PATH entry
         // traditionally means the current folder, and "rel" is relative to it. Moving into the
         // temporary folder is what makes them reachable.
         write_file(c.tmp / "velka.js", "x");
         write_file(c.tmp / "rel" / "velka.js", "x");
         fs::current_path(c.tmp);
         ::setenv("PATH", ("::rel:" + c.a.string()).c_str(), 1);
       },
       [](const Ctx&) { return fs::path(); }, false,
       [&](const Ctx&) { return Notes{no_app, "Not found on PATH"}; }},
      {"blank HOME falls back to USERPROFILE",
       [](const Ctx& c) {
         // The hit is in the last of the five home folders, so the four notes before it show that
         // the whole home list is built from USERPROFILE.
         write_file(c.tmp / "profile" / ".velka" / "bin" / "velka.js", "x");
         ::setenv("HOME", "  ", 1);
         ::setenv("USERPROFILE", (c.tmp / "profile").c_str(), 1);
       },
       [](const Ctx& c) { return c.tmp / "profile" / ".velka" / "bin" / "velka.js"; }, false,
       [&](const Ctx& c) {
         const fs::path p = c.tmp / "profile";
         return Notes{no_app, "Not found on PATH",
                      "Missing: " + (p / ".npm-global/bin/velka.js").string(),
                      "Missing: " + (p / ".local/bin/velka.js").string(),
                      "Missing: " + (p / "node_modules/.bin/velka.js").string(),
                      "Missing: " + (p / ".yarn/bin/velka.js").string(),
                      "Found at " + (p / ".velka/bin/velka.js").string()};
       }},
      {"the npm global prefix's bin folder",
       [](const Ctx& c) { write_file(c.prefix / "bin" / "velka", "#!/bin/sh\n", true); },
       [](const Ctx& c) { return c.prefix / "bin" / "velka"; }, false,
       [&](const Ctx& c) {
         // All five home folders miss first, then the prefix's velka.js, and only then does its
         // velka match.
         Notes n{no_app, "Not found on PATH"};
         for (const char* rel : {".npm-global/bin/velka.js", ".local/bin/velka.js",
                                 "node_modules/.bin/velka.js", ".yarn/bin/velka.js",
                                 ".velka/bin/velka.js"})
           n.push_back("Missing: " + (c.home / rel).string());
         n.push_back("Missing: " + (c.prefix / "bin" / "velka.js").string());
         n.push_back("Found at " + (c.prefix / "bin" / "velka").string());
         return n;
       }},
  };
  // Remembered because one case changes into its own temporary folder.
  const fs::path cwd = fs::current_path();
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir tmp;
    Ctx c{tmp.path(), tmp / "home", tmp / "npm-prefix", tmp / "a", tmp / "b"};
    fs::create_directories(c.home);
    EnvVar home("HOME", c.home.string());
    EnvVar profile("USERPROFILE", std::nullopt);
    EnvVar bin("VELKA_BIN_PATH", std::nullopt);
    EnvVar path("PATH", (tmp / "empty-bin").string());
    EnvVar npm("npm_config_prefix", c.prefix.string());
    EnvVar npm2("NPM_CONFIG_PREFIX", std::nullopt);
    tc.arrange(c);
    CliLocation loc = locate_agent_cli(nullptr);
    // Restored straight after the search, before an ASSERT can leave the test and before the
    // temporary folder goes away at the end of this round.
    fs::current_path(cwd);
    fs::path want = tc.expected_path(c);
    // An empty path is the table's way of saying that nothing should be found.
    if (want.empty()) {
      EXPECT_FALSE(loc.path);
    } else {
      ASSERT_TRUE(loc.path);
      EXPECT_EQ(*loc.path, want);
    }
    EXPECT_EQ(loc.in_path, tc.in_path);
    Notes first = tc.first_notes(c);
    // Checked before the slice below, which would otherwise run past the end of a shorter list.
    ASSERT_GE(loc.notes.size(), first.size());
    EXPECT_EQ(Notes(loc.notes.begin(), loc.notes.begin() + first.size()), first);
    if (loc.path) {
      // On a hit the listed notes must be all there are; after a miss further "Missing" lines may
      // follow, so there only the beginning is compared.
      EXPECT_EQ(loc.notes.size(), first.size()) << "the search goes on after a hit";
    }
  }
}

TEST_F(LocatorTest, ResourceCopyOnlyWithAnApplicationHandle) {
  auto app = std::make_shared<TestApp>(tmp / "app");
  const fs::path bundled = app->paths().resources / sorvanti::velka::bundled_cli_relative();

  CliLocation missing = locate_agent_cli(app.get());
  ASSERT_FALSE(missing.notes.empty());
  // The same folder is searched twice, first without the file and then with it, so only the file's
  // presence explains the change.
  EXPECT_EQ(missing.notes[0], "Sidecar bundle checked but not found: " + bundled.string());

  write_file(bundled, "x");
  CliLocation found = locate_agent_cli(app.get());
  ASSERT_TRUE(found.path);
  EXPECT_EQ(*found.path, bundled);
  EXPECT_FALSE(found.in_path);
  // A single note means the search ended at the bundled copy, before any other place was looked
  // at.
  EXPECT_EQ(found.notes, std::vector<std::string>{"Found in sidecar bundle: " + bundled.string()});

  // Without the handle the copy is never considered.
  CliLocation without = locate_agent_cli(nullptr);
  // Comparing with "not equal" allows both a plain miss and a CLI installed on the machine.
  EXPECT_NE(without.path, std::optional<fs::path>(bundled));
  EXPECT_EQ(without.notes[0], "No AppHandle provided, skipping sidecar check");
}

TEST(HomeDir, HomeThenUserProfile) {
  EnvVar h{"HOME", "/home/someone"};
  EnvVar u{"USERPROFILE", "/profiles/other"};
  EXPECT_EQ(sorvanti::velka::home_dir(), fs::path("/home/someone"));
  ::setenv("HOME", " \t", 1);
  // A HOME made only of spaces and tabs counts as unset, so USERPROFILE takes over.
  EXPECT_EQ(sorvanti::velka::home_dir(), fs::path("/profiles/other"));
  ::unsetenv("USERPROFILE");
  // With no usable variable left the result is empty; no other directory is made up.
  EXPECT_FALSE(sorvanti::velka::home_dir());
}

TEST(BuildCliCommand, ScriptsRunUnderNodeOthersRunThemselves) {
  struct Case {
    std::string entry;
    bool via_node;
  };
  // The choice rests on the text of the path, as these files are not created here. A .js ending
  // must be lower case, and an entry below node_modules goes to node even without an ending.
  for (const Case& c : std::vector<Case>{{"/opt/velka/velka.js", true},
                                         {"/opt/velka/velka.JS", false},
                                         {"/opt/node_modules/velka/cli", true},
                                         {"/usr/local/bin/velka", false}}) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(sorvanti::velka::entry_needs_node(c.entry), c.via_node);
    auto cmd = sorvanti::velka::build_cli_command(c.entry, nullptr);
    ASSERT_TRUE(cmd) << cmd.error();
    if (c.via_node) {
      // Only the file name is compared, because the folder node is found in differs between
      // machines.
      EXPECT_EQ(fs::path(cmd->program).filename(), "node");
      // Under node the entry becomes the first argument; otherwise it is the program itself and
      // the argument list starts empty.
      EXPECT_EQ(cmd->args, std::vector<std::string>{c.entry});
    } else {
      EXPECT_EQ(cmd->program, c.entry);
      EXPECT_TRUE(cmd->args.empty());
    }
  }
}

}  // namespace

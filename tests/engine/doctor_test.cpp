/*
 * Runs the engine doctor on small command-line programs that the tests write themselves, and
 * compares the whole report: where the CLI was found, its version, how its help run ended and the
 * notes. A CLI reaches the doctor by one of three ways, VELKA_BIN_PATH, PATH or the copy in the
 * app's resources, and the report differs for each. Runs that hang are cut off by the time limit
 * handed to the doctor. The last test checks the text helpers for shortening and decoding output
 * on their own.
 */
#include "commands/engine.h"
#include "engine_support.h"
#include "engine/velka_cli.h"

using namespace engine_test;
namespace cmd = sorvanti::commands;

namespace {

class DoctorTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Home and npm prefix lead into the temporary folder so that a CLI in the user's own folders is
  // not picked up. PATH stays as it is here; tests that depend on it override it themselves.
  EnvVar home{"HOME", (tmp / "home").string()};
  EnvVar profile{"USERPROFILE", std::nullopt};
  EnvVar bin{"VELKA_BIN_PATH", std::nullopt};
  EnvVar npm{"npm_config_prefix", (tmp / "npm").string()};
  EnvVar scenario{"FAKE_AGENT_SCENARIO", std::nullopt};
  std::shared_ptr<TestApp> app = std::make_shared<TestApp>(tmp / "app");

  // A CLI written as a shell script: prints `help` / `version` and exits with their codes.
  fs::path shell_cli(const std::string& help_body, const std::string& version_body) {
    // The name does not end in .js, so the script is started directly and not under node; it
    // therefore has to be written as executable.
    fs::path p = tmp / "cli" / "velka-cli";
    write_file(p,
               "#!/bin/sh\ncase \"$1\" in\n--help) " + help_body + " ;;\n--version) " +
                   version_body + " ;;\nesac\n",
               true);
    return p;
  }
};

TEST_F(DoctorTest, SystemCliReports) {
  struct Case {
    std::string name;
    std::string help;
    std::string version;
    // An empty value behaves like true, as the expected notes further down show.
    std::optional<bool> prefer_sidecar;
    // expectations
    std::optional<std::string> version_text;
    bool supports_serve;
    std::optional<int> status;
    std::optional<std::string> out;
    std::optional<std::string> err;
  };
  // The script prints 5001 characters, the last one a line break. Trimming has to come before the
  // cut: cutting first would keep 3999 letters and the break, and the result would be one letter
  // short.
  const std::string five_thousand(5000, 'a');
  // supports_serve follows the exit code of the help run alone, so blank help with code 0 still
  // counts. Blank output is reported as absent, and a run that was stopped has no status. The
  // version is trimmed and may come from standard error, even when that run exits with 1.
  const std::vector<Case> cases = {
      {"help and version", "printf 'Usage: velka\\n  --port N\\n'", "echo '  1.4.2 '", std::nullopt,
       "1.4.2", true, 0, "Usage: velka\n  --port N", std::nullopt},
      {"help fails, version on stderr", "echo 'bad flag' >&2; exit 3", "echo 2.0.0 >&2; exit 1",
       false, "2.0.0", false, 3, std::nullopt, "bad flag"},
      {"blank help and no version at all", "printf '  \\n\\t\\n'", "true", true, std::nullopt,
       true, 0, std::nullopt, std::nullopt},
      {"long help keeps its last 4000 characters",
       "printf '%s\\n' " + five_thousand, "echo 1", std::nullopt, "1", true, 0,
       std::string(4000, 'a'), std::nullopt},
      {"a help run that never ends is stopped", "sleep 30", "echo 3.0.0", std::nullopt, "3.0.0",
       false, std::nullopt, std::nullopt, std::nullopt},
      {"a version run that never ends is stopped", "echo ok", "sleep 30", std::nullopt,
       std::nullopt, true, 0, "ok", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path cli = shell_cli(c.help, c.version);
    EnvVar b("VELKA_BIN_PATH", cli.string());
    auto started = std::chrono::steady_clock::now();
    auto r = cmd::run_engine_doctor(app.get(), c.prefer_sidecar, std::chrono::milliseconds(1500));
    // The hanging scripts sleep for 30 seconds, so finishing within 10 shows that the 1.5 second
    // limit really ended them.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(r.found);
    EXPECT_FALSE(r.in_path);
    EXPECT_EQ(r.resolved_path, cli.string());
    EXPECT_EQ(r.version, c.version_text);
    EXPECT_EQ(r.supports_serve, c.supports_serve);
    EXPECT_EQ(r.serve_help_status, c.status);
    EXPECT_EQ(r.serve_help_stdout, c.out);
    EXPECT_EQ(r.serve_help_stderr, c.err);
    // The doctor puts its own sidecar note ahead of the locator's notes. The second note appears
    // although an app is passed, because the locator is asked without it.
    std::vector<std::string> notes;
    if (c.prefer_sidecar.value_or(true)) notes.push_back("Sidecar not available, using system CLI");
    notes.push_back("No AppHandle provided, skipping sidecar check");
    notes.push_back("Using VELKA_BIN_PATH: " + cli.string());
    EXPECT_EQ(r.notes, notes);
  }
}

TEST_F(DoctorTest, NothingFoundGivesTheLocatorNotes) {
  EnvVar path("PATH", (tmp / "nothing").string());
  auto r = cmd::run_engine_doctor(app.get(), std::nullopt, std::chrono::milliseconds(1500));
  // The locator also looks in fixed folders such as /usr/bin, which no environment override can
  // hide.
  if (r.found) GTEST_SKIP() << "a Velka CLI is installed on this machine";
  auto j = cmd::serialize_doctor_report(r);
  std::vector<std::string> keys;
  // items() walks the object in its stored order, so this comparison fixes the order of the keys
  // as well as their names.
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"found", "inPath", "resolvedPath", "version",
                                            "supportsServe", "notes", "serveHelpStatus",
                                            "serveHelpStdout", "serveHelpStderr"}));
  EXPECT_EQ(j["found"], false);
  // Values that are not known are written as null; their keys are not left out.
  EXPECT_EQ(j["resolvedPath"], nullptr);
  EXPECT_EQ(j["version"], nullptr);
  EXPECT_EQ(j["serveHelpStatus"], nullptr);
  ASSERT_FALSE(r.notes.empty());
  EXPECT_EQ(r.notes.front(), "No AppHandle provided, skipping sidecar check");
  EXPECT_EQ(r.notes, sorvanti::velka::locate_agent_cli(nullptr).notes);
}

TEST_F(DoctorTest, ScriptEntriesRunUnderNode) {
  // The fake agent's entry found on PATH as velka.js: run by node like the launcher runs it.
  EnvVar path("PATH", fake_agent_entry().parent_path().string() + ":" +
                          std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin"));
  auto r = cmd::run_engine_doctor(app.get(), false, std::chrono::seconds(20));
  EXPECT_TRUE(r.found);
  EXPECT_TRUE(r.in_path);
  EXPECT_EQ(r.resolved_path, fake_agent_entry().string());
  EXPECT_EQ(r.version, "0.9.0-fake");
  EXPECT_TRUE(r.supports_serve);
  EXPECT_EQ(r.serve_help_status, 0);
  EXPECT_TRUE(r.serve_help_stdout);
}

TEST_F(DoctorTest, BundledCopy) {
  struct Case {
    std::string name;
    std::string script;
    std::optional<std::string> version;
    bool supports_serve;
    std::optional<std::string> out;
  };
  const auto js = [](const std::string& on_version, const std::string& on_help) {
    // Under node, argv[0] is node and argv[1] the script, so the first real argument is argv[2].
    return "const a = process.argv[2];\nif (a === '--version') {" + on_version +
           "}\nelse if (a === '--help') {" + on_help + "}\n";
  };
  // Help text of the bundled copy keeps its line breaks: the script prints "usage" with one break
  // and console.log adds another. Unlike the system CLI's case above, a version printed by a run
  // that exits with 1 is dropped.
  const std::vector<Case> cases = {
      {"version and help", js("console.log(' 5.0.0 ');", "console.log('usage\\n');"), "5.0.0", true,
       "usage\n\n"},
      {"version on standard error", js("console.error('5.1.0');", "process.exit(2);"), "5.1.0",
       false, std::nullopt},
      {"version run fails", js("console.log('5.2.0'); process.exit(1);", "console.log('  ');"),
       std::nullopt, true, std::nullopt},
  };
  const fs::path script = app->paths().resources / sorvanti::velka::bundled_cli_relative();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(script, c.script);
    auto r = cmd::run_engine_doctor(app.get(), std::nullopt, std::chrono::seconds(20));
    EXPECT_TRUE(r.found);
    EXPECT_FALSE(r.in_path);
    EXPECT_EQ(r.resolved_path, "sidecar:bundled");
    EXPECT_EQ(r.version, c.version);
    EXPECT_EQ(r.supports_serve, c.supports_serve);
    EXPECT_EQ(r.serve_help_stdout, c.out);
    EXPECT_EQ(r.notes, std::vector<std::string>{"Using bundled sidecar (node + velka.js)"});
  }
  // preferSidecar false never looks at the copy.
  EnvVar path("PATH", (tmp / "nothing").string());
  auto r = cmd::run_engine_doctor(app.get(), false, std::chrono::seconds(5));
  // Only the bundled answer is ruled out, because a CLI installed on the machine may still be
  // found.
  EXPECT_NE(r.resolved_path, std::optional<std::string>("sidecar:bundled"));
}

TEST(DoctorText, TailAndDecoding) {
  const std::string wide = [] {
    std::string s;
    for (int i = 0; i < 1500; ++i) s += "\xE4\xB8\xAD";  // 3 bytes each, 4500 bytes
    return s;
  }();
  // 1500 characters are below the limit of 4000 although their 4500 bytes are above it, so a cut
  // that counted bytes would fail here.
  EXPECT_EQ(cmd::tail_output_chars(wide), wide);
  std::string long_text = "b" + std::string(4000, 'a');
  // One character too many costs the first one: the leading b goes and the end is kept.
  EXPECT_EQ(cmd::tail_output_chars(long_text), std::string(4000, 'a'));
  std::string mixed = "\xC3\xA9" + std::string(3999, 'x');  // 4000 characters, 4001 bytes
  EXPECT_EQ(cmd::tail_output_chars(mixed), mixed);
  EXPECT_EQ(cmd::decode_lossy("ok\xFF!"), "ok\xEF\xBF\xBD!");
  // A sequence that breaks off gives one replacement character per byte, so two here and not one
  // for the whole.
  EXPECT_EQ(cmd::decode_lossy("\xE4\xB8"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace

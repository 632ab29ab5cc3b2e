// Setting up a workspace folder: the guide skill, the built-in templates, settings.json and the
// settings file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "workspace/builtin_templates.h"
#include "workspace/files.h"
#include "workspace/settings.h"
#include "workspace/text.h"
#include "workspace_support.h"

namespace {

using namespace workspace_test;
namespace ws = sorvanti::workspace;
using nlohmann::json;

// Runs create_workspace_files on temporary folders and compares what appears on disk with exact
// expected content. The set-up tests start from a new folder, one set up before, or one holding
// files of the user's own, so they pin what is created, merged or left alone. Every test that
// touches the disk uses its own TempDir, so no files carry over between tests. The last two tests
// call the path and text helpers directly. The entries helper counts only direct children, which
// makes a template folder count as one however many files it holds.
std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(WorkspaceFiles, NewFolderWithTheStarterPreset) {
  TempDir tmp;
  const fs::path w = tmp / "Reports";
  fs::create_directories(w);
  ASSERT_TRUE(ws::create_workspace_files(w.string(), "starter"));

  const std::string skill = read_file(w / ".velka" / "skills" / "workspace-guide" / "SKILL.md");
  // Searching backwards from position 0 can only match at the very start, so a result of 0 means
  // the text has this prefix. The same idiom checks error texts and log lines below.
  EXPECT_EQ(skill.rfind("---\nname: workspace-guide\ndescription: Workspace guide to introduce Velka and onboard new users.\n---\n\n", 0), 0u);
  for (const char* part : {"## If the person is non-technical", "## Skills", "## If the person is technical",
                           "Summarize the files in this workspace.", "Create a checklist for my week.",
                           "Draft a short summary from this document."}) {
    EXPECT_NE(skill.find(part), std::string::npos) << part;
  }
  // This is the number of built-in templates, one entry each. Adding or removing a built-in means
  // changing it here and in the second-run test.
  EXPECT_EQ(entries(w / ".velka" / "commands"), 37u);
  // The whole text is compared, so key order, the two-space indent and the absence of a final
  // newline are all fixed.
  EXPECT_EQ(read_file(w / "settings.json"),
            "{\n  \"$schema\": \"" + std::string(ws::kSettingsSchemaUrl) + "\",\n  \"plugin\": [\n    \"dovuduvo-scheduler\"\n  ]\n}");
  EXPECT_NE(std::string(ws::kSettingsSchemaUrl).find("https://"), std::string::npos);
  EXPECT_EQ(std::string(ws::kSettingsSchemaUrl).substr(std::string(ws::kSettingsSchemaUrl).find('/', 8)), "/config.json");

  auto config = json::parse(read_file(w / ".velka" / "sorvanti.json"));
  EXPECT_EQ(config["version"], 1);
  EXPECT_EQ(config["workspace"]["name"], "Reports");
  EXPECT_EQ(config["workspace"]["preset"], "starter");
  EXPECT_GT(config["workspace"]["createdAt"].get<std::uint64_t>(), 0u);
  // The new folder is its own first authorised root, written exactly as the path was passed in.
  EXPECT_EQ(config["authorizedRoots"], json::array({w.string()}));
  // With no profile the key is left out altogether, not written as null.
  EXPECT_FALSE(config.contains("userProfile"));
}

TEST(WorkspaceFiles, MinimalPresetAndASecondRunRewriteNothing) {
  TempDir tmp;
  const fs::path w = tmp / "w";
  ASSERT_TRUE(ws::create_workspace_files(w.string(), "minimal"));
  EXPECT_EQ(read_file(w / "settings.json"), "{\n  \"$schema\": \"" + std::string(ws::kSettingsSchemaUrl) + "\"\n}");
  // Comparing text alone would miss a rewrite with the same content, so the modification time is
  // kept as well.
  const auto settings_time = fs::last_write_time(w / "settings.json");
  const std::string config = read_file(w / ".velka" / "sorvanti.json");

  // Deleting SKILL.md but keeping its folder: not restored. Deleting some templates: not
  // restored either.
  fs::remove(w / ".velka" / "skills" / "workspace-guide" / "SKILL.md");
  fs::remove_all(w / ".velka" / "commands" / "tmpl_learn_skills");
  ASSERT_TRUE(ws::create_workspace_files(w.string(), "minimal"));
  EXPECT_FALSE(fs::exists(w / ".velka" / "skills" / "workspace-guide" / "SKILL.md"));
  // One of the 37 templates was removed and the folder still holds others, so 36 remain: the
  // built-ins are added as a set, not one by one.
  EXPECT_EQ(entries(w / ".velka" / "commands"), 36u);
  EXPECT_EQ(fs::last_write_time(w / "settings.json"), settings_time);
  EXPECT_EQ(read_file(w / ".velka" / "sorvanti.json"), config);

  // Deleting the guide's folder and every template brings them back.
  fs::remove_all(w / ".velka" / "skills" / "workspace-guide");
  fs::remove_all(w / ".velka" / "commands");
  ASSERT_TRUE(ws::create_workspace_files(w.string(), "minimal"));
  EXPECT_TRUE(fs::exists(w / ".velka" / "skills" / "workspace-guide" / "SKILL.md"));
  EXPECT_EQ(entries(w / ".velka" / "commands"), 37u);
}

TEST(WorkspaceFiles, ACommandsFolderHoldingAnythingGetsNoBuiltIns) {
  // The three entries are a folder, a plain file and a hidden file. Each counts as content, so
  // only a commands folder that is missing or empty is filled.
  for (const char* entry : {"mine/template.yml", "stray.txt", ".hidden"}) {
    TempDir tmp;
    write_file(tmp / ".velka" / "commands" / entry, "x");
    ASSERT_TRUE(ws::create_workspace_files(tmp.path().string(), "starter"));
    EXPECT_FALSE(fs::exists(tmp / ".velka" / "commands" / "tmpl_learn_skills")) << entry;
  }
}

// The starter and automation presets add the scheduler plugin, and the preset name is
// case-sensitive: "Starter" adds nothing. A lone string becomes a list, an object is replaced by a
// list, and non-string items go when the list is rewritten: ["a",5] becomes
// ["a","dovuduvo-scheduler"]. If the plugin is already named, the file is not rewritten, so the 7
// beside it survives. A rewrite also sorts keys, which is why b comes before z.
TEST(WorkspaceFiles, PluginListOfExistingSettings) {
  struct Case {
    std::string preset;
    std::string before;
    std::string after;  // empty: left byte for byte
  } cases[] = {
      {"automation", R"({"z":1,"plugin":["a",5],"b":{"y":1,"x":2}})",
       "{\n  \"b\": {\n    \"x\": 2,\n    \"y\": 1\n  },\n  \"plugin\": [\n    \"a\",\n    \"dovuduvo-scheduler\"\n  ],\n  \"z\": 1\n}"},
      {"starter", R"({"plugin":"dovuduvo-scheduler"})", ""},
      {"starter", R"({"plugin":["dovuduvo-scheduler", 7]})", ""},
      {"starter", R"({"plugin":"other"})", "{\n  \"plugin\": [\n    \"other\",\n    \"dovuduvo-scheduler\"\n  ]\n}"},
      {"starter", R"({"plugin":{"a":1}})", "{\n  \"plugin\": [\n    \"dovuduvo-scheduler\"\n  ]\n}"},
      {"Starter", R"({"plugin":[]})", ""},
      {"minimal", R"({"x":1})", ""},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    write_file(tmp / "settings.json", c.before);
    ASSERT_TRUE(ws::create_workspace_files(tmp.path().string(), c.preset));
    EXPECT_EQ(read_file(tmp / "settings.json"), c.after.empty() ? c.before : c.after) << c.before;
  }
}

// A settings.json that is not a JSON object keeps its content; the set-up warns and goes on.
TEST(WorkspaceFiles, BrokenSettingsFileIsLeftAloneWithAWarning) {
  // The four texts are broken JSON, an array, a string, and bytes that are not UTF-8. The array
  // even names the plugin, but only an object can be edited.
  for (const std::string& before : {std::string("{\"plugin\": [\"a\",,]"), std::string("[\"dovuduvo-scheduler\"]"),
                                   std::string("\"text\""), std::string("\xff\xfe{}")}) {
    TempDir tmp;
    auto log = std::make_shared<CaptureLog>("workspace");
    sv::log::reset_for_tests();
    sv::log::install(log);
    write_file(tmp / "settings.json", before);
    auto done = ws::create_workspace_files(tmp.path().string(), "starter");
    // The capturing log is taken out before the first ASSERT, because a failing ASSERT returns
    // from the test and would leave it installed for the tests that follow.
    sv::log::reset_for_tests();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(tmp / "settings.json"), before);
    EXPECT_TRUE(fs::exists(tmp / ".velka" / "sorvanti.json"));
    bool warned = false;
    for (const auto& line : log->lines()) {
      // The line must also hold the full path of this run's file, so that the warning tells the
      // user which file to mend.
      if (line.rfind("Warn settings.json is not", 0) == 0 && line.find((tmp / "settings.json").string()) != std::string::npos)
        warned = true;
    }
    EXPECT_TRUE(warned) << before;
  }
}

TEST(WorkspaceFiles, ExistingSettingsFileIsNeverTouched) {
  TempDir tmp;
  // The content is not JSON on purpose: set-up succeeds because it does not need to understand a
  // sorvanti.json that is already there.
  write_file(tmp / ".velka" / "sorvanti.json", "not json at all");
  ASSERT_TRUE(ws::create_workspace_files(tmp.path().string(), "starter"));
  EXPECT_EQ(read_file(tmp / ".velka" / "sorvanti.json"), "not json at all");
}

TEST(WorkspaceFiles, FailuresNameTheirStep) {
  TempDir tmp;
  // A plain file where a folder is needed makes creating anything below it fail, whatever rights
  // the test runs with.
  write_file(tmp / "a" / ".velka", "file");
  auto r = ws::create_workspace_files((tmp / "a").string(), "starter");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to create .velka/skills: ", 0), 0u) << r.error();

  write_file(tmp / "b" / ".velka" / "commands", "file");
  r = ws::create_workspace_files((tmp / "b").string(), "starter");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to create .velka/commands: ", 0), 0u) << r.error();
  // The guide is written before the commands folder is tried, and a later failure does not undo
  // it. A failed set-up can therefore leave a partly filled folder.
  EXPECT_TRUE(fs::exists(tmp / "b" / ".velka" / "skills" / "workspace-guide" / "SKILL.md"));
}

// Trailing slashes and "." parts are skipped, so "/a/./b//" gives "b". A path that ends in "..",
// is only the root or is empty has no name, which is nullopt and not an empty string.
TEST(WorkspaceText, LastComponent) {
  struct Case {
    std::string path;
    std::optional<std::string> name;
  } cases[] = {
      {"/home/u/Reports", "Reports"}, {"/home/u/Reports/", "Reports"}, {"/home/u/Reports/.", "Reports"},
      {"/a/..", std::nullopt},        {"/", std::nullopt},             {"", std::nullopt},
      {"rel", "rel"},                 {"/a/./b//", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(ws::last_component(c.path), c.name) << c.path;
}

// White space here goes beyond ASCII: the ideographic space, the no-break space and the paragraph
// separator are trimmed too, while the space inside "a b" stays. A byte that is not valid UTF-8 is
// not white space, so \xff stops the trim at both ends and is kept.
TEST(WorkspaceText, UnicodeTrim) {
  EXPECT_EQ(ws::trim_unicode("\u3000\u00a0 a b\u2029\t"), "a b");
  EXPECT_EQ(ws::trim_unicode_end("  a\u205f"), "  a");
  EXPECT_TRUE(ws::is_blank("\u2000\u200a\u0085"));
  EXPECT_EQ(ws::trim_unicode("\xff x \xff"), "\xff x \xff");
}

}  // namespace

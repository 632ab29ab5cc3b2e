// The settings file sorvanti.json: reading and writing rules, and its three operations.
#include <gtest/gtest.h>

#include "workspace/settings.h"
#include "workspace_support.h"

namespace {

using namespace workspace_test;
namespace ws = sorvanti::workspace;

// Checks the settings record in two steps: first as text, parsed and written without a disk, then
// through the operations that read, replace and extend the file in a workspace folder. The text
// tests fix which fields may be missing and how the record is laid out. The file tests reuse one
// path and plant new content between calls, so within a test the order of the steps matters.
// Errors are compared by their start, or whole where the text is fixed.
TEST(WorkspaceSettings, ReadingRules) {
  // Only version is required, and any value that fits an unsigned 32-bit number is kept as it is.
  // A missing authorizedRoots reads as an empty list, but null is refused; for workspace and
  // userProfile, null means the same as absent. A profile that is present must be complete, as the
  // row without methodId shows. Unknown keys such as x are dropped.
  struct Case {
    std::string text;
    std::string error;   // empty: reads
    std::string answer;  // the compact form it reads as
  } cases[] = {
      {R"({"version":1})", "", R"({"version":1,"workspace":null,"authorizedRoots":[]})"},
      {R"({"version":3,"workspace":{"name":"N"},"authorizedRoots":["/a"],"x":1})", "",
       R"({"version":3,"workspace":{"name":"N","createdAt":null,"preset":null},"authorizedRoots":["/a"]})"},
      {R"({"version":1,"workspace":null,"userProfile":null})", "", R"({"version":1,"workspace":null,"authorizedRoots":[]})"},
      {R"({"version":1,"userProfile":{"userId":"u","userName":"n","email":"e","avatar":"a","methodId":"m"}})", "",
       R"({"version":1,"workspace":null,"authorizedRoots":[],"userProfile":{"userId":"u","userName":"n","email":"e","avatar":"a","methodId":"m"}})"},
      {R"({"workspace":null})", "missing field `version`", ""},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32", ""},
      {R"({"version":1.5})", "invalid type: floating point `1.5`, expected u32", ""},
      {R"({"version":1,"authorizedRoots":null})", "invalid type: null, expected a sequence", ""},
      {R"({"version":1,"userProfile":{"userId":"u","userName":"n","email":"e","avatar":"a"}})", "missing field `methodId`", ""},
      {R"({"version":1,"version":2})", "duplicate field `version`", ""},
  };
  for (const auto& c : cases) {
    auto r = ws::parse_workspace_kestrova_config(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      // Parsing and writing back shows the defaults: a missing workspace becomes null, while a
      // missing profile stays out of the text.
      EXPECT_EQ(r->to_json().dump(), c.answer);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    }
  }
}

TEST(WorkspaceSettings, FileForm) {
  ws::WorkspaceKestrovaConfig c;
  c.version = 1;
  c.workspace = ws::WorkspaceKestrovaWorkspace{"Reports", 1700000000000, "starter"};
  // The literal holds single backslashes, C:\Users\a, and JSON escaping doubles each of them in
  // the file.
  c.authorized_roots = {"C:\\Users\\a", "/path/to/Reports"};
  EXPECT_EQ(*ws::write_workspace_kestrova_config(c),
            "{\n  \"version\": 1,\n  \"workspace\": {\n    \"name\": \"Reports\",\n    \"createdAt\": 1700000000000,\n"
            "    \"preset\": \"starter\"\n  },\n  \"authorizedRoots\": [\n    \"C:\\\\Users\\\\a\",\n    \"/path/to/Reports\"\n  ]\n}");
  // An unset workspace is written as null and an empty list as [], so the three main keys are
  // present in every file.
  c.workspace.reset();
  c.authorized_roots.clear();
  EXPECT_EQ(*ws::write_workspace_kestrova_config(c), "{\n  \"version\": 1,\n  \"workspace\": null,\n  \"authorizedRoots\": []\n}");
}

TEST(WorkspaceSettings, ReadWriteAndAddRoot) {
  TempDir tmp;
  const fs::path w = tmp / "w";
  const fs::path file = w / ".velka" / "sorvanti.json";
  // The path is trimmed before it is checked, so one made of spaces counts as missing.
  EXPECT_EQ(ws::read_workspace_settings("  ").error(), "workspacePath is required");

  // No file: the default, and nothing written.
  auto r = ws::read_workspace_settings(" " + w.string() + " ");
  ASSERT_TRUE(r);
  // The default lists the workspace folder as its own root, with the spaces around the argument
  // already gone.
  EXPECT_EQ(r->to_json().dump(), R"({"version":1,"workspace":null,"authorizedRoots":[")" + w.string() + R"("]})");
  EXPECT_FALSE(fs::exists(w));

  // Adding roots creates the file; the same text twice is one entry, but still rewrites.
  EXPECT_EQ(ws::add_authorized_root(w.string(), " ").error(), "folderPath is required");
  ASSERT_TRUE(ws::add_authorized_root(w.string(), "/data"));
  ASSERT_TRUE(ws::add_authorized_root(w.string(), " /data "));
  ASSERT_TRUE(ws::add_authorized_root(w.string(), "/data/"));
  ASSERT_TRUE(ws::add_authorized_root(w.string(), "/Data"));
  r = ws::read_workspace_settings(w.string());
  ASSERT_TRUE(r);
  // Roots are compared as text after trimming, so " /data " adds nothing, while "/data/" and
  // "/Data" count as different folders. The workspace folder comes first because the file began as
  // the default record.
  EXPECT_EQ(r->authorized_roots, (std::vector<std::string>{w.string(), "/data", "/data/", "/Data"}));
  write_file(file, R"({"version":1,"authorizedRoots":["/data"]})");
  ASSERT_TRUE(ws::add_authorized_root(w.string(), "/data"));
  // The workspace's own folder is part of the default only; it is not added to a file that already
  // exists without it. The new indentation shows that the file was rewritten although the list did
  // not change.
  EXPECT_EQ(read_file(file), "{\n  \"version\": 1,\n  \"workspace\": null,\n  \"authorizedRoots\": [\n    \"/data\"\n  ]\n}");

  // Writing stores the record as given: the stored profile goes, the version stays as sent.
  write_file(file, R"({"version":1,"userProfile":{"userId":"u","userName":"n","email":"e","avatar":"a","methodId":"m"}})");
  ws::WorkspaceKestrovaConfig sent;
  sent.version = 2;
  auto written = ws::write_workspace_settings(w.string(), sent);
  ASSERT_TRUE(written);
  // The value returned is the path of the file written, not of the workspace folder.
  EXPECT_EQ(*written, file);
  EXPECT_EQ(read_file(file), "{\n  \"version\": 2,\n  \"workspace\": null,\n  \"authorizedRoots\": []\n}");

  // A file that does not parse: reading names it, adding a root leaves it as it is.
  write_file(file, "{\"version\":");
  r = ws::read_workspace_settings(w.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to parse " + file.string() + ": ", 0), 0u) << r.error();
  auto added = ws::add_authorized_root(w.string(), "/x");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().rfind("Failed to parse " + file.string() + ": ", 0), 0u);
  // A rewrite here would replace the damaged file with a default and lose whatever could still be
  // recovered by hand.
  EXPECT_EQ(read_file(file), "{\"version\":");
}

TEST(WorkspaceSettings, FolderThatCannotBeMade) {
  TempDir tmp;
  // A plain file named .velka blocks the folder that has to hold sorvanti.json.
  write_file(tmp / "w" / ".velka", "file");
  auto r = ws::write_workspace_settings((tmp / "w").string(), {});
  ASSERT_FALSE(r);
  // The message gives the folder's full path, unlike the set-up errors, which name it relative to
  // the workspace.
  EXPECT_EQ(r.error().rfind("Failed to create " + (tmp / "w" / ".velka").string() + ": ", 0), 0u) << r.error();
}

}  // namespace

// Which files a preview may read: real paths inside the allowed folders only, links followed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "workspace/preview_scope.h"
#include "workspace_support.h"

namespace {

using namespace workspace_test;
namespace ws = sorvanti::workspace;

// One temporary tree: a workspace, an authorised folder beside it, a sibling whose name starts
// with the workspace's, and a private folder nothing allows; links from inside to each.
struct Tree {
  TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
  fs::path work = root / "work";
  fs::path extra = root / "extra";
  fs::path sibling = root / "work-other";
  fs::path secret = root / "secret";
  std::vector<fs::path> roots;

  Tree() {
    for (const auto& d : {work / "reports", extra, sibling, secret}) fs::create_directories(d);
    write_file(work / "reports" / "q1.pdf", "%PDF");
    write_file(work / "notes.md", "# notes");
    write_file(extra / "table.csv", "a,b");
    write_file(sibling / "x.html", "<p>x</p>");
    write_file(secret / "key.txt", "secret");
    fs::create_symlink(secret / "key.txt", work / "link-out.txt");
    fs::create_symlink(secret, work / "dir-out");
    fs::create_symlink(extra / "table.csv", work / "link-in.csv");
    fs::create_symlink(work / "missing.txt", work / "dangling.txt");
    roots = ws::preview_roots({work.string(), "  " + extra.string() + "/  "});
  }
};

TEST(PreviewScope, RootsAreRealFoldersWithoutRepeats) {
  Tree t;
  fs::create_symlink(t.work, t.root / "work-link");
  const auto roots = ws::preview_roots({"", "relative/dir", (t.root / "work-link").string(), t.work.string(),
                                        (t.root / "nowhere").string(), (t.work / "notes.md").string(),
                                        t.extra.string()});
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0], t.work);
  EXPECT_EQ(roots[1], t.extra);
}

TEST(PreviewScope, AllowsOnlyRealPathsInsideTheRoots) {
  Tree t;
  struct Case {
    std::string path;
    std::string expect;  // the real path, or the error text's start
  };
  const std::string w = t.work.string();
  const Case cases[] = {
      {w + "/reports/q1.pdf", w + "/reports/q1.pdf"},
      {"  " + w + "/notes.md\n", w + "/notes.md"},
      {w + "/reports/../notes.md", w + "/notes.md"},
      {t.extra.string() + "/table.csv", t.extra.string() + "/table.csv"},
      {w + "/link-in.csv", t.extra.string() + "/table.csv"},  // a link between allowed folders
      {w + "/link-out.txt", "Path is outside the workspace"},  // a link out is followed, then refused
      {w + "/dir-out/key.txt", "Path is outside the workspace"},
      {w + "/../secret/key.txt", "Path is outside the workspace"},
      {t.secret.string() + "/key.txt", "Path is outside the workspace"},
      {t.sibling.string() + "/x.html", "Path is outside the workspace"},  // shares the name's start
      {"/etc/passwd", "Path is outside the workspace"},
      {t.secret.string() + "/absent.txt", "Path is outside the workspace"},  // no hint it is absent
      {w + "/missing.txt", "File not found"},
      {w + "/dangling.txt", "File not found"},
      {w + "/reports", "Not a file"},
      {w, "Not a file"},
      {"reports/q1.pdf", "Preview path must be absolute"},
      {"~/notes.md", "Preview path must be absolute"},
      {std::string(w + "/notes.md") + std::string(1, '\0') + "x", "Preview path must be absolute"},
      {"   ", "Preview path is empty"},
  };
  for (const Case& c : cases) {
    const auto r = ws::resolve_preview_path(c.path, t.roots);
    if (c.expect.front() == '/') {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error();
      EXPECT_EQ(r.value(), fs::path(c.expect)) << c.path;
    } else {
      ASSERT_FALSE(r.ok()) << c.path << " -> " << r.value();
      EXPECT_EQ(r.error().rfind(c.expect, 0), 0u) << c.path << ": " << r.error();
    }
  }
}

TEST(PreviewScope, NoRootsAllowNothing) {
  Tree t;
  const auto r = ws::resolve_preview_path((t.work / "notes.md").string(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Path is outside the workspace", 0), 0u);
}

TEST(PreviewScope, PathWithinComparesWholeComponents) {
  EXPECT_TRUE(ws::path_within("/a/b/c", "/a/b"));
  EXPECT_TRUE(ws::path_within("/a/b", "/a/b"));
  EXPECT_TRUE(ws::path_within("/a/b/c", "/a/b/"));
  EXPECT_FALSE(ws::path_within("/a/bc", "/a/b"));
  EXPECT_FALSE(ws::path_within("/a", "/a/b"));
  EXPECT_TRUE(ws::path_within("/x", "/"));
}

}  // namespace

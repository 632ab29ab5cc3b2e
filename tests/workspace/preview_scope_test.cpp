// Which files a preview may read: real paths inside the allowed folders only, links followed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "workspace/preview_scope.h"
#include "workspace/registry.h"
#include "workspace/settings.h"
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

}  // namespace

namespace {

TEST(PreviewScope, FoldersOfTheActiveLocalWorkspaceOnly) {
  Tree t;
  const fs::path data = t.root / "data";
  ws::WorkspaceState state;
  state.active_id = "ws-1";
  state.workspaces = {
      {"ws-1", "W", t.work.string(), "starter", "local", std::nullopt, std::nullopt, std::nullopt},
      {"ws-2", "O", t.secret.string(), "starter", "local", std::nullopt, std::nullopt, std::nullopt},
      {"ws-3", "R", "/srv/r", "remote", "remote", "wss://h/acp", "/srv/r", std::nullopt},
  };
  ASSERT_TRUE(ws::save_workspace_state(data, state));

  // Without a settings file: the folder alone (the other registered workspace is not in scope).
  auto folders = ws::active_preview_folders(data);
  ASSERT_TRUE(folders.ok()) << folders.error();
  EXPECT_EQ(*folders, std::vector<std::string>{t.work.string()});

  ws::WorkspaceKestrovaConfig config;
  config.authorized_roots = {t.work.string(), t.extra.string()};
  ASSERT_TRUE(ws::write_workspace_settings(t.work.string(), config));
  folders = ws::active_preview_folders(data);
  ASSERT_TRUE(folders.ok());
  EXPECT_EQ(*folders, (std::vector<std::string>{t.work.string(), t.extra.string()}));
  const auto roots = ws::preview_roots(*folders);
  EXPECT_TRUE(ws::resolve_preview_path((t.extra / "table.csv").string(), roots).ok());
  EXPECT_FALSE(ws::resolve_preview_path((t.secret / "key.txt").string(), roots).ok());

  // A settings file that does not parse leaves the workspace folder alone.
  write_file(ws::workspace_settings_path(t.work), "{not json");
  folders = ws::active_preview_folders(data);
  ASSERT_TRUE(folders.ok());
  EXPECT_EQ(*folders, std::vector<std::string>{t.work.string()});

  // A remote workspace's folders are not on this machine; no active workspace gives nothing.
  for (const char* id : {"ws-3", "ws-9"}) {
    state.active_id = id;
    ASSERT_TRUE(ws::save_workspace_state(data, state));
    folders = ws::active_preview_folders(data);
    ASSERT_TRUE(folders.ok());
    EXPECT_TRUE(folders->empty()) << id;
  }
}

}  // namespace

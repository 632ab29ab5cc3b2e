#include "sorvanti/fsutil.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "sorvanti-fsutil-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void put(const fs::path& p, const std::string& text, bool old) {
  std::ofstream(p) << text;
  if (old) {
    // As a file left behind by a run killed a minute ago.
    struct timespec times[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
}

TEST(AtomicWrite, RemovesTemporaryFilesAKilledWriteLeftBehind) {
  TempFolder dir;
  struct Case {
    std::string name;
    bool old;
    bool removed;
  } cases[] = {
      {".store.json.tmp-0123456789ab", true, true},    // ours, for this file
      {".settings.json.tmp-fedcba987654", true, true},  // ours, for another file of the folder
      {".store.json.tmp-0123456789ac", false, false},   // just created: a writer may be at work
      {".store.json.tmp-0123456789", true, false},      // not our pattern
      {".store.json.tmp-0123456789XY", true, false},
      {"store.json.tmp-0123456789ab", true, false},
      {".store.json.bak", true, false},
  };
  for (const auto& c : cases) put(dir.path / c.name, "old copy", c.old);
  // A writer still at work holds a lock on its file, however old the file is.
  fs::path busy = dir.path / ".store.json.tmp-aaaaaaaaaaaa";
  put(busy, "in use", true);
  int busy_fd = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(busy_fd, 0);
  ASSERT_EQ(::flock(busy_fd, LOCK_EX), 0);
  // A link with our pattern is not followed or removed.
  put(dir.path / "target", "kept", false);
  fs::create_symlink(dir.path / "target", dir.path / ".link.tmp-bbbbbbbbbbbb");

  ASSERT_TRUE(sv::fsutil::atomic_write(dir.path / "store.json", "new").ok());

  for (const auto& c : cases) EXPECT_EQ(!fs::exists(dir.path / c.name), c.removed) << c.name;
  EXPECT_TRUE(fs::exists(busy));
  EXPECT_TRUE(fs::is_symlink(dir.path / ".link.tmp-bbbbbbbbbbbb"));
  EXPECT_TRUE(fs::exists(dir.path / "target"));
  auto written = sv::fsutil::read_file(dir.path / "store.json");
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, "new");
  ::close(busy_fd);
}

// One rule for every boundary the program guards (market archives, imports, previews, reset,
// sign-in folders): whole components, `..` resolved, a trailing separator ignored on either side.
TEST(PathWithin, ComparesWholeNormalisedComponents) {
  struct Case {
    const char* path;
    const char* root;
    bool within;
  };
  const Case cases[] = {
      {"/a/b/c", "/a/b", true},
      {"/a/b", "/a/b", true},
      {"/a/b/", "/a/b", true},
      {"/a/b", "/a/b/", true},
      {"/a/b/c/", "/a/b/", true},
      {"/a/bc", "/a/b", false},
      {"/a/b", "/a/bc", false},
      {"/a", "/a/b", false},
      {"/x", "/", true},
      {"/", "/", true},
      {"/a/b/../c", "/a/b", false},
      {"/a/b/../b/c", "/a/b", true},
      {"/a/./b//c", "/a/b", true},
      {"/a/b/..", "/a/b", false},
      {"a/b", "/a", false},
      {"/a/b", "a", false},
      {"a/b", "a", true},
      {"/a", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sv::fsutil::path_within(c.path, c.root), c.within) << c.path << " under " << c.root;
  }
}

// Both the paths taken as they are and those taken apart must give what a full lexical
// normalisation gives, so that one folder's spellings still count as one.
TEST(NormalFolder, WritesEachFolderOneWay) {
  struct Case {
    const char* path;
    const char* normal;
  };
  const Case cases[] = {
      {"/home/dev/project", "/home/dev/project"},
      {"/home/dev/project/", "/home/dev/project"},
      {"/home/dev//project", "/home/dev/project"},
      {"//home/dev/project", "/home/dev/project"},
      {"/home/./dev/project", "/home/dev/project"},
      {"/home/dev/other/../project", "/home/dev/project"},
      {"/home/dev/project/.", "/home/dev/project"},
      {"/home/dev/project/..", "/home/dev"},
      {"/home/dev/.project", "/home/dev/.project"},
      {"/home/dev/..project", "/home/dev/..project"},
      {"/home/dev/project.", "/home/dev/project."},
      {"/", "/"},
      {"/..", "/"},
      {"relative/dir", "relative/dir"},
      {"./relative/dir/", "relative/dir"},
      {"../up", "../up"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sv::fsutil::normal_folder(c.path), c.normal) << c.path;
    std::string full = fs::path(c.path).lexically_normal().string();
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    EXPECT_EQ(sv::fsutil::normal_folder(c.path), full) << c.path;
  }
}

}  // namespace

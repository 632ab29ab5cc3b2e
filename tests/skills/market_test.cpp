// A whole market installation against the local HTTPS server: download, unpacking, the macOS
// clean-up, the skill-root search and placement, and the temporary folder's removal.
#include <gtest/gtest.h>

#include "https_server.h"
#include "skills/market.h"
#include "skills_support.h"

namespace {

using namespace skills_test;
using namespace sorvanti::skills;

// Points TMPDIR at a folder of its own, so that whatever an installation leaves behind can be
// listed and nothing else on the machine gets mixed in.
class MarketInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server.running()) GTEST_SKIP() << "python3 or openssl not installed";
    settings.allowed_hosts = {"localhost"};
    settings.ca_file = server.ca_file();
    // Copied into a string because setenv may invalidate the pointer getenv returned. An unset
    // variable is kept as nullopt, distinct from one set to empty text.
    old_tmpdir = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
    fs::create_directories(tmp / "systemp");
    ::setenv("TMPDIR", (tmp / "systemp").c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir) {
      ::setenv("TMPDIR", old_tmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Clears the events first, so a test sees only those of its latest call. The project folder is
  // the same for each call, which is what makes a second installation of one name collide.
  sv::Result<SkillOutcome> install(const std::string& name, const std::string& url) {
    events.clear();
    MarketInstallInput input{(tmp / "project").string(), name, url};
    return install_market_skill(input, settings, ExtractLimits{},
                                [&](const DownloadProgress& p) { events.push_back(p); });
  }
  // The installation's temporary folders still present.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(tmp / "systemp")) out.push_back(e.path().filename().string());
    return out;
  }
  fs::path skill(const std::string& name) const { return tmp / "project" / ".velka" / "skills" / name; }

  TempDir tmp;
  TempDir server_dir;
  HttpsServer server{server_dir.path()};
  DownloadSettings settings;
  std::optional<std::string> old_tmpdir;
  std::vector<DownloadProgress> events;
};

TEST_F(MarketInstall, ZipMadeOnAMacIsCleanedAndPlaced) {
  const fs::path src = tmp / "mac";
  write_file(src / "my-skill" / "SKILL.md", "---\nname: my-skill\n---\nA skill.\n");
  write_file(src / "my-skill" / "scripts" / "run.py", "print('hi')\n");
  write_file(src / "my-skill" / ".DS_Store", "junk");
  // The "._" prefix alone does not condemn a file. Its content is plain text rather than
  // AppleDouble data, and the test expects it to survive the clean-up.
  write_file(src / "my-skill" / "._keep.txt", "not apple double");
  // The length is given because the data starts with a zero byte; without it the string would end
  // up empty. Four bytes plus "rest" make 8.
  write_file(src / "__MACOSX" / "my-skill" / "._SKILL.md", std::string("\x00\x05\x16\x07rest", 8));
  ASSERT_EQ(run({"zip", "-qr", (server.files() / "s.zip").string(), "my-skill", "__MACOSX"}, src), 0);

  auto r = install("my-skill", server.url("/files/s.zip"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->stdout_text, "✔ 成功 技能文件已复制到 " + skill("my-skill").string());
  EXPECT_EQ(r->stderr_text, "");
  EXPECT_EQ(read_file(skill("my-skill") / "SKILL.md"), "---\nname: my-skill\n---\nA skill.\n");
  EXPECT_TRUE(fs::exists(skill("my-skill") / "scripts" / "run.py"));
  EXPECT_TRUE(fs::exists(skill("my-skill") / "._keep.txt"));
  EXPECT_FALSE(fs::exists(skill("my-skill") / ".DS_Store"));
  // The folder inside the archive that holds SKILL.md becomes the skill root. Its contents go
  // straight into the target, without a second my-skill level.
  EXPECT_FALSE(fs::exists(skill("my-skill") / "my-skill"));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().downloaded, fs::file_size(server.files() / "s.zip"));
  EXPECT_EQ(events.back().total, fs::file_size(server.files() / "s.zip"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  // Again: already there, answered without a download or a temporary folder.
  auto again = install("my-skill", server.url("/files/s.zip"));
  // An existing skill is not an error result: the call succeeds and carries an outcome with ok
  // false, status 1 and the reason in stderr_text. Callers have to look at both levels.
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_FALSE(again->ok);
  EXPECT_EQ(again->status, 1);
  EXPECT_EQ(again->stderr_text, "Skill 'my-skill' already exists");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Here the archive's top level is itself the skill root. The .tgz ending selects the tar reader,
// and the chunked route sends no length, hence the missing total in the events.
TEST_F(MarketInstall, TarGzWithSkillMdAtTheTop) {
  const fs::path src = tmp / "flat";
  write_file(src / "SKILL.md", "Top level.\n");
  write_file(src / "ref" / "notes.md", "n");
  ASSERT_EQ(python("import tarfile,sys\nwith tarfile.open(sys.argv[1],'w:gz') as t:\n"
                   "  t.add('SKILL.md'); t.add('ref')",
                   {(server.files() / "s.tgz").string()}, src),
            0);
  auto r = install("flat-skill", server.url("/chunked/s.tgz"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(read_file(skill("flat-skill") / "SKILL.md"), "Top level.\n");
  EXPECT_EQ(read_file(skill("flat-skill") / "ref" / "notes.md"), "n");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().total, std::nullopt);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(MarketInstall, FailuresLeaveNoTemporaryFolder) {
  const fs::path src = tmp / "deep";
  // SKILL.md is found at the top or one folder down, as the tests above show; two folders down, as
  // here, it is not.
  write_file(src / "a" / "b" / "SKILL.md", "too deep");
  ASSERT_EQ(run({"zip", "-qr", (server.files() / "deep.zip").string(), "a"}, src), 0);
  write_file(server.files() / "junk.zip", "not a zip");
  // A name whose path is longer than the system allows, once unpacked.
  std::string deep;
  // Each component of 250 characters is within the usual limit of 255 for a name; only the sum is
  // too long: 20 * 251 + 5 = 5025 characters.
  for (int i = 0; i < 20; ++i) deep += std::string(250, 'd') + "/";
  ASSERT_EQ(python("import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\nz.writestr('SKILL.md','x')\n"
                   "z.writestr(sys.argv[2],'x')\nz.close()",
                   {(server.files() / "long.zip").string(), deep + "f.txt"}),
            0);

  struct Case {
    std::string name, path, error;
  };
  const std::vector<Case> cases = {
      {"deep-skill", "/files/deep.zip", "SKILL.md not found in archive"},
      {"gone-skill", "/missing", "Download failed with status: 404 Not Found"},
      {"junk-skill", "/files/junk.zip", "Failed to open archive: "},
      {"long-skill", "/files/long.zip", "Failed to extract ZIP: the archive is refused: entry \"dddd"},
  };
  for (const auto& c : cases) {
    auto r = install(c.name, server.url(c.path));
    ASSERT_FALSE(r.ok()) << c.name;
    // Compared as a prefix, because the messages for the junk and long archives go on with details
    // that are not pinned here.
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.name;
    EXPECT_FALSE(fs::exists(skill(c.name))) << c.name;
  }
}

// The leading blank project shows that white space alone counts as no project folder. Each row
// breaks a single rule, so the expected message has one possible cause.
TEST_F(MarketInstall, ChecksComeBeforeAnyFolder) {
  struct Case {
    std::string project, name, url, error;
  };
  const std::vector<Case> cases = {
      {" ", "x", "https://localhost/a.zip", "projectDir is required"},
      {"p", "x", "http://localhost/a.zip", "Only HTTPS URLs are allowed"},
      {"p", "x", "https://example.com/a.zip", "Domain 'example.com' is not in the allowed list"},
      {"p", "Bad_Name", "https://localhost/a.zip", "skill name must be kebab-case"},
  };
  for (const auto& c : cases) {
    // "p" stands for a real folder under tmp, while other values are passed on as written.
    // Progress reporting is optional, so nullptr is accepted.
    MarketInstallInput input{c.project == "p" ? (tmp / "p").string() : c.project, c.name, c.url};
    auto r = install_market_skill(input, settings, ExtractLimits{}, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
  EXPECT_FALSE(fs::exists(tmp / "p" / ".velka"));  // refused before the skills folder was made
}

TEST(SkillFiles, WithinBaseComparesComponents) {
  TempDir tmp;
  fs::create_directories(tmp / "b" / "in");
  fs::create_directories(tmp / "b2");
  EXPECT_TRUE(*is_within_base(tmp / "b" / "in", tmp / "b"));
  EXPECT_TRUE(*is_within_base(tmp / "b", tmp / "b"));
  // As text "b2" starts with "b", but it is a sibling folder; a plain string prefix test would
  // wrongly accept it.
  EXPECT_FALSE(*is_within_base(tmp / "b2", tmp / "b"));
  // The link sits inside b but is resolved before the comparison, so its target b2 decides.
  fs::create_directory_symlink(tmp / "b2", tmp / "b" / "out");
  EXPECT_FALSE(*is_within_base(tmp / "b" / "out", tmp / "b"));
  // A path that does not exist cannot be resolved and gives an error, which callers must keep
  // apart from a plain "not within".
  auto missing = is_within_base(tmp / "nope", tmp / "b");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("Failed to canonicalize path: ", 0), 0u);
}

TEST(SkillFiles, LinksLeadingOutAreSkippedInCleanupAndCopy) {
  TempDir tmp;
  write_file(tmp / "outside" / "secret.txt", "s");
  write_file(tmp / "outside" / ".DS_Store", "keep me");
  write_file(tmp / "src" / "SKILL.md", "x");
  write_file(tmp / "src" / "sub" / ".DS_Store", "d");
  fs::create_directory_symlink(tmp / "outside", tmp / "src" / "escape");
  fs::create_symlink(tmp / "outside" / "secret.txt", tmp / "src" / "secret-link");
  ASSERT_TRUE(clean_macos_files(tmp / "src").ok());
  EXPECT_FALSE(fs::exists(tmp / "src" / "sub" / ".DS_Store"));
  // Following the escape link would have deleted a file outside the skill folder.
  EXPECT_TRUE(fs::exists(tmp / "outside" / ".DS_Store"));
  ASSERT_TRUE(copy_skill_files(tmp / "src", tmp / "dst").ok());
  EXPECT_TRUE(fs::exists(tmp / "dst" / "SKILL.md"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "dst" / "escape")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "dst" / "secret-link")));
}

// A link is copied only when it leads to a file in the link's own folder or below it. Leading
// elsewhere within src is not enough: parent-folder is skipped, and so is the folder link
// sub-link.
TEST(SkillFiles, ALinkToAFileInsideItsFolderIsCopiedAsThatFile) {
  TempDir tmp;
  write_file(tmp / "src" / "SKILL.md", "skill");
  write_file(tmp / "src" / "sub" / "notes.md", "notes");
  fs::create_symlink("SKILL.md", tmp / "src" / "README.md");
  fs::create_symlink("notes.md", tmp / "src" / "sub" / "same-folder");
  fs::create_symlink("../SKILL.md", tmp / "src" / "sub" / "parent-folder");  // outside sub/
  fs::create_directory_symlink("sub", tmp / "src" / "sub-link");
  fs::create_symlink("missing.md", tmp / "src" / "dangling");
  ASSERT_TRUE(copy_skill_files(tmp / "src", tmp / "dst").ok());
  EXPECT_FALSE(fs::is_symlink(tmp / "dst" / "README.md"));
  EXPECT_EQ(read_file(tmp / "dst" / "README.md"), "skill");
  EXPECT_EQ(read_file(tmp / "dst" / "sub" / "same-folder"), "notes");
  for (const char* gone : {"sub/parent-folder", "sub-link", "dangling"}) {
    // symlink_status looks at the link itself. A plain exists() follows it, so a dangling link
    // that had been copied would go unnoticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "dst" / gone))) << gone;
  }
}

// The folder is empty, yet the clean-up reports a failure instead of passing over it, so an entry
// of that name is never silently left behind.
TEST(SkillFiles, FolderNamedDsStoreFailsTheCleanup) {
  TempDir tmp;
  fs::create_directories(tmp / "x" / ".DS_Store");
  auto st = clean_macos_files(tmp / "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("Failed to remove .DS_Store: ", 0), 0u);
}

}  // namespace

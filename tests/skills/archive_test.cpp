// Unpacking archives made by independent tools (7-Zip, Info-ZIP, python's zipfile and tarfile,
// the zstd command): every zip method, tar.gz, and a set of hostile archives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "skills/archive.h"
#include "skills_support.h"

namespace {

using namespace skills_test;
using namespace sorvanti::skills;

// The files below `dir` (relative paths) and their contents.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_file(e.path());
  }
  return out;
}

// Everything below `work` other than the target's own subtree.
std::vector<std::string> outside_target(const fs::path& work, const fs::path& target) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(work); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == target) {
      it.disable_recursion_pending();
      continue;
    }
    if (!(it->is_directory() && !it->is_symlink() && target.string().rfind(it->path().string() + "/", 0) == 0)) {
      out.push_back(fs::relative(it->path(), work).string());
    }
  }
  return out;
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src = tmp / "src";
    work = tmp / "work";
    target = work / "a" / "b" / "target";
    fs::create_directories(target);
    write_file(src / "my-skill" / "SKILL.md", "---\nname: my-skill\n---\nDoes things.\n");
    std::string big;
    for (int i = 0; i < 3000; ++i) big += "row " + std::to_string(i) + "\n";
    write_file(src / "my-skill" / "scripts" / "run.sh", big + random_bytes(40000, 3) + random_bytes(40000, 3));
  }
  std::map<std::string, std::string> expected() const { return tree_of(src); }

  TempDir tmp;
  fs::path src, work, target;
};

// A zip whose entries are all compressed with one method, made by a python script that writes
// the zip container itself around data compressed by the zstd command (no tool here writes
// zstd zip entries).
const char* kZstdZipScript = R"PY(
import os, struct, subprocess, sys, zlib
src, out = sys.argv[1], sys.argv[2]
entries = []
for root, dirs, files in os.walk(src):
    dirs.sort()
    for f in sorted(files):
        p = os.path.join(root, f)
        entries.append((os.path.relpath(p, src), open(p, 'rb').read()))
data, central = b'', b''
for name, body in entries:
    comp = subprocess.run(['zstd', '-q', '-c', '-19'], input=body, capture_output=True, check=True).stdout
    n = name.encode()
    crc = zlib.crc32(body)
    local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 63, 0, 93, 0, 0, crc, len(comp), len(body), len(n), 0) + n
    central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 63, 63, 0, 93, 0, 0, crc, len(comp), len(body), len(n), 0, 0, 0, 0, 0, len(data)) + n
    data += local + comp
eocd = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(entries), len(entries), len(central), len(data), 0)
open(out, 'wb').write(data + central + eocd)
)PY";

TEST_F(ArchiveTest, EveryZipMethodAndTarGz) {
  struct Maker {
    std::string name;
    std::vector<std::string> program;  // run in `src`
    std::string needs;
  };
  const fs::path a = tmp / "a.zip";
  const std::vector<Maker> makers = {
      {"7-Zip stored", {"7zz", "a", "-tzip", "-mm=Copy", a.string(), "my-skill"}, "7zz"},
      {"7-Zip deflate", {"7zz", "a", "-tzip", "-mm=Deflate", a.string(), "my-skill"}, "7zz"},
      {"7-Zip deflate64", {"7zz", "a", "-tzip", "-mm=Deflate64", a.string(), "my-skill"}, "7zz"},
      {"7-Zip bzip2", {"7zz", "a", "-tzip", "-mm=BZip2", a.string(), "my-skill"}, "7zz"},
      {"7-Zip LZMA", {"7zz", "a", "-tzip", "-mm=LZMA", a.string(), "my-skill"}, "7zz"},
      {"7-Zip XZ", {"7zz", "a", "-tzip", "-mm=XZ", a.string(), "my-skill"}, "7zz"},
      {"Info-ZIP deflate", {"zip", "-qr", a.string(), "my-skill"}, "zip"},
      {"Info-ZIP bzip2", {"zip", "-qr", "-Z", "bzip2", a.string(), "my-skill"}, "zip"},
      {"python stored, data descriptors",
       {"python3", "-c",
        "import zipfile,sys,os\n"
        "z=zipfile.ZipFile(open(sys.argv[1],'wb'),'w',zipfile.ZIP_STORED)\n"  // unseekable: descriptors
        "[z.write(os.path.join(r,f)) for r,d,fs in os.walk('my-skill') for f in fs]\nz.close()",
        a.string()},
       "python3"},
      {"python deflate",
       {"python3", "-c",
        "import zipfile,sys,os\n"
        "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
        "[z.write(os.path.join(r,f)) for r,d,fs in os.walk('my-skill') for f in fs]\nz.close()",
        a.string()},
       "python3"},
      {"python LZMA",
       {"python3", "-c",
        "import zipfile,sys,os\n"
        "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_LZMA)\n"
        "[z.write(os.path.join(r,f)) for r,d,fs in os.walk('my-skill') for f in fs]\nz.close()",
        a.string()},
       "python3"},
      {"python zstd", {"python3", "-c", kZstdZipScript, ".", a.string()}, "zstd"},
  };
  for (const auto& m : makers) {
    SCOPED_TRACE(m.name);
    if (!have_program(m.needs) || !have_program(m.program[0])) {
      ADD_FAILURE() << m.needs << " is not installed (scripts/setup installs it)";
      continue;
    }
    fs::remove(a);
    ASSERT_EQ(run(m.program, src), 0);
    fs::remove_all(target);
    fs::create_directories(target);
    auto r = extract_zip(a, target);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(tree_of(target), expected());
  }

  // tar.gz from python's tarfile.
  const fs::path t = tmp / "a.tar.gz";
  ASSERT_EQ(python("import tarfile,sys\nwith tarfile.open(sys.argv[1],'w:gz') as t: t.add('my-skill')",
                   {t.string()}, src),
            0);
  fs::remove_all(target);
  fs::create_directories(target);
  auto r = extract_tar_gz(t, target);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(tree_of(target), expected());
}

TEST_F(ArchiveTest, StagesOfFailure) {
  write_file(tmp / "junk.zip", "this is not an archive at all");
  auto r = extract_zip(tmp / "junk.zip", target);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().stage, ExtractStage::Open);
  auto t = extract_tar_gz(tmp / "junk.zip", target);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().stage, ExtractStage::Open);
  auto missing = extract_zip(tmp / "nothing.zip", target);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().stage, ExtractStage::Open);
}

// Hostile archives, each made by python: names that climb out, links, devices, bombs.
TEST_F(ArchiveTest, HostileArchivesWriteNothingOutsideTheTarget) {
  struct Case {
    std::string name;
    std::string kind;    // "zip" or "tar"
    std::string script;  // python writing sys.argv[1]
    bool must_fail;
    std::map<std::string, std::string> inside;  // files expected in the target afterwards
  };
  const std::string zip_head = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\n";
  const std::string tar_head =
      "import tarfile,sys,io\nt=tarfile.open(sys.argv[1],'w:gz')\n"
      "def add(name, data=b'', type=tarfile.REGTYPE, link='', mode=0o644):\n"
      "    i=tarfile.TarInfo(name); i.type=type; i.linkname=link; i.size=len(data); i.mode=mode\n"
      "    t.addfile(i, io.BytesIO(data) if data else None)\n";
  const std::vector<Case> cases = {
      {"zip names that climb out", "zip",
       zip_head + "z.writestr('../evil1.txt','x')\nz.writestr('a/../../../evil2.txt','x')\n"
                  "z.writestr('..\\\\evil3.txt','x')\nz.writestr('/abs/evil4.txt','abs')\n"
                  "z.writestr('C:\\\\win\\\\evil5.txt','drive')\nz.writestr('ok/fine.txt','fine')\nz.close()",
       false,
       {{"abs/evil4.txt", "abs"}, {"win/evil5.txt", "drive"}, {"ok/fine.txt", "fine"}}},
      {"zip symbolic link, then a file through it", "zip",
       zip_head +
           "i=zipfile.ZipInfo('link'); i.create_system=3; i.external_attr=(0o120777<<16)\n"
           "z.writestr(i,'../../..')\nz.writestr('link/escaped.txt','x')\nz.close()",
       false, {{"link/escaped.txt", "x"}}},
      {"tar links, devices, FIFO", "tar",
       tar_head + "add('s', type=tarfile.SYMTYPE, link='/tmp')\nadd('s/pwned.txt', b'p')\n"
                  "add('h', type=tarfile.LNKTYPE, link='/etc/passwd')\n"
                  "add('dev', type=tarfile.CHRTYPE)\nadd('blk', type=tarfile.BLKTYPE)\n"
                  "add('fifo', type=tarfile.FIFOTYPE)\nadd('../up.txt', b'u')\nadd('/root.txt', b'r')\nt.close()",
       false, {{"s/pwned.txt", "p"}, {"root.txt", "r"}}},
      {"zip bomb of bytes", "zip",
       "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
       "z.writestr('zeros.bin', b'\\0'*(8*1024*1024))\nz.close()",
       true, {}},
      {"tar bomb of entries", "tar", tar_head + "[add('f%d' % n, b'x') for n in range(300)]\nt.close()", true, {}},
      {"deep nesting", "zip", zip_head + "z.writestr('/'.join(['d']*40)+'/f.txt','x')\nz.close()", true, {}},
  };
  ExtractLimits limits;
  limits.max_total_bytes = 1024 * 1024;
  limits.max_entries = 100;
  limits.max_depth = 32;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work);
    fs::create_directories(target);
    fs::path archive = tmp / (c.kind == "zip" ? "h.zip" : "h.tar.gz");
    ASSERT_EQ(python(c.script, {archive.string()}, tmp.path()), 0);
    auto r = c.kind == "zip" ? extract_zip(archive, target, limits) : extract_tar_gz(archive, target, limits);
    EXPECT_EQ(r.ok(), !c.must_fail) << (r.ok() ? std::string("unpacked") : r.error().text);
    if (c.must_fail) {
      EXPECT_EQ(r.error().stage, ExtractStage::Extract);
    } else {
      EXPECT_EQ(tree_of(target), c.inside);
      EXPECT_FALSE(r->skipped.empty());
    }
    EXPECT_EQ(outside_target(work, target), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(tmp / "evil1.txt"));
    // No link of any kind was made inside the target.
    for (auto& e : fs::recursive_directory_iterator(target)) {
      EXPECT_FALSE(e.is_symlink()) << e.path();
      EXPECT_TRUE(e.is_regular_file() || e.is_directory()) << e.path();
    }
  }
}

TEST_F(ArchiveTest, Deflate64BombIsCapped) {
  if (!have_program("7zz")) GTEST_SKIP() << "7zz not installed";
  write_file(tmp / "bomb" / "zeros.bin", std::string(4 * 1024 * 1024, '\0'));
  ASSERT_EQ(run({"7zz", "a", "-tzip", "-mm=Deflate64", (tmp / "b.zip").string(), "zeros.bin"}, tmp / "bomb"), 0);
  ExtractLimits limits;
  limits.max_total_bytes = 1024 * 1024;
  auto r = extract_zip(tmp / "b.zip", target, limits);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("archive unpacks to more than 1048576 bytes"), std::string::npos) << r.error().text;
}

TEST_F(ArchiveTest, NoSetuidBitsOrOwnersRestored) {
  ASSERT_EQ(python("import tarfile,sys,io\nt=tarfile.open(sys.argv[1],'w:gz')\n"
                   "i=tarfile.TarInfo('tool'); i.mode=0o6777; i.size=2; i.uid=0; i.gid=0; i.uname='root'\n"
                   "t.addfile(i, io.BytesIO(b'#!'))\n"
                   "i=tarfile.TarInfo('plain'); i.mode=0o600; i.size=1; i.uid=4242\n"
                   "t.addfile(i, io.BytesIO(b'p'))\nt.close()",
                   {(tmp / "m.tar.gz").string()}),
            0);
  auto r = extract_tar_gz(tmp / "m.tar.gz", target);
  ASSERT_TRUE(r.ok()) << r.error().text;
  struct stat st {};
  ASSERT_EQ(::stat((target / "tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, ::getuid());
  ASSERT_EQ(::stat((target / "plain").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, ::getuid());
}

TEST(ArchiveNames, CleaningAndCodePage437) {
  using V = std::vector<std::string>;
  EXPECT_EQ(clean_entry_name("a/b/c.txt"), (V{"a", "b", "c.txt"}));
  EXPECT_EQ(clean_entry_name("/etc/passwd"), (V{"etc", "passwd"}));
  EXPECT_EQ(clean_entry_name("C:\\x\\y"), (V{"x", "y"}));
  EXPECT_EQ(clean_entry_name("./a//./b/"), (V{"a", "b"}));
  EXPECT_EQ(clean_entry_name("a/../b"), std::nullopt);
  EXPECT_EQ(clean_entry_name(".."), std::nullopt);
  EXPECT_EQ(clean_entry_name("/"), std::nullopt);
  EXPECT_EQ(clean_entry_name(""), std::nullopt);
  EXPECT_EQ(zip_name_to_utf8("caf\x82", false), "caf\xc3\xa9");
  EXPECT_EQ(zip_name_to_utf8("caf\xc3\xa9", false), "caf\xc3\xa9");
  EXPECT_EQ(zip_name_to_utf8("caf\xc3\xa9", true), "caf\xc3\xa9");
}

}  // namespace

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
  // The map is ordered by path, so two trees compare equal whatever order the file system lists
  // them in. Folders leave no key of their own, so an empty folder goes unnoticed here.
  // is_regular_file follows links, so a link to a file would look like a file too; tests that care
  // about links check for them separately.
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_file(e.path());
  }
  return out;
}

// Everything below `work` other than the target's own subtree.
std::vector<std::string> outside_target(const fs::path& work, const fs::path& target) {
  std::vector<std::string> out;
  // The iterator is written out because the loop has to call disable_recursion_pending on it,
  // which a range-based for does not expose. Without that call the target's own files would be
  // listed as strays.
  for (auto it = fs::recursive_directory_iterator(work); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == target) {
      it.disable_recursion_pending();
      continue;
    }
    // Folders that lead down to the target are expected and left out. For a target
    // work/a/b/target, the folder work/a is passed over because "work/a/" begins the target's
    // path; the added slash keeps a sibling such as work/a/b/tar from matching. A link is reported
    // even when its path matches, since a link has no business on that route.
    if (!(it->is_directory() && !it->is_symlink() && target.string().rfind(it->path().string() + "/", 0) == 0)) {
      out.push_back(fs::relative(it->path(), work).string());
    }
  }
  return out;
}

// Each test gets a source skill folder to pack and an empty target to unpack into. The two live in
// separate subtrees of tmp, so scanning work for strays never meets the source files or the
// archives, which are made directly in tmp.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src = tmp / "src";
    work = tmp / "work";
    // Three levels below work, so that an escape lands where outside_target can see it:
    // "../evil1.txt" would appear in work/a/b, "a/../../../evil2.txt" in work/a, and a link to
    // "../../.." would lead to work itself.
    target = work / "a" / "b" / "target";
    fs::create_directories(target);
    write_file(src / "my-skill" / "SKILL.md", "---\nname: my-skill\n---\nDoes things.\n");
    // The script body mixes 3000 numbered rows, 25890 bytes of very repetitive text, with data
    // from random_bytes, so a decoder is tried on more than one short, simple block.
    std::string big;
    for (int i = 0; i < 3000; ++i) big += "row " + std::to_string(i) + "\n";
    write_file(src / "my-skill" / "scripts" / "run.sh", big + random_bytes(40000, 3) + random_bytes(40000, 3));
  }
  // Read from the disk at each call. The keys keep the top folder, as in "my-skill/SKILL.md",
  // because the archives are made from inside src and name their entries the same way.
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

// One source tree is packed by every maker in turn and must come back byte for byte, so a failure
// points at the method named in the trace and not at the data.
TEST_F(ArchiveTest, EveryZipMethodAndTarGz) {
  struct Maker {
    std::string name;
    std::vector<std::string> program;  // run in `src`
    // The tool the method depends on, which is not always the one started: the zstd case runs
    // python3, and that script then calls the zstd command.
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
    // A missing tool counts as a failure, so a method cannot go untested unnoticed, but the loop
    // goes on to try the remaining makers.
    if (!have_program(m.needs) || !have_program(m.program[0])) {
      ADD_FAILURE() << m.needs << " is not installed (scripts/setup installs it)";
      continue;
    }
    // Both 7zz and zip add to an archive that already exists. If the last round's file stayed, the
    // new archive could still hold entries packed with the previous method.
    fs::remove(a);
    ASSERT_EQ(run(m.program, src), 0);
    // Emptied for each maker, otherwise files left by an earlier success would satisfy the
    // comparison even if this archive unpacked nothing.
    fs::remove_all(target);
    fs::create_directories(target);
    auto r = extract_zip(a, target);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(tree_of(target), expected());
  }

  // tar.gz from python's tarfile.
  const fs::path t = tmp / "a.tar.gz";
  // The tar is made with src as the working folder and a relative name, so its entries start with
  // "my-skill" and match the keys of expected().
  ASSERT_EQ(python("import tarfile,sys\nwith tarfile.open(sys.argv[1],'w:gz') as t: t.add('my-skill')",
                   {t.string()}, src),
            0);
  fs::remove_all(target);
  fs::create_directories(target);
  auto r = extract_tar_gz(t, target);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(tree_of(target), expected());
}

// Failures carry a stage. Open covers a file that is not there or cannot be recognised as an
// archive, for both readers; the later tests expect Extract once the archive opens but one of its
// entries is refused or broken.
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
  // The expected files are compared only when must_fail is false. For a failing case the map stays
  // empty and says nothing about what may have been written before the stop.
  struct Case {
    std::string name;
    std::string kind;    // "zip" or "tar"
    std::string script;  // python writing sys.argv[1]
    bool must_fail;
    std::map<std::string, std::string> inside;  // files expected in the target afterwards
  };
  // Leaves z open for the case's own lines. Each zip script has to end with z.close(), because
  // that call writes the central directory.
  const std::string zip_head = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\n";
  // add() passes a data stream only when there are bytes, so links and devices become bare
  // headers. The size is always taken from the data, which keeps these archives well formed: what
  // is hostile is the kind, number or depth of the entries.
  const std::string tar_head =
      "import tarfile,sys,io\nt=tarfile.open(sys.argv[1],'w:gz')\n"
      "def add(name, data=b'', type=tarfile.REGTYPE, link='', mode=0o644):\n"
      "    i=tarfile.TarInfo(name); i.type=type; i.linkname=link; i.size=len(data); i.mode=mode\n"
      "    t.addfile(i, io.BytesIO(data) if data else None)\n";
  const std::vector<Case> cases = {
      {"zip symbolic link, then a file through it", "zip",
       zip_head +
           "i=zipfile.ZipInfo('link'); i.create_system=3; i.external_attr=(0o120777<<16)\n"
           "z.writestr(i,'../../..')\nz.writestr('link/escaped.txt','x')\nz.close()",
       false, {{"link/escaped.txt", "x"}}},
      {"zip FIFO, socket and devices", "zip",
       zip_head +
           "def special(name, mode):\n"
           "    i=zipfile.ZipInfo(name); i.create_system=3; i.external_attr=(mode<<16); z.writestr(i,'')\n"
           "special('fifo', 0o010644)\nspecial('chr', 0o020644)\nspecial('blk', 0o060644)\n"
           "special('sock', 0o140644)\nz.writestr('kept.txt','k')\nz.close()",
       // The zip reader reads an entry marked FIFO as an empty regular file: it stays one.
       false, {{"fifo", ""}, {"kept.txt", "k"}}},
      {"tar links, devices, FIFO", "tar",
       tar_head + "add('s', type=tarfile.SYMTYPE, link='/tmp')\nadd('s/pwned.txt', b'p')\n"
                  "add('h', type=tarfile.LNKTYPE, link='/etc/passwd')\n"
                  "add('dev', type=tarfile.CHRTYPE)\nadd('blk', type=tarfile.BLKTYPE)\n"
                  "add('fifo', type=tarfile.FIFOTYPE)\nt.close()",
       false, {{"s/pwned.txt", "p"}}},
      {"zip bomb of bytes", "zip",
       "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
       "z.writestr('zeros.bin', b'\\0'*(8*1024*1024))\nz.close()",
       true, {}},
      {"tar bomb of entries", "tar", tar_head + "[add('f%d' % n, b'x') for n in range(300)]\nt.close()", true, {}},
      {"deep nesting", "zip", zip_head + "z.writestr('/'.join(['d']*40)+'/f.txt','x')\nz.close()", true, {}},
  };
  // Set low so that small archives exceed them, each failing case breaking one limit: 8 MiB of
  // zeros against 1 MiB, 300 entries against 100, and 40 nested folders against a depth of 32. The
  // accepted cases stay far below all three.
  ExtractLimits limits;
  limits.max_total_bytes = 1024 * 1024;
  limits.max_entries = 100;
  limits.max_depth = 32;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears all of work and not just the target, so a stray file from one case cannot be blamed
    // on the next.
    fs::remove_all(work);
    fs::create_directories(target);
    fs::path archive = tmp / (c.kind == "zip" ? "h.zip" : "h.tar.gz");
    ASSERT_EQ(python(c.script, {archive.string()}, tmp.path()), 0);
    auto r = c.kind == "zip" ? extract_zip(archive, target, limits) : extract_tar_gz(archive, target, limits);
    EXPECT_EQ(r.ok(), !c.must_fail) << (r.ok() ? std::string("unpacked") : r.error().text);
    if (c.must_fail) {
      // The archive itself is valid and opens; the limit is hit while its entries are being
      // handled.
      EXPECT_EQ(r.error().stage, ExtractStage::Extract);
    } else {
      EXPECT_EQ(tree_of(target), c.inside);
      // Links and devices are left out without failing the unpacking, but the result has to report
      // them. Each accepted case holds at least one such entry.
      EXPECT_FALSE(r->skipped.empty());
    }
    // Checked for refused archives as well: a failure half way must not have put anything outside
    // either.
    EXPECT_EQ(outside_target(work, target), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(tmp / "evil1.txt"));
    // No link of any kind was made inside the target.
    for (auto& e : fs::recursive_directory_iterator(target)) {
      // Needed beside the next check, because is_regular_file and is_directory follow links and
      // would accept a link to an ordinary file. The walk itself does not descend through linked
      // folders.
      EXPECT_FALSE(e.is_symlink()) << e.path();
      EXPECT_TRUE(e.is_regular_file() || e.is_directory()) << e.path();
    }
  }
}

// A python writer of zip files byte by byte, for what no archiver writes: names with a NUL
// byte, sizes that lie, Deflate64 entries with a Unix mode. Each entry is (name bytes, data,
// method (0 stored, 8 deflate, 9 Deflate64 made of stored blocks, which both decoders read),
// Unix mode or 0, declared size or None for the true one).
const char* kRawZip = R"PY(
import struct, sys, zlib
def raw_zip(path, entries):
    data, central = b'', b''
    for name, body, method, mode, size in entries:
        mode = mode or 0o100644
        if method == 0:
            comp = body
        else:
            c = zlib.compressobj(6 if method == 8 else 0, zlib.DEFLATED, -15)
            comp = c.compress(body) + c.flush()
        size = len(body) if size is None else size
        crc = zlib.crc32(body)
        local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, method, 0, 0, crc, len(comp), size, len(name), 0) + name
        central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 0x0314, 20, 0, method, 0, 0, crc, len(comp),
                               size, len(name), 0, 0, 0, 0, mode << 16, len(data)) + name
        data += local + comp
    eocd = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(entries), len(entries), len(central), len(data), 0)
    open(path, 'wb').write(data + central + eocd)
)PY";

// An archive with one unsafe name is refused as a whole, with a text that names the entry; for
// a zip nothing at all is written, not even the entries before it.
TEST_F(ArchiveTest, UnsafeNamesRefuseTheWholeArchive) {
  // The name is pasted into the script as source text, so it carries its own quotes and escapes.
  // The zip cases use bytes literals for raw_zip, the tar cases ordinary string literals for
  // TarInfo.
  struct Case {
    std::string kind;  // "zip" (raw writer) or "tar"
    std::string name;  // python bytes literal of the unsafe name
    std::string error;
  };
  // The doubled backslashes pass through two languages: "\\x00" here is \x00 in python, which
  // makes a real NUL byte, while in the expected text it stands for the four visible characters
  // that the message prints in its place.
  const std::vector<Case> cases = {
      {"zip", "b'SKILL.md\\x00.txt'", "entry \"SKILL.md\\x00.txt\" holds a NUL byte"},
      {"zip", "b'../evil1.txt'", "entry \"../evil1.txt\" climbs to a parent folder"},
      {"zip", "b'a/../../../evil2.txt'", "climbs to a parent folder"},
      {"zip", "b'..\\\\evil3.txt'", "holds a backslash"},
      {"zip", "b'/abs/evil4.txt'", "is an absolute path"},
      {"zip", "b'C:/win/evil5.txt'", "starts with a drive letter"},
      {"tar", "'../up.txt'", "entry \"../up.txt\" climbs to a parent folder"},
      {"tar", "'/root.txt'", "is an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work);
    fs::create_directories(target);
    fs::path archive = tmp / (c.kind == "zip" ? "u.zip" : "u.tar.gz");
    // The unsafe entry comes after a harmless SKILL.md, and in the zip before another one too. A
    // reader that checked each name only when it reached it would already have written SKILL.md,
    // which the check for an empty target would reveal.
    std::string script =
        c.kind == "zip"
            ? std::string(kRawZip) + "raw_zip(sys.argv[1], [(b'SKILL.md', b'real', 0, 0, None), (" + c.name +
                  ", b'fake', 0, 0, None), (b'z/after.txt', b'a', 0, 0, None)])\n"
            : "import tarfile,sys,io\nt=tarfile.open(sys.argv[1],'w:gz')\n"
              "def add(name, data):\n"
              "    i=tarfile.TarInfo(name); i.size=len(data); t.addfile(i, io.BytesIO(data))\n"
              "add('SKILL.md', b'real')\nadd(" + c.name + ", b'fake')\nt.close()";
    ASSERT_EQ(python(script, {archive.string()}, tmp.path()), 0);
    auto r = c.kind == "zip" ? extract_zip(archive, target) : extract_tar_gz(archive, target);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().stage, ExtractStage::Extract);
    // rfind with position 0 matches only at the start, so this asks for the common prefix; the
    // next check looks for the case's own reason anywhere in the text.
    EXPECT_EQ(r.error().text.rfind("the archive is refused: entry ", 0), 0u) << r.error().text;
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << r.error().text;
    // Asked of zip only. A zip lists its names in a central directory that can be read first,
    // whereas a tar.gz is a stream whose names appear one after another, so SKILL.md may be on
    // disk before the bad name is met.
    if (c.kind == "zip") {
      EXPECT_TRUE(fs::is_empty(target));
    }
    EXPECT_EQ(outside_target(work, target), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(tmp / "evil1.txt"));
  }
}

// An entry is written up to the size its headers declare: one whose data runs longer stops there
// with an error (the disk never sees the rest), one whose data ends early is an error too.
TEST_F(ArchiveTest, EntriesStopAtTheirDeclaredSize) {
  struct Case {
    std::string entry;  // python tuple for raw_zip
    std::string error;
  };
  // The last number of each tuple is the declared size. The first and third entries declare 100
  // bytes but hold 4 MiB, once as deflate and once as Deflate64, so both decoders have to stop
  // early; the second declares 2000 and holds only 1000.
  const std::vector<Case> cases = {
      {"(b'big.bin', b'\\0' * (4 * 1024 * 1024), 8, 0, 100)", "big.bin: entry is longer than its recorded size"},
      // The library finds this one itself: "ZIP uncompressed data is wrong size".
      {"(b'big.bin', b'x' * 1000, 8, 0, 2000)", "size"},
      {"(b'big.bin', b'\\0' * (4 * 1024 * 1024), 9, 0, 100)", "big.bin: entry is longer than its recorded size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    fs::remove_all(work);
    fs::create_directories(target);
    ASSERT_EQ(python(std::string(kRawZip) + "raw_zip(sys.argv[1], [" + c.entry + "])\n", {(tmp / "s.zip").string()}), 0);
    auto r = extract_zip(tmp / "s.zip", target);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().stage, ExtractStage::Extract);
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << r.error().text;
    // A partly written file may or may not remain after the error, and either is accepted. The
    // bound is the largest size declared in the cases, far below the 4 MiB that an unchecked
    // decoder would write.
    if (fs::exists(target / "big.bin")) {
      EXPECT_LE(fs::file_size(target / "big.bin"), 2000u);
    }
  }
}

// Deflate64 entries keep the executable bit recorded for them, as the other methods do.
TEST_F(ArchiveTest, Deflate64EntriesKeepTheirUnixMode) {
  // Two Deflate64 entries, one executable and one not, show that the mode follows the entry and is
  // not a fixed value; the deflate entry "tool" shows the same result from the other method.
  ASSERT_EQ(python(std::string(kRawZip) +
                       "raw_zip(sys.argv[1], [(b'run.sh', b'#!/bin/sh\\necho hi\\n' * 50, 9, 0o100755, None),"
                       " (b'notes.txt', b'plain', 9, 0o100644, None), (b'tool', b'#!', 8, 0o100755, None)])\n",
                   {(tmp / "m.zip").string()}),
            0);
  auto r = extract_zip(tmp / "m.zip", target);
  ASSERT_TRUE(r.ok()) << r.error().text;
  // The two script lines are 10 and 8 bytes with their newlines, repeated 50 times: 900 bytes.
  // This makes sure that the content arrived along with the mode.
  EXPECT_EQ(read_file(target / "run.sh").size(), 18u * 50);
  struct stat st {};
  for (auto [name, mode] : {std::pair{"run.sh", 0755u}, {"notes.txt", 0644u}, {"tool", 0755u}}) {
    ASSERT_EQ(::stat((target / name).c_str(), &st), 0) << name;
    // The mask drops the file type bits of st_mode and keeps the permissions with setuid, setgid
    // and sticky, so a stray special bit would fail the comparison too.
    EXPECT_EQ(st.st_mode & 07777, mode) << name;
  }
}

// A name too long for the system is refused in the unpacking's own text, before anything later
// (the clean-up's path checks) meets it.
TEST_F(ArchiveTest, NamesTooLongForTheSystemAreRefused) {
  // Each part has 250 bytes, within the limit of 255, so only the whole path is at fault: 20 parts
  // with their slashes and "f.txt" make 5025 bytes. The second case is the reverse, one part of
  // 300 bytes in a short path.
  std::string part(250, 'd');
  std::string deep;
  for (int i = 0; i < 20; ++i) deep += part + "/";
  deep += "f.txt";
  struct Case {
    std::string name;
    std::string error;
  };
  const std::vector<Case> cases = {
      {deep, "makes a path longer than 4095 bytes"},
      {std::string(300, 'n'), "has a part longer than 255 bytes"},
  };
  for (const auto& c : cases) {
    fs::remove_all(work);
    fs::create_directories(target);
    // The name goes in as an argument of its own and not as part of the script, so it needs no
    // quoting.
    ASSERT_EQ(python("import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\nz.writestr(sys.argv[2],'x')\nz.close()",
                     {(tmp / "l.zip").string(), c.name}),
              0);
    auto r = extract_zip(tmp / "l.zip", target);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().stage, ExtractStage::Extract);
    EXPECT_EQ(r.error().text.rfind("the archive is refused: entry ", 0), 0u) << r.error().text;
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << r.error().text;
  }
}

// The byte limit has to hold for Deflate64 as well as for the deflate bomb among the hostile
// archives. Here 4 MiB of zeros meet a limit of 1 MiB, and the message must give that limit in
// bytes, 1048576. Without 7zz this test is skipped, not failed.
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

// The recorded modes are reduced to two plain ones. 06777 comes out as 0755, losing setuid, setgid
// and the write bits of group and others; 0600 comes out as 0644, so a private file becomes
// readable to others.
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
  // Files belong to the user running the test, whatever the archive says. The check on "plain",
  // recorded with uid 4242, still tells something when the tests run as root, where uid 0 would
  // match anyway.
  EXPECT_EQ(st.st_uid, ::getuid());
  ASSERT_EQ(::stat((target / "plain").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, ::getuid());
}

// A name has three outcomes: a list of parts, an empty optional when nothing is left after
// cleaning, or an error that refuses the archive. Empty parts, "." and a trailing slash are
// dropped, so "./a//./b/" becomes a and b, while "./" and the empty name leave nothing and are no
// error.
TEST(ArchiveNames, CleaningAndCodePage437) {
  using V = std::optional<std::vector<std::string>>;
  EXPECT_EQ(*clean_entry_name("a/b/c.txt"), (V{{"a", "b", "c.txt"}}));
  EXPECT_EQ(*clean_entry_name("./a//./b/"), (V{{"a", "b"}}));
  EXPECT_EQ(*clean_entry_name(std::string(255, 'n')), (V{{std::string(255, 'n')}}));
  EXPECT_EQ(*clean_entry_name("./"), std::nullopt);
  EXPECT_EQ(*clean_entry_name(""), std::nullopt);
  struct Refused {
    std::string name;
    std::string error;
  };
  // "C:\x\y" breaks two rules and must be reported for its backslash, which fixes the order of
  // those checks. The name with a NUL is built with its length, 8 + 1 + 4 = 13, because a string
  // made from the bare literal would end at "SKILL.md". The 256-byte part is one over the longest
  // accepted above.
  const std::vector<Refused> refused = {
      {"/etc/passwd", "the archive is refused: entry \"/etc/passwd\" is an absolute path"},
      {"/", "the archive is refused: entry \"/\" is an absolute path"},
      {"C:\\x\\y", "the archive is refused: entry \"C:\\x\\y\" holds a backslash"},
      {"C:/x/y", "the archive is refused: entry \"C:/x/y\" starts with a drive letter"},
      {"a\\b", "the archive is refused: entry \"a\\b\" holds a backslash"},
      {"a/../b", "the archive is refused: entry \"a/../b\" climbs to a parent folder"},
      {"..", "the archive is refused: entry \"..\" climbs to a parent folder"},
      {std::string("SKILL.md\0.txt", 13), "the archive is refused: entry \"SKILL.md\\x00.txt\" holds a NUL byte"},
      {"a/" + std::string(256, 'n'), "has a part longer than 255 bytes"},
  };
  for (const auto& c : refused) {
    auto r = clean_entry_name(c.name);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
  // Byte 0x82 alone is not valid UTF-8, so it is read as code page 437, where it is an e with an
  // acute accent, C3 A9 in UTF-8.
  EXPECT_EQ(zip_name_to_utf8("caf\x82", false), "caf\xc3\xa9");
  // Bytes that already form valid UTF-8 are kept even when the second argument is false; reading
  // them as code page 437 would turn the one letter into two other characters.
  EXPECT_EQ(zip_name_to_utf8("caf\xc3\xa9", false), "caf\xc3\xa9");
  EXPECT_EQ(zip_name_to_utf8("caf\xc3\xa9", true), "caf\xc3\xa9");
}

}  // namespace

/*
 * Checks the shared helpers: the millisecond clock, UUID and hex text, the JSON form of a command
 * result, and the recursive folder copy. The first four are compared directly with fixed values or
 * patterns. The copy tests share a fixture with a temporary directory: they build a source tree on
 * disk, call copy_dir_recursive, then inspect the destination and the returned status. Refusals
 * are checked by their error text, so a change of wording in the copy shows up here.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "test_support.h"
#include "sorvanti/clock.h"
#include "sorvanti/command_output.h"
#include "sorvanti/fsutil.h"
#include "sorvanti/text.h"
#include "sorvanti/uuid.h"

using namespace sv;
using sv::fsutil::copy_dir_recursive;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;
using std::chrono::system_clock;

TEST(NowMillis, CountsWholeMillisecondsSinceTheEpoch) {
  using namespace std::chrono;
  // A time before the epoch must give 0, not a negative count turned into a huge unsigned one. The
  // next line is the tightest case: one nanosecond early, which rounding down would make -1 ms.
  EXPECT_EQ(millis_since_epoch(system_clock::time_point(-seconds(86400))), 0u);
  EXPECT_EQ(millis_since_epoch(system_clock::time_point(-nanoseconds(1))), 0u);
  // This is 1999.999 ms, so the fraction must be dropped; rounding to the nearest would give 2000.
  EXPECT_EQ(millis_since_epoch(system_clock::time_point(milliseconds(1999) + microseconds(999))), 1999u);
  EXPECT_EQ(millis_since_epoch(system_clock::time_point(seconds(1'700'000'000))), 1'700'000'000'000u);
  auto before = millis_since_epoch(system_clock::now());
  // Read after the reference value, so it may not be smaller. The upper bound of five seconds
  // leaves room for a slow machine while still catching a wrong unit.
  auto now = now_millis();
  EXPECT_GE(now, before);
  EXPECT_LT(now - before, 5000u);
}

TEST(Uuid, IsARandomVersionFourInLowerCase) {
  const std::string u = sv::uuid_v4();
  // An ASSERT, because the checks below index into the string.
  ASSERT_EQ(u.size(), 36u);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[i], '-') << u;
  // Index 14 holds the version digit and index 19 the variant, whose top two bits are 10 and so
  // give 8, 9, a or b.
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  EXPECT_EQ(u.find_first_not_of("0123456789abcdef-"), std::string::npos) << u;
  EXPECT_NE(sv::uuid_v4(), u);
}

TEST(Hex, TwoDigitsPerByteInEitherCase) {
  EXPECT_EQ(sv::text::hex(""), "");
  // The explicit length keeps the leading zero byte, at which a plain C string would end. Byte
  // 0x0f must become 0f, with its leading zero.
  EXPECT_EQ(sv::text::hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(sv::text::hex(std::string("\x00\x0f\xa0\xff", 4), true), "000FA0FF");
}

TEST(CommandOutput, WritesItsFourKeysInOrder) {
  // Comparing the dumped text makes key order count. Alphabetical order would put stderr before
  // stdout and fail here.
  EXPECT_EQ((CommandOutputResult{true, 0, "", ""}).to_json().dump(),
            R"({"ok":true,"status":0,"stdout":"","stderr":""})");
  EXPECT_EQ((CommandOutputResult{false, -3, "out\n", "err"}).to_json().dump(),
            R"({"ok":false,"status":-3,"stdout":"out\n","stderr":"err"})");
}

// The paths are just names inside the temporary directory: neither folder exists until a test
// creates it, which lets a test choose a missing source or destination.
class CopyDir : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path src() const { return dir / "src"; }
  fs::path dst() const { return dir / "dst"; }
};

TEST_F(CopyDir, CopiesFoldersAndFilesAndReplacesOnlySameNames) {
  write_file(src() / "SKILL.md", "# skill");
  write_file(src() / "scripts" / "run.sh", "echo hi");
  ::chmod((src() / "scripts" / "run.sh").c_str(), 0755);
  // No file lies in this folder, so it arrives only if folders are copied in their own right and
  // not merely as parents of files.
  fs::create_directories(src() / "empty");
  write_file(dst() / "SKILL.md", "old");
  // Has no counterpart in the source, so it shows that the copy merges into the destination and
  // does not clear it first.
  write_file(dst() / "keep.txt", "mine");

  ASSERT_TRUE(copy_dir_recursive(src(), dst()).ok());
  EXPECT_EQ(read_file(dst() / "SKILL.md"), "# skill");
  EXPECT_EQ(read_file(dst() / "scripts" / "run.sh"), "echo hi");
  // Masks out the one bit of interest, so the other permission bits do not matter to the test.
  EXPECT_EQ(fs::status(dst() / "scripts" / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_TRUE(fs::is_directory(dst() / "empty"));
  EXPECT_EQ(read_file(dst() / "keep.txt"), "mine");
}

TEST_F(CopyDir, AnEmptyFolderGivesAnEmptyDestination) {
  fs::create_directories(src());
  // Neither a nor b exists yet, so the copy has to create the missing parent as well.
  ASSERT_TRUE(copy_dir_recursive(src(), dir / "a" / "b").ok());
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
  EXPECT_TRUE(fs::is_empty(dir / "a" / "b"));
}

TEST_F(CopyDir, LinksAndSpecialFilesAreNotCopiedOrOpened) {
  // Lies beside the source, so its content could reach the destination only through one of the two
  // links.
  write_file(dir / "outside" / "secret.txt", "secret");
  write_file(src() / "real.txt", "real");
  fs::create_symlink(dir / "outside" / "secret.txt", src() / "file-link");
  fs::create_directory_symlink(dir / "outside", src() / "dir-link");
  // A FIFO would block a copy that opened it for reading.
  ASSERT_EQ(::mkfifo((src() / "pipe").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (src() / "sock").string();
  // Strictly less, because strcpy also writes the terminating zero into the fixed-size array.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  // Binding is what creates the socket's entry in the source folder.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  ASSERT_TRUE(copy_dir_recursive(src(), dst()).ok());
  ::close(sock);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dst())) names.push_back(e.path().filename().string());
  // The copy reported success above, so the links, the pipe and the socket are skipped, not
  // treated as failures. With one expected name, the unspecified iteration order does not matter.
  EXPECT_EQ(names, std::vector<std::string>{"real.txt"});
}

TEST_F(CopyDir, ALinkAlreadyInTheDestinationIsNotWrittenThrough) {
  write_file(src() / "a.txt", "new");
  write_file(dir / "outside.txt", "untouched");
  fs::create_directories(dst());
  fs::create_symlink(dir / "outside.txt", dst() / "a.txt");
  auto st = copy_dir_recursive(src(), dst());
  ASSERT_FALSE(st.ok());
  // Tests for a prefix: the text after the last colon is the reason, which is left open here.
  EXPECT_EQ(st.error().rfind("Failed to copy " + (src() / "a.txt").string() + " -> " + (dst() / "a.txt").string() + ": ", 0), 0u)
      << st.error();
  EXPECT_EQ(read_file(dir / "outside.txt"), "untouched");
}

TEST_F(CopyDir, RefusesBadSourcesAndDestinations) {
  write_file(dir / "file.txt", "x");
  write_file(src() / "a.txt", "a");
  struct Case {
    fs::path from, to;
    std::string error;
  };
  // Each error repeats the paths exactly as passed, while the check itself sees through dots:
  // dir/src/../src/x is src/x and thus inside dir/./src. In the last case the parent is a regular
  // file, so no folder can be made below it.
  const std::vector<Case> cases = {
      {dir / "missing", dst(), "Source is not a directory: " + (dir / "missing").string()},
      {dir / "file.txt", dst(), "Source is not a directory: " + (dir / "file.txt").string()},
      {src(), src(), "Failed to copy " + src().string() + " -> " + src().string() +
                         ": the destination lies inside the source"},
      {src(), src() / "sub" / "deeper", "Failed to copy " + src().string() + " -> " +
                                            (src() / "sub" / "deeper").string() +
                                            ": the destination lies inside the source"},
      {dir / "." / "src", dir / "src" / ".." / "src" / "x",
       "Failed to copy " + (dir / "." / "src").string() + " -> " + (dir / "src" / ".." / "src" / "x").string() +
           ": the destination lies inside the source"},
      {src(), dir / "file.txt" / "below", "Failed to create dir " + (dir / "file.txt" / "below").string() + ": Not a directory"},
  };
  for (const auto& c : cases) {
    auto st = copy_dir_recursive(c.from, c.to);
    ASSERT_FALSE(st.ok()) << c.to;
    EXPECT_EQ(st.error(), c.error);
  }
  // The refusals must come before anything is created, or the source would be left with new
  // folders.
  EXPECT_FALSE(fs::exists(src() / "sub"));
  EXPECT_FALSE(fs::exists(src() / "x"));

  // A destination reached through a link into the source is inside it too.
  fs::create_directory_symlink(src(), dir / "alias");
  // The alias points at the source, so this path is really src/copy; comparing the path texts
  // alone would miss it.
  auto st = copy_dir_recursive(src(), dir / "alias" / "copy");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("the destination lies inside the source"), std::string::npos);
  // A sibling whose name merely starts like the source is not inside it.
  EXPECT_TRUE(copy_dir_recursive(src(), dir / "src-copy").ok());
}

/*
 * Checks the CPU count the program works with against two limits: the thread's affinity mask and
 * the cgroup quota. The mask is tested on the live machine, so expectations there are computed
 * from what the machine allows. The quota is tested in two halves that need no real cgroup: text
 * in the form of the process's /proc files is turned into folders, and folders built in a
 * temporary directory are turned into a limit. The last test joins the halves, feeding a folder
 * found in the text to the quota reader.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <map>
#include <thread>

#include "sorvanti/cpus.h"
#include "test_support.h"

using sv::cpus::CgroupFolder;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

// The CPUs the calling thread may run on, in order.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread. A failed call leaves the zeroed set, so the result is empty
  // and the caller's check on an empty list stops the test.
  EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) out.push_back(c);
  }
  return out;
}

}  // namespace

namespace sv::cpus {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// CgroupFolder; failed comparisons then show both paths.
void PrintTo(const CgroupFolder& f, std::ostream* os) { *os << "{" << f.own << " in " << f.top << "}"; }
}  // namespace sv::cpus

// A thread narrowed to k of its CPUs (as `taskset` narrows a program) is told k, or the cgroup's
// quota where that is smaller: what it was told with its whole mask bounds it the same way.
TEST(UsableCpus, FollowTheAffinityMask) {
  // Taken before any narrowing, so it already includes a quota if there is one and can serve as
  // the upper bound below.
  const unsigned whole = sv::cpus::usable();
  ASSERT_GE(whole, 1u);
  const auto cpus = allowed_cpus();
  ASSERT_FALSE(cpus.empty());
  EXPECT_EQ(sv::cpus::affinity_count(), cpus.size());
  for (std::size_t k : {std::size_t{1}, std::size_t{2}}) {
    // On a machine that allows one CPU the pass for two is skipped, as the mask could not hold
    // two.
    if (k > cpus.size()) continue;
    std::optional<unsigned> counted;
    unsigned told = 0;
    bool narrowed = false;
    // The mask is set for the calling thread only, so a short-lived thread takes the narrowing and
    // the test's own thread keeps its full mask for the next pass. The join also orders the writes
    // to the captured variables before the checks that read them.
    std::thread([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      // Picks from the allowed list because CPU numbers can have gaps: with 2 and 5 allowed, k = 1
      // sets CPU 2, not CPU 0.
      for (std::size_t i = 0; i < k; ++i) CPU_SET(cpus[i], &set);
      narrowed = ::sched_setaffinity(0, sizeof set, &set) == 0;
      counted = sv::cpus::affinity_count();
      told = sv::cpus::usable();
    }).join();
    ASSERT_TRUE(narrowed);
    EXPECT_EQ(counted, k);
    // With a quota worth one CPU, whole is 1 and k = 2 must still give 1; without a quota the
    // answer is k.
    EXPECT_EQ(told, std::min<unsigned>(static_cast<unsigned>(k), whole)) << k << " CPUs";
  }
}

// The quota from a cgroup folder's files: v2's cpu.max, v1's quota over its period, rounded up
// to whole CPUs; the tightest of the process's folder and those above it up to the mount.
TEST(UsableCpus, CgroupQuotaFromItsFiles) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> files;  // under the mount; the process is in a/b
    // Empty means no limit, which is also the answer for files that can't be read as a quota.
    std::optional<unsigned> limit;
  };
  // Rounding up gives 150000 / 100000 = 1.5 as 2, and 5000 / 100000 = 0.05 as 1, so a real quota
  // never comes out as zero CPUs. In the row for the mount's own folder, a has no file at all, and
  // the climb still goes on to the top.
  const std::vector<Row> rows = {
      {"no quota files", {}, std::nullopt},
      {"v2 without a quota", {{"a/b/cpu.max", "max 100000\n"}}, std::nullopt},
      {"v2 one and a half CPUs", {{"a/b/cpu.max", "150000 100000\n"}}, 2u},
      {"v2 two CPUs exactly", {{"a/b/cpu.max", "200000 100000\n"}}, 2u},
      {"v2 under one CPU", {{"a/b/cpu.max", "5000 100000\n"}}, 1u},
      {"v2 other period", {{"a/b/cpu.max", "300000 50000\n"}}, 6u},
      {"v2 parent tighter", {{"a/b/cpu.max", "400000 100000\n"}, {"a/cpu.max", "100000 100000\n"}}, 1u},
      {"v2 own tighter", {{"a/b/cpu.max", "100000 100000\n"}, {"a/cpu.max", "400000 100000\n"}}, 1u},
      {"v2 mount's own folder", {{"a/b/cpu.max", "max 100000\n"}, {"cpu.max", "300000 100000\n"}}, 3u},
      {"above the mount is not read", {{"../cpu.max", "100000 100000\n"}}, std::nullopt},
      {"v2 no period", {{"a/b/cpu.max", "150000\n"}}, std::nullopt},
      {"v2 not a number", {{"a/b/cpu.max", "lots 100000\n"}}, std::nullopt},
      {"v2 zero quota", {{"a/b/cpu.max", "0 100000\n"}}, std::nullopt},
      {"v2 zero period", {{"a/b/cpu.max", "100000 0\n"}}, std::nullopt},
      {"v2 empty", {{"a/b/cpu.max", ""}}, std::nullopt},
      {"v1 without a quota", {{"a/b/cpu.cfs_quota_us", "-1\n"}, {"a/b/cpu.cfs_period_us", "100000\n"}}, std::nullopt},
      {"v1 two and a half CPUs", {{"a/b/cpu.cfs_quota_us", "250000\n"}, {"a/b/cpu.cfs_period_us", "100000\n"}}, 3u},
      {"v1 no period file", {{"a/b/cpu.cfs_quota_us", "250000\n"}}, std::nullopt},
      {"v1 parent tighter",
       {{"a/b/cpu.cfs_quota_us", "-1\n"},
        {"a/b/cpu.cfs_period_us", "100000\n"},
        {"a/cpu.cfs_quota_us", "200000\n"},
        {"a/cpu.cfs_period_us", "100000\n"}},
       2u},
      {"v1 trailing text", {{"a/b/cpu.cfs_quota_us", "200000 x\n"}, {"a/b/cpu.cfs_period_us", "100000\n"}}, std::nullopt},
  };
  for (const auto& row : rows) {
    TempDir dir;
    // The mount sits one level down so that "../cpu.max" lands inside the temporary directory,
    // above the mount yet removed from other rows' files.
    const fs::path top = dir / "mount";
    fs::create_directories(top / "a" / "b");
    for (const auto& [name, text] : row.files) write_file(top / name, text);
    EXPECT_EQ(sv::cpus::cgroup_cpu_limit(CgroupFolder{top / "a" / "b", top}), row.limit) << row.name;
  }
}

// Where the process's quota lives, from /proc/self/cgroup and /proc/self/mountinfo as a host, a
// container with its own cgroup namespace and an older container show them.
TEST(UsableCpus, CgroupFoldersFromTheProcessFiles) {
  // The fourth field is the folder of the hierarchy that is mounted, the fifth is where it is
  // mounted, and the type follows the lone dash.
  const std::string v2_mount = "35 24 0:30 / /sys/fs/cgroup rw,nosuid,nodev shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";
  const std::string others =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime shared:12 - cgroup cgroup rw,memory\n";
  struct Row {
    const char* name;
    std::string self_cgroup;
    std::string mountinfo;
    // Compared as a whole, so order counts: in the hybrid row the v1 cpu folder comes before the
    // v2 one.
    std::vector<CgroupFolder> folders;
  };
  // The mount's root is taken off the process's path and the rest is put under the mount point:
  // /docker/abc under root /docker/abc leaves the mount point itself. The match is by whole
  // components, so /docker/abcdef is not under /docker/abc. A space in a mount point is written as
  // octal \040 and has to be decoded.
  const std::vector<Row> rows = {
      {"v2 host, in a slice",
       "0::/user.slice/user-1000.slice/session-2.scope\n",
       others + v2_mount,
       {{"/sys/fs/cgroup/user.slice/user-1000.slice/session-2.scope", "/sys/fs/cgroup"}}},
      {"v2 own namespace", "0::/\n", v2_mount, {{"/sys/fs/cgroup", "/sys/fs/cgroup"}}},
      {"v2 path outside the mounted root",
       "0::/../other\n",
       "35 24 0:30 /kubepods/pod1 /sys/fs/cgroup rw shared:9 - cgroup2 cgroup2 rw\n",
       {}},
      {"v2 folder outside the namespace's root", "0::/../sibling/job\n", v2_mount, {}},
      {"v2 mount of a sibling listed before the one that holds the process",
       "0::/app.slice/x.scope\n",
       "40 24 0:30 /kubepods/other /run/cg-other rw - cgroup2 cgroup2 rw\n" + v2_mount,
       {{"/sys/fs/cgroup/app.slice/x.scope", "/sys/fs/cgroup"}}},
      {"v1 container, mounted at its own folder",
       "5:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n0::/docker/abc\n",
       others + "33 32 0:31 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro,nosuid master:5 - cgroup cgroup rw,cpu,cpuacct\n",
       {{"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu,cpuacct"}}},
      {"v1 root is a prefix of another folder's name only",
       "4:cpu:/docker/abcdef\n",
       "33 32 0:31 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
       {}},
      {"hybrid: v1 cpu and v2 without it",
       "9:name=systemd:/\n1:cpu:/jobs/one\n0::/\n",
       others +
           "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
           "34 32 0:31 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
           "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/cpu/jobs/one", "/sys/fs/cgroup/cpu"}, {"/sys/fs/cgroup/unified", "/sys/fs/cgroup/unified"}}},
      {"escaped mount point",
       "0::/job\n",
       "35 24 0:30 / /mnt/cg\\040two rw - cgroup2 cgroup2 rw\n",
       {{"/mnt/cg two/job", "/mnt/cg two"}}},
      {"no cgroup mounts", "0::/\n", others, {}},
      {"unreadable lines", "garbage\n0::/\n", "garbage\n1 2 3 / /x - \n" + v2_mount, {{"/sys/fs/cgroup", "/sys/fs/cgroup"}}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(sv::cpus::cgroup_cpu_folders(row.self_cgroup, row.mountinfo), row.folders) << row.name;
  }

  // The whole way: the mount named in mountinfo, the quota in the process's folder below it.
  TempDir dir;
  // 120000 / 100000 = 1.2, which rounds up to the 2 expected at the end.
  write_file(dir / "cg" / "app.slice" / "run-1.scope" / "cpu.max", "120000 100000\n");
  const auto folders = sv::cpus::cgroup_cpu_folders(
      "0::/app.slice/run-1.scope\n", "35 24 0:30 / " + (dir / "cg").string() + " rw - cgroup2 cgroup2 rw\n");
  // Stops here on any other count, since the next line reads the first element.
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(sv::cpus::cgroup_cpu_limit(folders[0]), 2u);
}

// How many CPUs this process may use: what thread pools and spare-core tests are sized by.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace sv::cpus {

// The CPUs this process may use: the calling thread's affinity mask (which the threads it starts
// inherit; `taskset` and a cpuset cgroup narrow it), bounded by the CPU quota of its cgroups, in
// whole CPUs rounded up; at least 1. std::thread::hardware_concurrency() counts the machine's
// CPUs instead, also those the process can never run on.
unsigned usable();

// The calling thread's affinity mask, counted; none when it cannot be read.
std::optional<unsigned> affinity_count();

// A cgroup folder of this process in one hierarchy that can hold a CPU quota, and the folder
// where that hierarchy is mounted (the highest of its folders this process can see).
struct CgroupFolder {
  std::filesystem::path own;
  std::filesystem::path top;
  bool operator==(const CgroupFolder&) const = default;
};

// The folders that can hold this process's CPU quota, from the text of /proc/self/cgroup and
// /proc/self/mountinfo: its folder in the cgroup v2 hierarchy and in the v1 hierarchy with the
// "cpu" controller, where those are mounted and its folder is under the mount's root.
std::vector<CgroupFolder> cgroup_cpu_folders(std::string_view self_cgroup, std::string_view mountinfo);

// The tightest CPU quota set on `folder.own` and on each folder above it up to `folder.top`, in
// whole CPUs rounded up: cgroup v2's cpu.max ("<quota> <period>", "max" for none), v1's
// cpu.cfs_quota_us over cpu.cfs_period_us (-1 for none). None when no folder sets one; a file
// that cannot be read or makes no sense sets none.
std::optional<unsigned> cgroup_cpu_limit(const CgroupFolder& folder);

}  // namespace sv::cpus

#include "sorvanti/cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <thread>

#include "sorvanti/fsutil.h"
#include "sorvanti/text.h"

namespace sv::cpus {
namespace fs = std::filesystem;

namespace {

// The kernel's small files; mountinfo grows with the mounts, never near this.
constexpr std::uint64_t kMaxRead = 4 << 20;

std::optional<std::string> read_small(const fs::path& path) {
  auto text = sv::fsutil::read_file_errno(path, kMaxRead);
  if (!text) return std::nullopt;
  return std::move(text).value();
}

// A whole decimal number of the text (white space around it allowed), else none.
std::optional<std::int64_t> number(std::string_view s) {
  s = sv::text::trim(s);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Whole CPUs of a quota over its period, rounded up; none for no quota (negative) or nonsense.
std::optional<std::uint64_t> whole_cpus(std::optional<std::int64_t> quota, std::optional<std::int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  const auto q = static_cast<std::uint64_t>(*quota);
  const auto p = static_cast<std::uint64_t>(*period);
  return q / p + (q % p != 0 ? 1 : 0);
}

// The quota one folder sets, in whole CPUs.
std::optional<std::uint64_t> folder_limit(const fs::path& dir) {
  if (auto max = read_small(dir / "cpu.max")) {
    std::string_view line = sv::text::trim(*max);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    return whole_cpus(number(line.substr(0, space)), number(line.substr(space + 1)));
  }
  auto quota = read_small(dir / "cpu.cfs_quota_us");
  if (!quota) return std::nullopt;
  auto period = read_small(dir / "cpu.cfs_period_us");
  if (!period) return std::nullopt;
  return whole_cpus(number(*quota), number(*period));
}

std::vector<std::string_view> split(std::string_view s, char by) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(by);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool has_item(std::string_view list, std::string_view item) {
  const auto items = split(list, ',');
  return std::find(items.begin(), items.end(), item) != items.end();
}

// mountinfo writes space, tab, newline and backslash in paths as three octal digits.
std::string unescape(std::string_view s) {
  auto octal = [&](std::size_t i, char last) { return i < s.size() && s[i] >= '0' && s[i] <= last; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && octal(i + 1, '3') && octal(i + 2, '7') && octal(i + 3, '7')) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The part of a cgroup path below a mount's root ("" for the root itself); none when the path is
// not under it (the process's folder is not in what was mounted).
std::optional<std::string_view> below(std::string_view path, std::string_view root) {
  if (root == "/") return path;
  if (path == root) return std::string_view();
  if (path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/') {
    return path.substr(root.size());
  }
  return std::nullopt;
}

}  // namespace

std::optional<unsigned> affinity_count() {
  // A mask as large as the kernel's: a smaller one is refused with EINVAL.
  for (int n = 1024; n <= (1 << 22); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (!set) return std::nullopt;
    const std::size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    const int got = ::sched_getaffinity(0, size, set);
    const int code = errno;
    const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (got == 0) return count > 0 ? std::optional<unsigned>(static_cast<unsigned>(count)) : std::nullopt;
    if (code != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

std::vector<CgroupFolder> cgroup_cpu_folders(std::string_view self_cgroup, std::string_view mountinfo) {
  // Each hierarchy's path of this process: "<id>:<controllers>:<path>", "0::<path>" for v2.
  std::optional<std::string_view> v2_path;
  std::optional<std::string_view> v1_path;
  for (auto line : split(self_cgroup, '\n')) {
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const auto id = line.substr(0, first);
    const auto controllers = line.substr(first + 1, second - first - 1);
    const auto path = line.substr(second + 1);
    if (id == "0" && controllers.empty()) {
      v2_path = path;
    } else if (has_item(controllers, "cpu")) {
      v1_path = path;
    }
  }
  // "<id> <parent> <dev> <root> <mount point> <options> [optional fields] - <type> <source> <super options>"
  std::vector<CgroupFolder> out;
  bool v2_found = false;
  bool v1_found = false;
  for (auto line : split(mountinfo, '\n')) {
    const auto fields = split(line, ' ');
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 6 || dash == fields.end() || dash - fields.begin() < 6 || fields.end() - dash < 4) continue;
    const std::string_view type = dash[1];
    const std::string_view super_options = dash[3];
    // The first mount of each hierarchy that holds this process's folder: a mount of another
    // part of the same hierarchy (a bind mount of a sibling) may come before it.
    std::optional<std::string_view> path;
    bool* found = nullptr;
    if (type == "cgroup2" && v2_path && !v2_found) {
      path = v2_path;
      found = &v2_found;
    } else if (type == "cgroup" && v1_path && !v1_found && has_item(super_options, "cpu")) {
      path = v1_path;
      found = &v1_found;
    } else {
      continue;
    }
    const std::string root = unescape(fields[3]);
    const fs::path top = unescape(fields[4]);
    auto rest = below(*path, root);
    if (!rest) continue;
    // Folders only downwards ("/.." is how a namespace shows a folder outside its own root).
    const auto names = split(sv::text::trim(*rest, "/"), '/');
    if (std::find(names.begin(), names.end(), "..") != names.end()) continue;
    fs::path own = top;
    for (auto name : names) {
      if (!name.empty() && name != ".") own /= std::string(name);
    }
    *found = true;
    out.push_back({own, top});
  }
  return out;
}

std::optional<unsigned> cgroup_cpu_limit(const CgroupFolder& folder) {
  std::optional<std::uint64_t> tightest;
  const fs::path top = folder.top.lexically_normal();
  fs::path dir = folder.own.lexically_normal();
  const fs::path rel = dir.lexically_relative(top);
  const bool under = !rel.empty() && *rel.begin() != "..";
  // Up from the process's folder to the mount: a parent's quota holds for everything below it.
  for (;;) {
    if (auto limit = folder_limit(dir)) tightest = std::min(tightest.value_or(*limit), *limit);
    if (!under || dir == top || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  if (!tightest) return std::nullopt;
  return static_cast<unsigned>(std::min<std::uint64_t>(*tightest, std::numeric_limits<unsigned>::max()));
}

unsigned usable() {
  std::optional<unsigned> count = affinity_count();
  if (!count) {
    const unsigned machine = std::thread::hardware_concurrency();
    count = machine == 0 ? 1 : machine;
  }
  auto self_cgroup = read_small("/proc/self/cgroup");
  auto mountinfo = read_small("/proc/self/mountinfo");
  if (self_cgroup && mountinfo) {
    for (const auto& folder : cgroup_cpu_folders(*self_cgroup, *mountinfo)) {
      if (auto limit = cgroup_cpu_limit(folder)) count = std::min(*count, *limit);
    }
  }
  return std::max(1u, *count);
}

}  // namespace sv::cpus

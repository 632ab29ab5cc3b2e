#include "sorvanti/fsutil.h"
#include "sorvanti/sys_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <vector>
#include <system_error>

namespace sv::fsutil {
namespace fs = std::filesystem;

namespace {

using Step = CopyFailure::Step;

sv::Err<CopyFailure> failure(Step step, const fs::path& path, std::string cause, const fs::path& target = {}) {
  return sv::err(CopyFailure{step, path, target, std::move(cause)});
}

// Copies one regular file, never through a link at the target; through one at the source only
// when `follow` (a link the caller has checked). The source must still be a regular file when it
// is opened (it may have been swapped since it was listed).
sv::Result<void, CopyFailure> copy_regular_file(const fs::path& from, const fs::path& to, bool follow) {
  auto fail = [&](int code) { return failure(Step::CopyFile, from, sys_error(code), to); };
  int in = ::open(from.c_str(), O_RDONLY | (follow ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return fail(errno);
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    int e = errno;
    ::close(in);
    return fail(e);
  }
  if (!S_ISREG(st.st_mode)) {
    // Replaced by something else since it was listed: treat it like any other special file.
    ::close(in);
    return {};
  }
  mode_t mode = st.st_mode & 0777;
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return fail(e);
  }
  char buf[64 * 1024];
  int error = 0;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (n == 0) break;
    error = write_all(out, std::string_view(buf, static_cast<std::size_t>(n)));
    if (error != 0) break;
  }
  if (error == 0) ::fchmod(out, mode);
  ::close(in);
  if (::close(out) != 0 && error == 0) error = errno;
  if (error != 0) return fail(error);
  return {};
}

// A folder's entries, sorted by name so that every run sees the same order.
sv::Result<std::vector<fs::directory_entry>, CopyFailure> sorted_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return failure(Step::ReadDir, dir, ec.message());
  std::vector<fs::directory_entry> out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return failure(Step::ReadEntry, dir, ec.message());
    out.push_back(*it);
  }
  if (ec) return failure(Step::ReadEntry, dir, ec.message());
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return out;
}

// Whether the link `link` leads to something inside `dir` (both resolved); a link that leads
// nowhere does not.
bool leads_inside(const fs::path& link, const fs::path& dir) {
  std::error_code ec;
  const fs::path to = fs::canonical(link, ec);
  if (ec) return false;
  const fs::path base = fs::canonical(dir, ec);
  return !ec && path_within(to, base);
}

void tell(const CopyRules& rules, const fs::path& entry, CopySkip why) {
  if (rules.skipped) rules.skipped(entry, why);
}

}  // namespace

sv::Result<void, CopyFailure> copy_tree(const fs::path& src, const fs::path& dst, const CopyRules& rules) {
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return failure(Step::CreateDir, dst, ec.message());
  auto entries = SV_TRY(sorted_entries(src));
  for (const fs::directory_entry& entry : entries) {
    const fs::path& path = entry.path();
    const fs::path target = dst / path.filename();
    fs::file_status st = fs::symlink_status(path, ec);
    if (ec) return failure(Step::ReadEntry, path, ec.message());
    const bool link = fs::is_symlink(st);
    if (link) {
      if (!rules.follow_file_links_inside) {
        tell(rules, path, CopySkip::Link);
        continue;
      }
      if (!leads_inside(path, src)) {
        tell(rules, path, CopySkip::LinkOutside);
        continue;
      }
      st = fs::status(path, ec);
      if (ec) return failure(Step::ReadEntry, path, ec.message());
    }
    if (fs::is_directory(st)) {
      if (link) {
        tell(rules, path, CopySkip::LinkedFolder);
        continue;
      }
      SV_TRY(copy_tree(path, target, rules));
    } else if (fs::is_regular_file(st)) {
      SV_TRY(copy_regular_file(path, target, link));
    } else {
      tell(rules, path, CopySkip::Special);
    }
  }
  return {};
}

bool path_within(const fs::path& path, const fs::path& root) {
  const fs::path p = path.lexically_normal();
  const fs::path r = root.lexically_normal();
  if (r.empty() || p.is_absolute() != r.is_absolute()) return false;
  // A trailing separator shows up as one empty last component; it names the same folder.
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri) {
    if (ri->empty()) continue;
    while (pi != p.end() && pi->empty()) ++pi;
    if (pi == p.end() || *pi != *ri) return false;
    ++pi;
  }
  return true;
}

namespace {
// Whether the path is written as its lexical normal form already: no empty, "." or ".." step
// and no trailing separator (the root alone excepted).
bool already_normal_folder(std::string_view path) {
  if (path == "/") return true;
  if (path.size() > 1 && path.back() == '/') return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string_view step = path.substr(start, i - start);
    // An empty step is fine only before the root's separator.
    if (step.empty() ? start != 0 : step == "." || step == "..") return false;
    start = i + 1;
  }
  return true;
}
}  // namespace

std::string normal_folder(std::string_view path) {
  if (already_normal_folder(path)) return std::string(path);
  std::string s = fs::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

sv::Status copy_dir_recursive(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  if (!fs::is_directory(src, ec)) {
    return sv::err(fmt::format("Source is not a directory: {}", src.string()));
  }
  fs::path real_src = fs::canonical(src, ec);
  if (ec) return sv::err(fmt::format("Failed to read dir {}: {}", src.string(), ec.message()));
  fs::path real_dst = fs::weakly_canonical(fs::absolute(dst, ec), ec);
  if (ec) {
    return sv::err(fmt::format("Failed to create dir {}: {}", dst.string(), ec.message()));
  }
  if (path_within(real_dst, real_src)) {
    return sv::err(fmt::format("Failed to copy {} -> {}: the destination lies inside the source",
                               src.string(), dst.string()));
  }
  auto copied = copy_tree(src, dst, CopyRules{});
  if (copied) return {};
  const CopyFailure& f = copied.error();
  switch (f.step) {
    case Step::CreateDir: return sv::err(fmt::format("Failed to create dir {}: {}", f.path.string(), f.cause));
    case Step::ReadDir: return sv::err(fmt::format("Failed to read dir {}: {}", f.path.string(), f.cause));
    case Step::ReadEntry: return sv::err(f.cause);
    case Step::CopyFile:
      return sv::err(fmt::format("Failed to copy {} -> {}: {}", f.path.string(), f.target.string(), f.cause));
  }
  return sv::err(f.cause);
}


}  // namespace sv::fsutil

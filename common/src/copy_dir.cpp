#include "sorvanti/fsutil.h"
#include "sorvanti/sys_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace sv::fsutil {
namespace fs = std::filesystem;

namespace {

// Copies one regular file without following links on either side; the source must still be a
// regular file when it is opened (it may have been swapped since it was listed).
sv::Status copy_regular_file(const fs::path& from, const fs::path& to) {
  auto fail = [&](int code) {
    return sv::err(fmt::format("Failed to copy {} -> {}: {}", from.string(), to.string(),
                               sys_error(code)));
  };
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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
    ssize_t done = 0;
    while (done < n) {
      ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      done += w;
    }
    if (error != 0) break;
  }
  if (error == 0) ::fchmod(out, mode);
  ::close(in);
  if (::close(out) != 0 && error == 0) error = errno;
  if (error != 0) return fail(error);
  return {};
}

sv::Status copy_tree(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return sv::err(fmt::format("Failed to create dir {}: {}", dst.string(), ec.message()));

  fs::directory_iterator it(src, ec);
  if (ec) return sv::err(fmt::format("Failed to read dir {}: {}", src.string(), ec.message()));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return sv::err(ec.message());
    const fs::directory_entry& entry = *it;
    fs::file_status st = entry.symlink_status(ec);
    if (ec) return sv::err(ec.message());
    fs::path target = dst / entry.path().filename();
    if (fs::is_directory(st)) {
      SV_TRY(copy_tree(entry.path(), target));
    } else if (fs::is_regular_file(st)) {
      SV_TRY(copy_regular_file(entry.path(), target));
    }
    // Links, FIFOs, sockets and devices are not copied.
  }
  if (ec) return sv::err(ec.message());
  return {};
}

}  // namespace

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
  return copy_tree(src, dst);
}

}  // namespace sv::fsutil

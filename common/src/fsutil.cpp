#include "sorvanti/fsutil.h"
#include "sorvanti/sys_error.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace sv::fsutil {
namespace fs = std::filesystem;

namespace {
std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  auto v = rng();
  for (int i = 0; i < 12; ++i) {
    s += kHex[v & 0xf];
    v >>= 4;
  }
  return s;
}
constexpr std::string_view kTempMarker = ".tmp-";
constexpr std::size_t kSuffixSize = 12;
// A temporary file younger than this may belong to a writer that has not locked it yet.
constexpr time_t kStaleAfterSeconds = 10;

// Whether `name` is one of our temporary files: "." + target name + ".tmp-" + 12 hex digits.
bool is_temp_name(std::string_view name) {
  if (name.size() < 1 + 1 + kTempMarker.size() + kSuffixSize || name[0] != '.') return false;
  std::string_view suffix = name.substr(name.size() - kSuffixSize);
  for (char c : suffix) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return name.substr(name.size() - kSuffixSize - kTempMarker.size(), kTempMarker.size()) ==
         kTempMarker;
}

// Removes the temporary files a write killed between creating and renaming them left in `dir`.
// A writer holds a lock on its temporary file for as long as it lives, so a file that can be
// locked (and is not brand new) has no writer any more.
void remove_stale_temps(const fs::path& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return;
  }
  time_t now = ::time(nullptr);
  while (dirent* e = ::readdir(d)) {
    if (!is_temp_name(e->d_name)) continue;
    int fd = ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    struct stat named {};
    bool stale = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                 st.st_mtime + kStaleAfterSeconds <= now && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                 ::fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                 named.st_dev == st.st_dev && named.st_ino == st.st_ino;
    if (stale) ::unlinkat(dfd, e->d_name, 0);
    ::close(fd);
  }
  ::closedir(d);
}

}  // namespace

sv::Status atomic_write(const fs::path& path, std::string_view content, fs::perms mode) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  remove_stale_temps(dir);
  fs::path tmp = dir / ("." + path.filename().string() + std::string(kTempMarker) + random_suffix());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                  static_cast<mode_t>(mode) & 0777);
  if (fd < 0) return sv::err(sys_error(errno));
  // Held until the descriptor closes (or the process dies): marks the file as in use.
  ::flock(fd, LOCK_EX);
  if (const int e = write_all(fd, content); e != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return sv::err(sys_error(e));
  }
  // The umask may have narrowed the mode; set exactly what was asked for.
  ::fchmod(fd, static_cast<mode_t>(mode) & 0777);
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return sv::err(sys_error(e));
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return sv::err(sys_error(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return sv::err(sys_error(e));
  }
  sync_dir(dir);
  return {};
}

int write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

void sync_dir(const fs::path& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

sv::Status create_private_dirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto st = create_private_dirs(parent); !st) return st;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sv::err(sys_error(errno));
  if (!fs::is_directory(dir, ec)) return sv::err(sys_error(ENOTDIR));
  return {};
}

sv::Result<std::string, int> read_file_errno(const fs::path& path, std::optional<std::uint64_t> max_size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return sv::err(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int code = errno;
    ::close(fd);
    return sv::err(code);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return sv::err(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  if (max_size && static_cast<std::uint64_t>(st.st_size) > *max_size) {
    ::close(fd);
    return sv::err(EFBIG);
  }
  // Read straight into a string of the file's size (one allocation, no copies), with room for a
  // file that grows while it is read.
  std::string text;
  std::size_t used = 0;
  text.resize(static_cast<std::size_t>(st.st_size) + 64 * 1024);
  for (;;) {
    if (used == text.size()) text.resize(text.size() * 2);
    ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return sv::err(code);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (max_size && used > *max_size) {  // it grew while being read
      ::close(fd);
      return sv::err(EFBIG);
    }
  }
  ::close(fd);
  text.resize(used);
  return text;
}

sv::Result<std::string> read_file(const fs::path& path, std::optional<std::uint64_t> max_size) {
  auto text = read_file_errno(path, max_size);
  if (!text) return sv::err(text.error() == EINVAL ? std::string("not a regular file") : sys_error(text.error()));
  return std::move(text).value();
}

void set_close_on_exec(int fd) {
  if (fd < 0) return;
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace sv::fsutil

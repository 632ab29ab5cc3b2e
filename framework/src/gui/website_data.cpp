#include "gui/website_data.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "sorvanti/fsutil.h"
#include "sorvanti/log.h"

namespace fw::detail {
namespace {

constexpr std::string_view kLogTarget = "sorvanti::framework::window";
// A copy's private folder: this, then mkdtemp's six characters.
constexpr std::string_view kCopyPrefix = "sorvanti-webview-";

// Free space for this user on the disk of `dir` (its nearest existing folder); none when unknown.
std::optional<std::uint64_t> room_at(std::filesystem::path dir) {
  std::error_code ec;
  while (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    if (dir == dir.parent_path()) return std::nullopt;
    dir = dir.parent_path();
  }
  struct statvfs st {};
  if (dir.empty() || ::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// Where copies are made: $XDG_RUNTIME_DIR (memory on a desktop), then the temporary folder.
std::vector<std::filesystem::path> copy_bases() {
  std::vector<std::filesystem::path> bases;
  if (const char* d = std::getenv("XDG_RUNTIME_DIR"); d && *d == '/') bases.emplace_back(d);
  std::error_code ec;
  if (auto tmp = std::filesystem::temp_directory_path(ec); !ec && (bases.empty() || tmp != bases.front())) {
    bases.push_back(tmp);
  }
  return bases;
}

// Opens the folder `name` in `dfd` (never through a link) and takes its lock without waiting;
// answers the descriptor, or -1 when it is not a folder of this user or its lock is held.
int lock_folder(int dfd, const char* name) {
  int fd = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the folder open as `fd` is still the one named `name` in `dfd` (not removed meanwhile).
bool still_named(int fd, int dfd, const char* name) {
  struct stat open_st {};
  struct stat named {};
  return ::fstat(fd, &open_st) == 0 && open_st.st_nlink > 0 &&
         ::fstatat(dfd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == open_st.st_dev &&
         named.st_ino == open_st.st_ino;
}

// Removes the copies in `base` whose runs have ended: a live run holds its copy's lock.
void remove_stale_copies(const std::filesystem::path& base) {
  int dfd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return;
  }
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() != kCopyPrefix.size() + 6 || !name.starts_with(kCopyPrefix)) continue;
    int fd = lock_folder(dfd, e->d_name);
    if (fd < 0) continue;
    if (still_named(fd, dfd, e->d_name)) {
      // Removed while locked: a run that has just made it waits for the lock and then sees it gone.
      std::error_code ec;
      std::filesystem::remove_all(base / e->d_name, ec);
      if (ec) SV_WARN("cannot remove the web view's data left by an ended run in {}: {}", (base / e->d_name).string(), ec.message());
      else stale.emplace_back(e->d_name);
    }
    ::close(fd);
  }
  ::closedir(d);
  for (const auto& name : stale) SV_INFO("removed the web view's data left by an ended run: {}", (base / name).string());
}

// A new private folder for the copy, locked for this run (the lock in `lock`). Empty when no
// base can take one.
std::filesystem::path private_scratch(const std::vector<std::filesystem::path>& bases, int& lock) {
  for (const auto& base : bases) {
    // Another start may remove a folder made here before its lock is taken (it looks unowned):
    // then this makes another.
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::string name = (base / (std::string(kCopyPrefix) + "XXXXXX")).string();
      if (::mkdtemp(name.data()) == nullptr) {
        SV_WARN("cannot make a folder for the web view's data in {}: {}", base.string(), std::strerror(errno));
        break;
      }
      std::filesystem::path made(name);
      int dfd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      int fd = dfd < 0 ? -1 : ::openat(dfd, made.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // Waits while another start holds it to remove it, then finds it gone.
      bool ours = fd >= 0 && ::flock(fd, LOCK_EX) == 0 && still_named(fd, dfd, made.filename().c_str());
      if (dfd >= 0) ::close(dfd);
      if (ours) {
        lock = fd;
        return made;
      }
      if (fd >= 0) ::close(fd);
    }
  }
  return {};
}

}  // namespace

WebsiteDataFolder::WebsiteDataFolder(const std::filesystem::path& persistent, std::uint64_t min_room) {
  const auto bases = copy_bases();
  for (const auto& base : bases) remove_stale_copies(base);
  if (persistent.empty()) return;
  auto room = room_at(persistent);
  if (!room || *room >= min_room) {
    path_ = persistent.string();
    return;
  }
  copy_ = private_scratch(bases, copy_lock_);
  if (copy_.empty()) return;  // nothing on disk this run rather than a store WebKit would wipe
  std::filesystem::path data = copy_ / "webview";
  std::error_code ec;
  if (std::filesystem::exists(persistent, ec)) {
    if (auto st = sv::fsutil::copy_dir_recursive(persistent, data); !st) {
      SV_WARN("cannot copy the web view's data out of a full disk: {}", st.error());
      std::filesystem::remove_all(data, ec);
    }
  }
  path_ = data.string();
  SV_WARN("the disk of {} has {} bytes free: this run keeps the web view's data in {}, and leaves {} as it is",
          persistent.string(), *room, path_, persistent.string());
}

WebsiteDataFolder::~WebsiteDataFolder() {
  if (copy_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(copy_, ec);
  ::close(copy_lock_);  // only once it is gone: until then no other start takes it for its own
}

}  // namespace fw::detail

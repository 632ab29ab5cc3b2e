#include "gui/website_data.h"

#include <sys/statvfs.h>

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

// A new private folder for the copy: in $XDG_RUNTIME_DIR (memory on a desktop), else in the
// temporary folder. Empty when neither can take one.
std::filesystem::path private_scratch() {
  std::vector<std::filesystem::path> bases;
  if (const char* d = std::getenv("XDG_RUNTIME_DIR"); d && *d == '/') bases.emplace_back(d);
  std::error_code ec;
  if (auto tmp = std::filesystem::temp_directory_path(ec); !ec) bases.push_back(tmp);
  for (const auto& base : bases) {
    std::string name = (base / "sorvanti-webview-XXXXXX").string();
    if (::mkdtemp(name.data()) != nullptr) return name;
    SV_WARN("cannot make a folder for the web view's data in {}: {}", base.string(), std::strerror(errno));
  }
  return {};
}

}  // namespace

WebsiteDataFolder::WebsiteDataFolder(const std::filesystem::path& persistent, std::uint64_t min_room) {
  if (persistent.empty()) return;
  auto room = room_at(persistent);
  if (!room || *room >= min_room) {
    path_ = persistent.string();
    return;
  }
  copy_ = private_scratch();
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
}

}  // namespace fw::detail

#include "workspace/fsops.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "sorvanti/fsutil.h"

namespace sorvanti::workspace {

namespace fs = std::filesystem;

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

bool exists_here(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

sv::Status make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // An existing folder is fine; create_directories reports a file in the way as an error.
  if (ec) return sv::err(os_error_text(ec));
  return {};
}

sv::Status make_private_dirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) SV_TRY(make_private_dirs(parent));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return sv::err(os_error_text(std::error_code(errno, std::generic_category())));
  }
  if (!fs::is_directory(dir, ec)) return sv::err(os_error_text(std::make_error_code(std::errc::not_a_directory)));
  return {};
}

sv::Status replace_file(const fs::path& file, std::string_view text, bool private_file) {
  auto mode = fs::perms::owner_read | fs::perms::owner_write;
  if (!private_file) mode |= fs::perms::group_read | fs::perms::others_read;
  return sv::fsutil::atomic_write(file, text, mode);
}

sv::Status write_text_file(const fs::path& file, std::string_view text, bool private_file) {
  auto written = replace_file(file, text, private_file);
  if (!written) return sv::err(fmt::format("Failed to write {}: {}", file.string(), written.error()));
  return {};
}

sv::Result<std::string> read_text_file(const fs::path& file) {
  auto text = sv::fsutil::read_file(file);
  if (!text) return sv::err(fmt::format("Failed to read {}: {}", file.string(), text.error()));
  return std::move(*text);
}

}  // namespace sorvanti::workspace

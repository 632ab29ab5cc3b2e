/*
 * Turns the outcome of file calls into sv::Status or sv::Result with ready-made error texts, so
 * callers pass messages on instead of handling system codes. The calls are layered:
 * write_text_file puts the path in front of the cause replace_file gives, and make_dirs words its
 * cause through os_error_text.
 */
#include "workspace/fsops.h"

#include <fmt/format.h>

#include "sorvanti/fsutil.h"

namespace sorvanti::workspace {

namespace fs = std::filesystem;

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

bool exists_here(const fs::path& p) {
  std::error_code ec;
  // symlink_status looks at the link itself and not at its target, so a link to a deleted file
  // still counts.
  return fs::exists(fs::symlink_status(p, ec));
}

sv::Status make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // An existing folder is fine; create_directories reports a file in the way as an error.
  if (ec) return sv::err(os_error_text(ec));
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

/*
 * Serves an agent's reads and writes of text files, confined to a set of allowed folders. A
 * request's path is first joined to the base folder, then normalised and compared with each
 * allowed folder, and the file work goes on with the normalised path that passed, not with the one
 * requested. Reads then check file type, size and UTF-8 before cutting out a line range; writes
 * create missing parent folders and replace the whole file. Refusals and system failures come back
 * as error values.
 */
#include "sorvanti/utf8.h"
#include "sorvanti/sys_error.h"
#include "internals/file_handler.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "sorvanti/log.h"

namespace acp::internals {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLogTarget = "velka::file_handler";

VelkaError io_error(const std::error_code& ec) { return VelkaError::io(ec.message()); }

// Absolute, "." and ".." removed, links resolved as far as the path exists.
std::optional<fs::path> normalise(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return std::nullopt;
  // Unlike `canonical`, this accepts a path whose last parts do not exist yet, which a write of a
  // new file needs.
  fs::path canon = fs::weakly_canonical(abs, ec);
  if (ec) return std::nullopt;
  return canon.lexically_normal();
}

// Strips a trailing empty component ("dir/" iterates as "dir", "").
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p) {
    if (!c.empty()) out.push_back(c);
  }
  return out;
}

// Compares whole components, not characters: "/work/ab" is not inside "/work/a", because "ab"
// differs from "a". A path equal to `dir` counts as inside.
bool starts_with(const fs::path& path, const fs::path& dir) {
  auto pc = components(path);
  auto dc = components(dir);
  if (dc.size() > pc.size()) return false;
  for (std::size_t i = 0; i < dc.size(); ++i) {
    if (pc[i] != dc[i]) return false;
  }
  return true;
}

// A link left in a normalised path points nowhere (existing links are resolved); following it
// on a write could create a file anywhere.
bool has_dangling_link(const fs::path& canon) {
  fs::path prefix;
  for (const auto& c : canon) {
    prefix /= c;
    std::error_code ec;
    auto st = fs::symlink_status(prefix, ec);
    if (ec) return false;  // nothing further exists
    if (fs::is_symlink(st)) return true;
  }
  return false;
}

// The normalised path when it lies in an allowed folder.
std::optional<fs::path> allowed_target(const FileHandler& h, const fs::path& resolved) {
  // The folders go through the same `normalise` as the path, so an allowed folder that is itself
  // reached through a link still matches. A null `allowed_dirs` or an empty list refuses every
  // path.
  auto canon = normalise(resolved);
  if (canon && !has_dangling_link(*canon) && h.allowed_dirs) {
    for (const auto& dir : *h.allowed_dirs) {
      auto d = normalise(dir);
      if (d && starts_with(*canon, *d)) return canon;
    }
  }
  SV_LIB_WARN("Path not allowed: {}", resolved.string());
  return std::nullopt;
}

using sv::utf8::valid_utf8;

}  // namespace

FileHandler FileHandler::make(fs::path base_dir, const std::optional<std::vector<fs::path>>& allowed,
                              std::optional<std::uint64_t> max_size,
                              std::optional<bool> read_only) {
  FileHandler h;
  h.base_dir = std::move(base_dir);
  std::vector<fs::path> dirs;
  // An absent list allows the base folder, while a list that is present but empty allows nothing.
  if (allowed) {
    for (const auto& d : *allowed) dirs.push_back(d.is_absolute() ? d : h.base_dir / d);
  } else {
    dirs.push_back(h.base_dir);
  }
  h.allowed_dirs = std::make_shared<const std::vector<fs::path>>(std::move(dirs));
  h.max_size = max_size.value_or(kFileAccessDefaultMaxSize);
  h.read_only = read_only.value_or(false);
  return h;
}

fs::path resolve_agent_path(const fs::path& base, const std::string& path) {
  fs::path p(path);
  if (p.is_absolute()) return p;
  return base / p;
}

bool check_file_path(const FileHandler& handler, const fs::path& resolved) {
  return allowed_target(handler, resolved).has_value();
}

std::string select_lines(const std::string& text, std::optional<std::uint64_t> line,
                         std::optional<std::uint64_t> limit, std::uint64_t* selected) {
  std::vector<std::string_view> pieces;
  std::string_view rest = text;
  while (true) {
    auto pos = rest.find('\n');
    pieces.push_back(rest.substr(0, pos));
    if (pos == std::string_view::npos) break;
    rest.remove_prefix(pos + 1);
  }
  const std::uint64_t count = pieces.size();
  std::uint64_t start = (line && *line >= 1) ? *line - 1 : 0;
  // Also keeps `count - start` below from wrapping around, as both are unsigned.
  start = std::min(start, count);  // a line past the end selects nothing
  std::uint64_t end = count;
  // Comparing with the lines left, rather than computing `start + *limit` first, keeps a huge
  // limit from overflowing.
  if (limit) end = (*limit > count - start) ? count : start + *limit;
  std::string out;
  for (std::uint64_t i = start; i < end; ++i) {
    if (i > start) out += '\n';
    out.append(pieces[i]);
  }
  if (selected) *selected = end - start;
  return out;
}

VResult<std::string> read_text_file(const FileHandler& handler, const std::string& path,
                                    std::optional<std::uint64_t> line,
                                    std::optional<std::uint64_t> limit) {
  fs::path resolved = resolve_agent_path(handler.base_dir, path);
  auto target = allowed_target(handler, resolved);
  if (!target) return sv::err(VelkaError::validation(fmt::format("Access denied: {}", path)));
  std::error_code ec;
  auto st = fs::status(*target, ec);
  if (ec) return sv::err(io_error(ec));
  if (!fs::is_regular_file(st)) {
    return sv::err(VelkaError::validation(fmt::format("Not a file: {}", path)));
  }
  std::uint64_t size = fs::file_size(*target, ec);
  if (ec) return sv::err(io_error(ec));
  // The limit applies to the whole file, even when only a few lines are asked for.
  if (size > handler.max_size) {
    return sv::err(VelkaError::validation(
        fmt::format("File too large: {} bytes (max: {})", size, handler.max_size)));
  }
  std::ifstream in(*target, std::ios::binary);
  if (!in) return sv::err(VelkaError::io(sv::sys_error(errno)));
  std::string text;
  text.resize(size);
  in.read(text.data(), static_cast<std::streamsize>(size));
  // Drops the unread tail if the file shrank after its size was taken. Such a short read sets eof
  // and fail but not bad, so it is not an error below.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return sv::err(VelkaError::io("read failed"));
  // A file that grew since the size check is read only up to the checked size.
  if (!valid_utf8(text)) return sv::err(VelkaError::io("stream did not contain valid UTF-8"));
  // Without a range the text is returned unsplit, byte for byte.
  if (!line && !limit) {
    SV_LIB_DEBUG("Read {} bytes from {}", text.size(), resolved.string());
    return text;
  }
  std::uint64_t n = 0;
  std::string out = select_lines(text, line, limit, &n);
  SV_LIB_DEBUG("Read {} lines from {}", n, resolved.string());
  return out;
}

VResult<void> write_text_file(const FileHandler& handler, const std::string& path,
                              const std::string& content) {
  // Checked before the path, so a read-only handler neither logs a path refusal nor creates
  // folders.
  if (handler.read_only) return sv::err(VelkaError::validation("File system is read-only"));
  fs::path resolved = resolve_agent_path(handler.base_dir, path);
  auto target = allowed_target(handler, resolved);
  if (!target) return sv::err(VelkaError::validation(fmt::format("Access denied: {}", path)));
  std::error_code ec;
  if (target->has_parent_path()) {
    // Runs only after the path check, so a refused path leaves no new folders behind. Parents that
    // already exist are not an error.
    fs::create_directories(target->parent_path(), ec);
    if (ec) return sv::err(io_error(ec));
  }
  if (fs::is_directory(*target, ec)) {
    return sv::err(io_error(std::make_error_code(std::errc::is_a_directory)));
  }
  std::ofstream out(*target, std::ios::binary | std::ios::trunc);
  if (!out) return sv::err(VelkaError::io(sv::sys_error(errno)));
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Pushes buffered bytes out so that a late failure, such as a full disk, shows in the check
  // below; the stream's destructor would drop it silently.
  out.flush();
  if (!out) return sv::err(VelkaError::io(sv::sys_error(errno)));
  SV_LIB_DEBUG("Wrote {} bytes to {}", content.size(), resolved.string());
  return {};
}

}  // namespace acp::internals

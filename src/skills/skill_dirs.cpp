/*
 * Checks skill names, locates and prepares a project's skills folder, and picks a one-line
 * description out of a skill's text. The functions share no state. skills_dir takes its location
 * from skills_dir_path, so the two agree on the folder, but only skills_dir changes the disk.
 */
#include "skills/skill_dirs.h"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "sorvanti/text.h"
#include "sorvanti/utf8.h"

namespace sorvanti::skills {
namespace fs = std::filesystem;

namespace {

// The "..." comes on top of this limit, so a cut description can be 183 bytes long.
constexpr std::size_t kDescriptionMaxBytes = 180;

}  // namespace

sv::Result<std::string> validate_skill_name(std::string_view name) {
  std::string trimmed = trim_text(name);
  if (trimmed.empty()) return sv::err("skill name is required");
  for (char c : trimmed) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return sv::err("skill name must be kebab-case");
  }
  // The loop above lets hyphens through anywhere, so this refuses them at the ends and doubled:
  // "a-b" passes, while "-a", "a-" and "a--b" do not.
  if (trimmed.front() == '-' || trimmed.back() == '-' ||
      trimmed.find("--") != std::string::npos) {
    return sv::err("skill name must be kebab-case");
  }
  return trimmed;
}

fs::path skills_dir_path(const fs::path& project_dir) {
  return project_dir / ".velka" / "skills";
}

sv::Result<fs::path> skills_dir(const fs::path& project_dir) {
  const fs::path dir = skills_dir_path(project_dir);
  const fs::path old_dir = project_dir / ".velka" / "skill";
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as existing, and the move
  // happens only when nothing at all stands at the new place.
  bool old_exists = fs::exists(fs::symlink_status(old_dir, ec));
  bool new_exists = fs::exists(fs::symlink_status(dir, ec));
  if (old_exists && !new_exists) {
    fs::rename(old_dir, dir, ec);
    if (ec) return sv::err(fmt::format("Failed to migrate .velka/skill to .velka/skills: {}", ec.message()));
  }
  fs::create_directories(dir, ec);
  if (ec) return sv::err(fmt::format("Failed to create {}: {}", dir.string(), ec.message()));
  return dir;
}

std::optional<std::string> extract_skill_description(std::string_view content) {
  bool in_front_matter = false;
  std::size_t start = 0;
  while (start <= content.size()) {
    std::size_t nl = content.find('\n', start);
    std::string_view line = content.substr(start, nl == std::string_view::npos ? content.size() - start : nl - start);
    // After the last line start goes one past the end, which is what stops the loop.
    start = nl == std::string_view::npos ? content.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::string trimmed = trim_text(line);
    if (trimmed.empty()) continue;
    if (trimmed == "---") {
      in_front_matter = !in_front_matter;
      continue;
    }
    if (in_front_matter) continue;
    if (trimmed.front() == '#') continue;
    std::string text;
    for (char c : trimmed) {
      if (c != '`') text += c;
    }
    if (text.empty()) continue;
    if (text.size() <= kDescriptionMaxBytes) return text;
    // The longest prefix of whole characters within the limit.
    std::size_t cut = 0;
    // With 179 ASCII bytes followed by a three-byte character, 179 + 3 exceeds 180 and the cut
    // stays at 179. A length of 0 is stepped over as one byte, so the loop moves on.
    while (cut < text.size()) {
      std::size_t len = sv::utf8::sequence_length(std::string_view(text).substr(cut));
      if (len == 0) len = 1;
      if (cut + len > kDescriptionMaxBytes) break;
      cut += len;
    }
    return text.substr(0, cut) + "...";
  }
  return std::nullopt;
}

}  // namespace sorvanti::skills

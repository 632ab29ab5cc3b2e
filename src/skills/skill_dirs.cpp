#include "skills/skill_dirs.h"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "sorvanti/utf8.h"

namespace sorvanti::skills {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDescriptionMaxBytes = 180;

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// The code point starting at `at` of well-formed UTF-8, and its length.
char32_t decode_at(std::string_view s, std::size_t at, std::size_t& len) {
  len = sv::utf8::sequence_length(s.substr(at));
  auto b = static_cast<unsigned char>(s[at]);
  if (len <= 1) {
    len = 1;
    return b;
  }
  char32_t c = len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3f);
  return c;
}

// Length of the code point that ends at `end` (exclusive).
std::size_t last_char_len(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
  return end - start;
}

}  // namespace

std::string trim_text(std::string_view text) {
  if (!sv::utf8::valid_utf8(text)) {
    const char* ws = " \t\r\n\f\v";
    auto b = text.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = text.find_last_not_of(ws);
    return std::string(text.substr(b, e - b + 1));
  }
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    if (!is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t len = last_char_len(text, end);
    std::size_t l2 = 0;
    if (!is_white_space(decode_at(text, end - len, l2))) break;
    end -= len;
  }
  return std::string(text.substr(begin, end - begin));
}

sv::Result<std::string> validate_skill_name(std::string_view name) {
  std::string trimmed = trim_text(name);
  if (trimmed.empty()) return sv::err("skill name is required");
  for (char c : trimmed) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return sv::err("skill name must be kebab-case");
  }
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

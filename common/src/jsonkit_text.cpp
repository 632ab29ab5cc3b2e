#include "jsonkit_text.h"

namespace sv::jsonkit {

std::optional<std::pair<std::size_t, std::size_t>> TextIndex::end_position(
    const std::string& path) const {
  auto it = ends.find(path);
  if (it == ends.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> TextIndex::duplicates(const std::string& path) const {
  auto it = dups.find(path);
  if (it == dups.end()) return {};
  return it->second;
}

// Placeholder reader: parses without recording duplicates or positions.
Result<ParsedText, ErrorInfo> parse_text(std::string_view text) {
  ParsedText out;
  try {
    out.value = json::parse(text);
  } catch (const json::parse_error& e) {
    return sv::err(ErrorInfo{e.what(), std::nullopt});
  }
  out.index = std::make_shared<TextIndex>();
  return out;
}

}  // namespace sv::jsonkit

/*
 * Turns paths into text and finds a path text's last named component by splitting on '/', without
 * asking the disk.
 */
#include "workspace/text.h"

#include <vector>

#include "sorvanti/utf8.h"

namespace sorvanti::workspace {

std::string path_text(const std::filesystem::path& path) { return sv::utf8::lossy(path.native()); }

std::optional<std::string> last_component(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(i, next - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = next + 1;
  }
  // "/a/b/./" leaves a and b and answers "b"; "a/.." ends in ".." and answers none.
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  return std::string(parts.back());
}

}  // namespace sorvanti::workspace

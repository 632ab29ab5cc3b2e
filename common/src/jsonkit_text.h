// What a parse of JSON text knows beyond the parsed value.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sorvanti/jsonkit.h"

namespace sv::jsonkit {

class TextIndex {
 public:
  // Where the value at this JSON pointer ends (1-based line and column).
  std::optional<std::pair<std::size_t, std::size_t>> end_position(const std::string& path) const;
  // Keys that occur more than once in the object at this JSON pointer, in document order.
  std::vector<std::string> duplicates(const std::string& path) const;

  std::map<std::string, std::pair<std::size_t, std::size_t>> ends;
  std::map<std::string, std::vector<std::string>> dups;
};

}  // namespace sv::jsonkit

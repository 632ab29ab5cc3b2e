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
  using Position = std::pair<std::size_t, std::size_t>;  // 1-based line, column

  struct Occurrence {
    std::string key;
    std::string token;  // pointer token; "<escaped key>~2<n>" for an overwritten repeat
  };
  struct Node {
    std::optional<Position> end;
    bool is_object = false;
    std::vector<Occurrence> members;  // document order, repeats included (objects only)
  };

  // Where the value at this JSON pointer ends (its last character).
  std::optional<Position> end_position(const std::string& path) const;
  // Keys that occur more than once in the object at this JSON pointer, in document order.
  std::vector<std::string> duplicates(const std::string& path) const;
  // The object node at this pointer, or null.
  const Node* object_at(const std::string& path) const;
  // A value that a later repeat of its key replaced in the tree, by its pseudo pointer.
  const json* discarded_at(const std::string& path) const;

  std::map<std::string, Node> nodes;
  std::map<std::string, json> discarded;
};

}  // namespace sv::jsonkit

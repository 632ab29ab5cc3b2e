// What a parse of JSON text knows beyond the parsed value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sorvanti/jsonkit.h"

namespace sv::jsonkit {

// A tree parallel to the parsed value, one node per value of the text (repeats of a key
// included), kept in flat arrays so reading costs time and memory linear in the text: a node
// knows where its value ends and, for a container, its children in document order. Nothing is
// keyed by path.
class TextIndex {
 public:
  using Position = std::pair<std::size_t, std::size_t>;  // 1-based line, column
  static constexpr std::uint32_t kNone = UINT32_MAX;

  struct Node {
    std::size_t end = 0;      // offset just past the value's last character
    std::uint32_t first = 0;  // first child slot (containers)
    std::uint32_t count : 31 = 0;  // number of child slots (containers)
    std::uint32_t is_object : 1 = 0;
  };
  // A child of a container: an array element, or an object member in document order.
  struct Slot {
    std::size_t key_at = 0;  // the member's key: key_text.substr(key_at, key_size)
    std::uint32_t key_size = 0;
    std::uint32_t node = kNone;
    std::uint32_t discarded = kNone;  // into `discarded`: a value a later repeat replaced
  };
  std::string_view key(const Slot& slot) const {
    return std::string_view(key_text).substr(slot.key_at, slot.key_size);
  }

  Position position_of(std::uint32_t node) const;
  // The object node `node`, or null when it is none.
  const Node* object_at(std::uint32_t node) const;
  // The node of array element `i` of `node`, or kNone.
  std::uint32_t element(std::uint32_t node, std::size_t i) const;
  // The node of the member of `node` named `key` that the tree holds (the last occurrence).
  std::uint32_t member(std::uint32_t node, std::string_view key) const;
  // Keys that occur more than once in the object `node`, in document order.
  std::vector<std::string> duplicates(std::uint32_t node) const;

  std::uint32_t root = kNone;
  std::vector<Node> nodes;
  std::vector<Slot> slots;
  std::string key_text;  // the keys of all members, one after the other
  std::vector<json> discarded;
  std::vector<std::size_t> line_starts{0};  // offset of each line's first character
};

}  // namespace sv::jsonkit

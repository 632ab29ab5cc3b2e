// Strict reading of JSON records.
//
// Every record the program reads (IPC arguments, protocol frames, configuration and store files)
// goes through this kit, so the refusal texts are the same everywhere:
//   missing field `name`
//   duplicate field `name`                       (JSON text only)
//   invalid type: string "x", expected u32
//   invalid value: integer `-1`, expected u32
//   invalid length 2, expected struct Foo with 4 elements
//   unknown variant `x`, expected one of `a`, `b`, `c`
// Errors found while reading JSON text end with " at line L column C".
//
// A record reader is a free function found by argument-dependent lookup:
//   sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const nlohmann::json& v, MyRecord& out) {
//     sv::jsonkit::RecordReader r("MyRecord");
//     r.required("id", out.id).optional("title", out.title).defaulted("tags", out.tags);
//     return r.read(ctx, v);
//   }
// and then used as sv::jsonkit::from_value<MyRecord>(value) or from_text<MyRecord>(text).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvanti/result.h"

namespace sv::jsonkit {

using json = nlohmann::json;

// How deep arrays and objects may nest in JSON text; deeper text is refused ("recursion limit
// exceeded"). Every reader of outside JSON holds to it, so no text can exhaust a thread's stack.
inline constexpr int kMaxDepth = 128;

struct ErrorInfo {
  std::string message;
  // Set for errors found while reading JSON text: where reading stopped (1-based).
  std::optional<std::pair<std::size_t, std::size_t>> position;
  // The message, with " at line L column C" appended when a position is known.
  std::string text() const;
};
// No value means success.
using Error = std::optional<ErrorInfo>;

// Describes a found value the way refusal texts do: "null", "integer `5`",
// "floating point `1.5`", "boolean `true`", "string \"abc\"", "sequence", "map".
std::string describe(const json& v);
ErrorInfo invalid_type(const json& found, std::string_view expected);
ErrorInfo invalid_value(const json& found, std::string_view expected);
ErrorInfo missing_field(std::string_view key);
ErrorInfo unknown_variant(std::string_view found, const std::vector<std::string_view>& allowed);

class TextIndex;  // what a parse of JSON text knows beyond the value (duplicates, positions)

// Where a value sits in the text index (none when reading a value, not text).
using NodeId = std::uint32_t;
inline constexpr NodeId kNoNode = UINT32_MAX;

// One member of an object as a reader visits it.
struct Member {
  std::string key;
  const json* value;
  // The member's own place in the text index: a member overwritten by a later repeat of its
  // key has one of its own, so that its positions stay apart from the later one's.
  NodeId node = kNoNode;
};

// Reading context: where in the document the reader is. Value reading needs nothing else;
// text reading consults the text index for duplicate keys and positions.
class Ctx {
 public:
  Ctx() = default;
  explicit Ctx(std::shared_ptr<const TextIndex> index);
  const TextIndex* index() const { return index_.get(); }
  // The value being read, in the text index.
  NodeId node() const { return node_; }
  void set_node(NodeId node) { node_ = node; }
  // Adds the position of the value being read (text reading only).
  ErrorInfo at_here(ErrorInfo e) const;
  // Duplicate keys of the object being read, in document order (text reading only).
  std::vector<std::string> duplicates_here() const;
  // The members of `obj` (the object being read): in document order with repeated keys
  // included when reading text, otherwise in the value's own (byte) order.
  std::vector<Member> members(const json& obj) const;

 private:
  std::shared_ptr<const TextIndex> index_;
  NodeId node_ = kNoNode;
};

// Scoped descent into a member or element, for readers of containers. Descending by key looks
// through the object's members; readers of whole objects go by the Member they visit.
class PathGuard {
 public:
  PathGuard(Ctx& ctx, std::string_view key);
  PathGuard(Ctx& ctx, std::size_t index);
  PathGuard(Ctx& ctx, const Member& member);
  ~PathGuard();
  PathGuard(const PathGuard&) = delete;
  PathGuard& operator=(const PathGuard&) = delete;

 private:
  Ctx& ctx_;
  NodeId old_node_;
};

// Parses JSON text (exactly one value, white space around it allowed). Duplicate keys keep the
// later value in the parsed tree and are remembered in the index. Syntax errors carry the
// reader's message and position.
struct ParsedText {
  json value;
  std::shared_ptr<const TextIndex> index;
};
Result<ParsedText, ErrorInfo> parse_text(std::string_view text);

// ---- readers of plain kinds --------------------------------------------------------------

Error read_value(Ctx& ctx, const json& v, std::string& out);    // "a string"
Error read_value(Ctx& ctx, const json& v, bool& out);           // "a boolean"
Error read_value(Ctx& ctx, const json& v, std::int32_t& out);   // "i32"
Error read_value(Ctx& ctx, const json& v, std::int64_t& out);   // "i64"
Error read_value(Ctx& ctx, const json& v, std::uint8_t& out);   // "u8"
Error read_value(Ctx& ctx, const json& v, std::uint16_t& out);  // "u16"
Error read_value(Ctx& ctx, const json& v, std::uint32_t& out);  // "u32"
Error read_value(Ctx& ctx, const json& v, std::uint64_t& out);  // "u64"
Error read_value(Ctx& ctx, const json& v, double& out);         // "f64"
Error read_value(Ctx& ctx, const json& v, json& out);           // any value, null included

template <class T>
Error read_value(Ctx& ctx, const json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  T inner{};
  if (auto e = read_value(ctx, v, inner)) return e;
  out = std::move(inner);
  return std::nullopt;
}

template <class T>
Error read_value(Ctx& ctx, const json& v, std::vector<T>& out) {
  if (!v.is_array()) return ctx.at_here(invalid_type(v, "a sequence"));
  std::vector<T> items;
  items.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    PathGuard g(ctx, i);
    T item{};
    if (auto e = read_value(ctx, v[i], item)) return e;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return std::nullopt;
}

// A repeated member name is no error in a map: the later value replaces the earlier one.
template <class T>
Error read_value(Ctx& ctx, const json& v, std::map<std::string, T>& out) {
  if (!v.is_object()) return ctx.at_here(invalid_type(v, "a map"));
  std::map<std::string, T> items;
  for (const Member& m : ctx.members(v)) {
    PathGuard g(ctx, m);
    T item{};
    if (auto e = read_value(ctx, *m.value, item)) return e;
    items[m.key] = std::move(item);
  }
  out = std::move(items);
  return std::nullopt;
}

// A value that tells an absent key from a null one (partial updates).
template <class T>
struct Tristate {
  enum class State { Absent, Null, Value } state = State::Absent;
  T value{};
  bool absent() const { return state == State::Absent; }
  bool is_null() const { return state == State::Null; }
  bool has_value() const { return state == State::Value; }
  static Tristate null() { return Tristate{State::Null, T{}}; }
  static Tristate of(T v) { return Tristate{State::Value, std::move(v)}; }
};

template <class T>
Error read_value(Ctx& ctx, const json& v, Tristate<T>& out) {
  if (v.is_null()) {
    out = Tristate<T>::null();
    return std::nullopt;
  }
  T inner{};
  if (auto e = read_value(ctx, v, inner)) return e;
  out = Tristate<T>::of(std::move(inner));
  return std::nullopt;
}

// A string from a fixed set ("unknown variant" otherwise; a non-string is
// "invalid type: ..., expected string or map").
Error read_variant(Ctx& ctx, const json& v, const std::vector<std::string_view>& allowed,
                   std::string& out);

// An enumeration written as one of `texts`, the value at index i being the text at index i
// (refusals as read_variant's).
template <class Enum>
Error read_enum(Ctx& ctx, const json& v, const std::vector<std::string_view>& texts, Enum& out) {
  std::string text;
  if (auto e = read_variant(ctx, v, texts, text)) return e;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) out = static_cast<Enum>(i);
  }
  return std::nullopt;
}

// ---- records -----------------------------------------------------------------------------

class RecordReader {
 public:
  enum class Presence { Required, Optional, Defaulted };
  using FieldFn = std::function<Error(Ctx&, const json&)>;

  // name: the record's name; refusals expect "struct <name>".
  explicit RecordReader(std::string name);

  // Whether trailing optional fields may be left out of the array form (protocol records).
  RecordReader& optional_may_trail(bool yes = true) {
    optional_may_trail_ = yes;
    return *this;
  }

  template <class T>
  RecordReader& required(std::string_view key, T& out) {
    return field(key, Presence::Required,
                 [&out](Ctx& c, const json& v) { return read_value(c, v, out); });
  }
  // Absent or null: none.
  template <class T>
  RecordReader& optional(std::string_view key, std::optional<T>& out) {
    out.reset();
    return field(key, Presence::Optional,
                 [&out](Ctx& c, const json& v) { return read_value(c, v, out); });
  }
  // Absent, null and value are three different things.
  template <class T>
  RecordReader& tristate(std::string_view key, Tristate<T>& out) {
    out = Tristate<T>{};
    return field(key, Presence::Optional,
                 [&out](Ctx& c, const json& v) { return read_value(c, v, out); });
  }
  // Absent: `out` keeps the value it has (set the default before calling read).
  template <class T>
  RecordReader& defaulted(std::string_view key, T& out) {
    return field(key, Presence::Defaulted,
                 [&out](Ctx& c, const json& v) { return read_value(c, v, out); });
  }
  RecordReader& field(std::string_view key, Presence presence, FieldFn fn);

  // Reads an object (members in the order the value holds them; keys that are no field are
  // skipped) or an array of the field values in field order.
  Error read(Ctx& ctx, const json& v) const;

 private:
  struct Field {
    std::string key;
    Presence presence;
    FieldFn fn;
  };
  std::string name_;
  std::vector<Field> fields_;
  bool optional_may_trail_ = false;
};

// ---- entry points --------------------------------------------------------------------------

template <class T>
Result<T, std::string> from_value(const json& v) {
  Ctx ctx;
  T out{};
  if (auto e = read_value(ctx, v, out)) return sv::err(e->text());
  return out;
}

template <class T>
Result<T, std::string> from_text(std::string_view text) {
  auto parsed = parse_text(text);
  if (!parsed) return sv::err(parsed.error().text());
  Ctx ctx(parsed->index);
  T out{};
  if (auto e = read_value(ctx, parsed->value, out)) return sv::err(e->text());
  return out;
}

}  // namespace sv::jsonkit

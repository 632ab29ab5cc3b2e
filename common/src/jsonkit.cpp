/*
 * Reads JSON trees into typed C++ values and words the errors for those that do not fit. A record
 * reader matches members or array elements to its fields and calls each field's function, which
 * may use the plain readers here. The context carries an optional index of the source text and the
 * current node in it; a path guard moves that node for the length of one field and then puts it
 * back. Errors start without a position and receive one from the context where they arise. An
 * empty result means success, and the first error ends the read.
 */
#include "sorvanti/jsonkit.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "jsonkit_text.h"

namespace sv::jsonkit {

std::string ErrorInfo::text() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->first, position->second);
}

namespace {

// fmt prints 1.0 as `1`, which would look like an integer in a message, so `.0` is added. Infinity
// and NaN contain neither a point nor an exponent and are kept out by isfinite.
std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    // Dumping quotes and escapes the text. The replace handler matters because dump otherwise
    // throws on invalid UTF-8, and building an error message must not fail that way.
    case json::value_t::string: return "string " + json(v.get_ref<const std::string&>()).dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: return "discarded";
  }
  return "unknown";
}

// For a value of the wrong kind; invalid_value is for the right kind outside its range. Neither
// knows a position, which at_here fills in.
ErrorInfo invalid_type(const json& found, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe(found), expected), std::nullopt};
}

ErrorInfo invalid_value(const json& found, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", describe(found), expected), std::nullopt};
}

ErrorInfo missing_field(std::string_view key) {
  return {fmt::format("missing field `{}`", key), std::nullopt};
}

// The wording follows the number of choices: `a` alone, `a` or `b` for two, and from three on a
// list after "one of".
ErrorInfo unknown_variant(std::string_view found, const std::vector<std::string_view>& allowed) {
  std::string expected;
  if (allowed.empty()) {
    expected = "there are no variants";
  } else if (allowed.size() == 1) {
    expected = fmt::format("`{}`", allowed[0]);
  } else if (allowed.size() == 2) {
    expected = fmt::format("`{}` or `{}`", allowed[0], allowed[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < allowed.size(); ++i) {
      if (i) expected += ", ";
      expected += fmt::format("`{}`", allowed[i]);
    }
  }
  return {fmt::format("unknown variant `{}`, expected {}", found, expected), std::nullopt};
}

Ctx::Ctx(std::shared_ptr<const TextIndex> index) : index_(std::move(index)) {
  if (index_) node_ = index_->root;
}

// A position already present is kept, so an error passed up through several levels still points at
// the innermost place.
ErrorInfo Ctx::at_here(ErrorInfo e) const {
  if (index_ && node_ != kNoNode && !e.position) e.position = index_->position_of(node_);
  return e;
}

std::vector<std::string> Ctx::duplicates_here() const {
  if (!index_ || node_ == kNoNode) return {};
  return index_->duplicates(node_);
}

// With an index, members come in text order and include repeated keys; without one, they are the
// object's own entries and carry no node. The returned pointers lead into `obj` or the index's
// discarded values, so they are valid only while those live unchanged.
std::vector<Member> Ctx::members(const json& obj) const {
  std::vector<Member> out;
  if (!obj.is_object()) return out;
  const TextIndex::Node* node = index_ ? index_->object_at(node_) : nullptr;
  if (node) {
    out.reserve(node->count);
    for (std::uint32_t k = 0; k < node->count; ++k) {
      const TextIndex::Slot& slot = index_->slots[node->first + k];
      std::string_view key = index_->key(slot);
      // The last occurrence of a key is the one left in the tree; earlier ones were kept aside.
      const json* value = nullptr;
      if (slot.discarded != TextIndex::kNone) {
        value = &index_->discarded[slot.discarded];
      } else if (auto it = obj.find(key); it != obj.end()) {
        value = &it.value();
      }
      // A key found in the index but no longer in the object is left out.
      if (value) out.push_back(Member{std::string(key), value, slot.node});
    }
    return out;
  }
  out.reserve(obj.size());
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    out.push_back(Member{it.key(), &it.value(), kNoNode});
  }
  return out;
}

PathGuard::PathGuard(Ctx& ctx, std::string_view key) : ctx_(ctx), old_node_(ctx.node()) {
  const TextIndex* index = ctx_.index();
  // Once the parent's node is unknown, everything below it is unknown too, and errors there carry
  // no position.
  ctx_.set_node(index && old_node_ != kNoNode ? index->member(old_node_, key) : kNoNode);
}

PathGuard::PathGuard(Ctx& ctx, std::size_t index) : ctx_(ctx), old_node_(ctx.node()) {
  const TextIndex* text = ctx_.index();
  ctx_.set_node(text && old_node_ != kNoNode ? text->element(old_node_, index) : kNoNode);
}

PathGuard::PathGuard(Ctx& ctx, const Member& member) : ctx_(ctx), old_node_(ctx.node()) {
  // Uses the member's own node, since a lookup by name could not tell two members with the same
  // key apart.
  ctx_.set_node(member.node);
}

// Runs on early returns as well. An error's position must therefore be filled in while the guard
// is alive, as the readers do by calling at_here in their return statements.
PathGuard::~PathGuard() { ctx_.set_node(old_node_); }

// ---- plain kinds ---------------------------------------------------------------------------

namespace {

template <class Int>
Error read_integer(Ctx& ctx, const json& v, Int& out, std::string_view expected) {
  // Has to be tested first, because is_number_integer is also true for unsigned values and reading
  // a large one as int64 would change it.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // For a u16, 70000 exceeds 65535 and is refused as an invalid value; `out` is left as it was.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return ctx.at_here(invalid_value(v, expected));
    out = static_cast<Int>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    auto s = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<Int>) {
      // Must come before the cast below: -1 would turn into 2^64 - 1, which passes the range check
      // for u64.
      if (s < 0) return ctx.at_here(invalid_value(v, expected));
      if (static_cast<std::uint64_t>(s) > std::numeric_limits<Int>::max())
        return ctx.at_here(invalid_value(v, expected));
    } else {
      if (s < std::numeric_limits<Int>::min() || s > std::numeric_limits<Int>::max())
        return ctx.at_here(invalid_value(v, expected));
    }
    out = static_cast<Int>(s);
    return std::nullopt;
  }
  // Floating point numbers arrive here even when whole, so 1.0 is refused for an integer.
  return ctx.at_here(invalid_type(v, expected));
}

}  // namespace

Error read_value(Ctx& ctx, const json& v, std::string& out) {
  if (!v.is_string()) return ctx.at_here(invalid_type(v, "a string"));
  out = v.get_ref<const std::string&>();
  return std::nullopt;
}

Error read_value(Ctx& ctx, const json& v, bool& out) {
  if (!v.is_boolean()) return ctx.at_here(invalid_type(v, "a boolean"));
  out = v.get<bool>();
  return std::nullopt;
}

Error read_value(Ctx& ctx, const json& v, std::int32_t& out) { return read_integer(ctx, v, out, "i32"); }
Error read_value(Ctx& ctx, const json& v, std::int64_t& out) { return read_integer(ctx, v, out, "i64"); }
Error read_value(Ctx& ctx, const json& v, std::uint16_t& out) { return read_integer(ctx, v, out, "u16"); }
Error read_value(Ctx& ctx, const json& v, std::uint32_t& out) { return read_integer(ctx, v, out, "u32"); }
Error read_value(Ctx& ctx, const json& v, std::uint64_t& out) { return read_integer(ctx, v, out, "u64"); }

Error read_value(Ctx& ctx, const json& v, double& out) {
  // Integers are accepted too; those beyond 2^53 may be rounded.
  if (!v.is_number()) return ctx.at_here(invalid_type(v, "f64"));
  out = v.get<double>();
  return std::nullopt;
}

Error read_value(Ctx&, const json& v, json& out) {
  out = v;
  return std::nullopt;
}

Error read_variant(Ctx& ctx, const json& v, const std::vector<std::string_view>& allowed,
                   std::string& out) {
  if (!v.is_string()) return ctx.at_here(invalid_type(v, "string or map"));
  const auto& s = v.get_ref<const std::string&>();
  for (auto a : allowed) {
    if (a == s) {
      out = s;
      return std::nullopt;
    }
  }
  return ctx.at_here(unknown_variant(s, allowed));
}

// ---- records -------------------------------------------------------------------------------

RecordReader::RecordReader(std::string name) : name_(std::move(name)) {}

// The order of these calls matters: it is the order in which an array's elements are matched to
// fields. Returning the reader lets calls be chained.
RecordReader& RecordReader::field(std::string_view key, Presence presence, FieldFn fn) {
  fields_.push_back(Field{std::string(key), presence, std::move(fn)});
  return *this;
}

// Accepts a record as an object, matched by name, or as an array, matched by place. Fields read
// before a failure keep what their functions stored, so a caller should not rely on the target
// after an error.
Error RecordReader::read(Ctx& ctx, const json& v) const {
  const std::string expected = "struct " + name_;
  if (v.is_array()) {
    std::size_t n = v.size();
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const Field& f = fields_[i];
      if (i >= n) {
        // An array may stop early only where the remaining fields can be left out. With three
        // required fields and two elements, the third fails with "invalid length 2".
        bool may_omit = f.presence == Presence::Defaulted ||
                        (f.presence == Presence::Optional && optional_may_trail_);
        if (may_omit) continue;
        return ctx.at_here(ErrorInfo{
            fmt::format("invalid length {}, expected {} with {} elements", n, expected,
                        fields_.size()),
            std::nullopt});
      }
      PathGuard g(ctx, i);
      if (auto e = f.fn(ctx, v[i])) return e;
    }
    // Comes after the fields have been read, so a bad element is reported ahead of a surplus one.
    if (n > fields_.size()) {
      return ctx.at_here(ErrorInfo{
          fmt::format("invalid length {}, expected fewer elements in array", n), std::nullopt});
    }
    return std::nullopt;
  }
  if (!v.is_object()) return ctx.at_here(invalid_type(v, expected));

  // Members are visited in document order when reading text, where a field given twice is
  // refused; a parsed value holds each name once.
  std::vector<bool> seen(fields_.size(), false);
  for (const Member& m : ctx.members(v)) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      // A member that matches no field is skipped without an error.
      if (fields_[i].key != m.key) continue;
      PathGuard g(ctx, m);
      // Checked before the field's function runs, so a repeat cannot overwrite the first value.
      // The guard already stands on the repeated member, and the error points there.
      if (seen[i]) {
        return ctx.at_here(ErrorInfo{fmt::format("duplicate field `{}`", m.key), std::nullopt});
      }
      seen[i] = true;
      if (auto e = fields_[i].fn(ctx, *m.value)) return e;
      break;
    }
  }
  // Only required fields are reported, the first missing one in the order they were added. The
  // member guards are gone by now, so the position is that of the record itself.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (!seen[i] && fields_[i].presence == Presence::Required) {
      return ctx.at_here(missing_field(fields_[i].key));
    }
  }
  return std::nullopt;
}

}  // namespace sv::jsonkit

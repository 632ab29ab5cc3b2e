// One field list per record, serving both its reader and its writer. A record's keys are
// written once, in declared order:
//
//   const auto kCommandFields = std::tuple{required("name", &CommandConfig::name),
//                                          required("content", &CommandConfig::content)};
//   Error read_value(Ctx& ctx, const json& v, CommandConfig& out) {
//     return read_record("CommandConfig", kCommandFields, ctx, v, out);
//   }
//   ordered_json to_json(const CommandConfig& v) { return write_record(kCommandFields, v); }
//
// Reading goes through RecordReader (its refusal texts, object or array form); a field may name a
// reader of its own where its type's reader is not the one (a text from a fixed set, say).
// Writing gives every key in list order: none as null (or the key left out, for `omitted`),
// lists as arrays, maps as objects, records through their own to_json (member or free), free-form
// values in the byte order of their keys.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "sorvanti/jsonkit.h"

namespace sv::jsonkit {

enum class FieldKind { Required, Optional, Omitted, Defaulted, Tristate };

// A field's own reader, used in place of the reader of its type.
template <class T>
using FieldReader = Error (*)(Ctx&, const json&, T&);

template <class Record, class T>
struct RecordField {
  std::string_view key;
  T Record::*member;
  FieldKind kind;
  FieldReader<T> read = nullptr;
};

namespace fields {

// Must be present (null only where the type takes it).
template <class Record, class T>
constexpr RecordField<Record, T> required(std::string_view key, T Record::*member,
                                          FieldReader<T> read = nullptr) {
  return {key, member, FieldKind::Required, read};
}
// Absent or null: none.
template <class Record, class T>
constexpr RecordField<Record, std::optional<T>> optional(std::string_view key,
                                                         std::optional<T> Record::*member) {
  return {key, member, FieldKind::Optional};
}
// Read as optional; written only when there is a value (none leaves the key out).
template <class Record, class T>
constexpr RecordField<Record, std::optional<T>> omitted(std::string_view key,
                                                        std::optional<T> Record::*member) {
  return {key, member, FieldKind::Omitted};
}
// Absent: the member keeps its default (set it before reading where it is not the type's).
template <class Record, class T>
constexpr RecordField<Record, T> defaulted(std::string_view key, T Record::*member,
                                           FieldReader<T> read = nullptr) {
  return {key, member, FieldKind::Defaulted, read};
}
// Absent, null and a value are three different things (read only).
template <class Record, class T>
constexpr RecordField<Record, Tristate<T>> tristate(std::string_view key, Tristate<T> Record::*member) {
  return {key, member, FieldKind::Tristate};
}

}  // namespace fields

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_tristate : std::false_type {};
template <class T>
struct is_tristate<Tristate<T>> : std::true_type {};

template <class Record, class T>
void add_field(RecordReader& reader, const RecordField<Record, T>& f, Record& out) {
  T& target = out.*f.member;
  if (f.read) {
    auto presence = f.kind == FieldKind::Defaulted ? RecordReader::Presence::Defaulted
                                                   : RecordReader::Presence::Required;
    reader.field(f.key, presence,
                 [&target, read = f.read](Ctx& c, const json& v) { return read(c, v, target); });
    return;
  }
  if constexpr (is_tristate<T>::value) {
    reader.tristate(f.key, target);
    return;
  }
  if constexpr (is_optional<T>::value) {
    if (f.kind == FieldKind::Optional || f.kind == FieldKind::Omitted) {
      reader.optional(f.key, target);
      return;
    }
  }
  if (f.kind == FieldKind::Defaulted) {
    reader.defaulted(f.key, target);
  } else {
    reader.required(f.key, target);
  }
}

}  // namespace detail

// Reads the record through its field list; `name` is the record's name in refusals.
template <class Record, class... Fields>
Error read_record(std::string_view name, const std::tuple<Fields...>& list, Ctx& ctx,
                  const json& v, Record& out) {
  RecordReader reader{std::string(name)};
  std::apply([&](const auto&... f) { (detail::add_field(reader, f, out), ...); }, list);
  return reader.read(ctx, v);
}

// The keys of the list, in list order (those a writer leaves out when they have none included).
template <class... Fields>
std::vector<std::string> field_keys(const std::tuple<Fields...>& list) {
  return std::apply([](const auto&... f) { return std::vector<std::string>{std::string(f.key)...}; }, list);
}

// ---- writing ---------------------------------------------------------------------------------

inline nlohmann::ordered_json write_value(const std::string& v) { return v; }
inline nlohmann::ordered_json write_value(bool v) { return v; }
template <class T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, int> = 0>
nlohmann::ordered_json write_value(T v) {
  return v;
}
// A free-form value keeps the byte order of its members.
inline nlohmann::ordered_json write_value(const json& v) {
  return nlohmann::ordered_json::parse(v.dump());
}
template <class T>
nlohmann::ordered_json write_value(const std::optional<T>& v);
template <class T>
nlohmann::ordered_json write_value(const std::vector<T>& v);
template <class T>
nlohmann::ordered_json write_value(const std::map<std::string, T>& v);
// A record: its own to_json, a member or a free function found by argument-dependent lookup.
template <class T>
  requires requires(const T& v) { v.to_json(); } || requires(const T& v) { to_json(v); }
nlohmann::ordered_json write_value(const T& v) {
  if constexpr (requires { v.to_json(); }) {
    return v.to_json();
  } else {
    return to_json(v);
  }
}

template <class T>
nlohmann::ordered_json write_value(const std::optional<T>& v) {
  if (!v) return nullptr;
  return write_value(*v);
}
template <class T>
nlohmann::ordered_json write_value(const std::vector<T>& v) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& item : v) a.push_back(write_value(item));
  return a;
}
template <class T>
nlohmann::ordered_json write_value(const std::map<std::string, T>& v) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  for (const auto& [key, item] : v) o[key] = write_value(item);
  return o;
}

namespace detail {

template <class Record, class T>
void write_field(nlohmann::ordered_json& o, const RecordField<Record, T>& f, const Record& in) {
  const T& value = in.*f.member;
  if constexpr (is_optional<T>::value) {
    if (f.kind == FieldKind::Omitted && !value) return;
  }
  o[std::string(f.key)] = write_value(value);
}

}  // namespace detail

// Writes the fields of the list, in list order.
template <class Record, class... Fields>
nlohmann::ordered_json write_record(const std::tuple<Fields...>& list, const Record& in) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  std::apply([&](const auto&... f) { (detail::write_field(o, f, in), ...); }, list);
  return o;
}

}  // namespace sv::jsonkit

/*
 * Turns the session records to and from JSON using one set of field lists, so a key is spelled
 * once for reading, for the file's text and for the answers. Each list is a tuple of keys and
 * member pointers. Reading and the answers hand it to jsonkit; the file's text is made here, by
 * templates that start at write_pretty and call one another down through optionals, lists and
 * nested records to a leaf writer. The text is appended straight to the caller's string, and no
 * state is kept between calls.
 */
#include "velka/records.h"

#include <charconv>
#include <cmath>
#include <tuple>
#include <type_traits>

#include "sorvanti/record_fields.h"

namespace sorvanti::velka {

using sv::jsonkit::Ctx;
using sv::jsonkit::Error;
using sv::jsonkit::RecordReader;
using ordered_json = nlohmann::ordered_json;
using namespace sv::jsonkit::fields;

// ---- the field lists: every key of the file, once --------------------------------------------

namespace {

// The order of the entries is the order of the keys in the file, since write_fields walks the
// tuple from left to right. An empty title, modelId or modeId is still written, as null.
const auto kSessionFields = std::tuple{
    required("id", &SessionRecord::id),           optional("title", &SessionRecord::title),
    required("directory", &SessionRecord::directory), required("createdAt", &SessionRecord::created_at),
    required("updatedAt", &SessionRecord::updated_at), required("status", &SessionRecord::status),
    optional("modelId", &SessionRecord::model_id), optional("modeId", &SessionRecord::mode_id)};

const auto kPathFields = std::tuple{required("cwd", &MessagePath::cwd), required("root", &MessagePath::root)};

// Both counts are written even when zero; tokens without cache figures have null in place of the
// whole object.
const auto kTokenCacheFields =
    std::tuple{defaulted("read", &MessageTokenCache::read), defaulted("write", &MessageTokenCache::write)};

const auto kTokensFields = std::tuple{
    required("input", &MessageTokens::input), required("output", &MessageTokens::output),
    required("reasoning", &MessageTokens::reasoning), optional("cache", &MessageTokens::cache)};

const auto kMessageFields = std::tuple{
    required("id", &MessageRecord::id),
    required("sessionId", &MessageRecord::session_id),
    required("role", &MessageRecord::role),
    required("createdAt", &MessageRecord::created_at),
    optional("completedAt", &MessageRecord::completed_at),
    optional("parentId", &MessageRecord::parent_id),
    optional("modelId", &MessageRecord::model_id),
    optional("providerId", &MessageRecord::provider_id),
    optional("mode", &MessageRecord::mode),
    optional("agent", &MessageRecord::agent),
    optional("path", &MessageRecord::path),
    optional("cost", &MessageRecord::cost),
    optional("tokens", &MessageRecord::tokens),
    optional("metadata", &MessageRecord::metadata)};

// An empty text, state or payload is written as null, while the three omitted keys are left out: a
// part with no agentId, subAgentId or taskId ends at updatedAt.
const auto kPartFields = std::tuple{
    required("id", &PartRecord::id),
    required("messageId", &PartRecord::message_id),
    required("sessionId", &PartRecord::session_id),
    required("type", &PartRecord::type),
    optional("text", &PartRecord::text),
    optional("state", &PartRecord::state),
    optional("payload", &PartRecord::payload),
    required("updatedAt", &PartRecord::updated_at),
    omitted("agentId", &PartRecord::agent_id),
    omitted("subAgentId", &PartRecord::sub_agent_id),
    omitted("taskId", &PartRecord::task_id)};

const auto kTodoFields = std::tuple{required("sessionId", &TodoRecord::session_id),
                                    required("items", &TodoRecord::items),
                                    required("updatedAt", &TodoRecord::updated_at)};

const auto kOptionFields = std::tuple{
    required("optionId", &StoredPermissionOption::option_id), optional("label", &StoredPermissionOption::label),
    optional("description", &StoredPermissionOption::description),
    optional("metadata", &StoredPermissionOption::metadata)};

const auto kPermissionFields = std::tuple{
    required("id", &PermissionRecord::id),         required("sessionId", &PermissionRecord::session_id),
    optional("tool", &PermissionRecord::tool),     optional("title", &PermissionRecord::title),
    defaulted("options", &PermissionRecord::options), defaulted("status", &PermissionRecord::status),
    required("createdAt", &PermissionRecord::created_at), optional("metadata", &PermissionRecord::metadata)};

// These overloads pick a list by type alone; the pointer is a tag and is not read. A new record
// type needs an overload here, or the last branch of write_pretty_value does not compile for it.
const auto& fields_of(const SessionRecord*) { return kSessionFields; }
const auto& fields_of(const MessagePath*) { return kPathFields; }
const auto& fields_of(const MessageTokenCache*) { return kTokenCacheFields; }
const auto& fields_of(const MessageTokens*) { return kTokensFields; }
const auto& fields_of(const MessageRecord*) { return kMessageFields; }
const auto& fields_of(const PartRecord*) { return kPartFields; }
const auto& fields_of(const TodoRecord*) { return kTodoFields; }
const auto& fields_of(const StoredPermissionOption*) { return kOptionFields; }
const auto& fields_of(const PermissionRecord*) { return kPermissionFields; }

}  // namespace

// ---- writing ---------------------------------------------------------------------------------

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Bytes are copied in stretches, and an escape first flushes what lies before it. For a"b the a
  // goes out at i = 1, run becomes 2, and the b follows after the loop.
  std::size_t run = 0;  // start of the stretch that needs no escape
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, a byte of 0x80 or more would be negative and be taken for a control
    // character. With the cast, UTF-8 sequences pass through unchanged.
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

namespace {

void write_uint(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room. to_chars
  // adds no terminator; r.ptr marks the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_double(std::string& out, double v) {
  // JSON has no NaN or infinity, and to_chars would write them as words that a parser rejects.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  // Without a precision, to_chars gives the shortest text that reads back as the same double, at
  // most 24 characters: 0.1 stays 0.1, and 3.0 becomes 3.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// n must not be negative, as the cast would turn it into a huge length.
void spaces(std::string& out, int n) { out.append(static_cast<std::size_t>(n), ' '); }

// A JSON value in the file's layout; object keys come in byte order (the value's own order).
void write_value(std::string& out, const json& v, int indent) {
  // indent belongs to the line on which the value starts. The caller has already written those
  // spaces, so the opening bracket gets none; members go to indent + 2 and the closing bracket
  // back to indent.
  switch (v.type()) {
    case json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // The separator goes before a member, so no comma is left after the last one.
        out += first ? "\n" : ",\n";
        first = false;
        spaces(out, indent + 2);
        write_string(out, it.key());
        out += ": ";
        write_value(out, it.value(), indent + 2);
      }
      out += '\n';
      spaces(out, indent);
      out += '}';
      return;
    }
    case json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        out += first ? "\n" : ",\n";
        first = false;
        spaces(out, indent + 2);
        write_value(out, e, indent + 2);
      }
      out += '\n';
      spaces(out, indent);
      out += ']';
      return;
    }
    case json::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      return;
    case json::value_t::number_unsigned:
      write_uint(out, v.get<std::uint64_t>());
      return;
    default:
      // Null, booleans, signed integers and floating-point numbers take the library's compact
      // form. A whole double keeps its decimal point here: 3.0 stays 3.0, unlike in write_double.
      out += v.dump(-1, ' ', false, json::error_handler_t::replace);
      return;
  }
}

// ---- the file's layout, from the field lists ---------------------------------------------------

template <class T>
void write_pretty_value(std::string& out, const T& v, int indent);

// Forms one recursion with write_pretty_list and write_pretty_value, which is why the latter is
// declared ahead of both. At indent 4 the keys stand at column 6 and the closing brace at column
// 4.
template <class Record, class... Fields>
void write_fields(std::string& out, const std::tuple<Fields...>& list, const Record& r, int indent) {
  out += '{';
  bool first = true;
  auto one = [&](const auto& f) {
    const auto& value = r.*f.member;
    if constexpr (sv::jsonkit::detail::is_optional<std::decay_t<decltype(value)>>::value) {
      // The field is dropped before its separator is written, so it leaves no stray comma. The
      // compile-time test around this is needed because !value has no meaning for a plain string
      // or a nested record.
      if (f.kind == sv::jsonkit::FieldKind::Omitted && !value) return;
    }
    out += first ? "\n" : ",\n";
    first = false;
    spaces(out, indent + 2);
    write_string(out, f.key);
    out += ": ";
    write_pretty_value(out, value, indent + 2);
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, list);
  // If every field was left out, first is still true and the result is {} on one line.
  if (!first) {
    out += '\n';
    spaces(out, indent);
  }
  out += '}';
}

template <class T>
void write_pretty_list(std::string& out, const T& items, int indent) {
  if (items.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    out += first ? "\n" : ",\n";
    first = false;
    spaces(out, indent + 2);
    write_pretty_value(out, item, indent + 2);
  }
  out += '\n';
  spaces(out, indent);
  out += ']';
}

template <class T>
void write_pretty_value(std::string& out, const T& v, int indent) {
  // The order of the branches matters: strings, json values and maps also have begin() and
  // empty(), so they must be caught before the general list branch.
  if constexpr (std::is_same_v<T, std::string>) {
    write_string(out, v);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    // The match is exact: a member of another integer type falls through to the last branch and
    // fails to compile.
    write_uint(out, v);
  } else if constexpr (std::is_same_v<T, double>) {
    write_double(out, v);
  } else if constexpr (std::is_same_v<T, json>) {
    write_value(out, v, indent);
  } else if constexpr (sv::jsonkit::detail::is_optional<T>::value) {
    // The null is for empty optionals that write_fields did not leave out.
    if (v) write_pretty_value(out, *v, indent);
    else out += "null";
  } else if constexpr (std::is_same_v<T, std::map<std::string, json>>) {
    // Members in the byte order of their keys, as every free-form value.
    json object(json::value_t::object);
    // The values are copied into a json object so that write_value does the layout; an empty map
    // gives {}.
    for (const auto& [k, item] : v) object[k] = item;
    write_value(out, object, indent);
  } else if constexpr (requires { v.begin(); v.empty(); }) {
    write_pretty_list(out, v, indent);
  } else {
    write_fields(out, fields_of(&v), v, indent);
  }
}

}  // namespace

// The templates above have internal linkage, so these overloads are the way in for other code. The
// text has no leading spaces and no final newline, which lets the store set it into its own frame.
void write_pretty(std::string& out, const SessionRecord& r, int indent) { write_pretty_value(out, r, indent); }
void write_pretty(std::string& out, const MessageRecord& r, int indent) { write_pretty_value(out, r, indent); }
void write_pretty(std::string& out, const PartRecord& r, int indent) { write_pretty_value(out, r, indent); }
void write_pretty(std::string& out, const TodoRecord& r, int indent) { write_pretty_value(out, r, indent); }
void write_pretty(std::string& out, const PermissionRecord& r, int indent) { write_pretty_value(out, r, indent); }

// ---- the answers, from the same lists -----------------------------------------------------------

ordered_json to_json(const MessagePath& r) { return sv::jsonkit::write_record(kPathFields, r); }
ordered_json to_json(const MessageTokenCache& r) { return sv::jsonkit::write_record(kTokenCacheFields, r); }
ordered_json to_json(const MessageTokens& r) { return sv::jsonkit::write_record(kTokensFields, r); }
ordered_json to_json(const StoredPermissionOption& r) { return sv::jsonkit::write_record(kOptionFields, r); }

// The answers have the keys of the field list but are json values, not text; ordered_json keeps
// the keys in the order they were added.
ordered_json to_answer(const SessionRecord& r) { return sv::jsonkit::write_record(kSessionFields, r); }
ordered_json to_answer(const MessageRecord& r) {
  auto o = sv::jsonkit::write_record(kMessageFields, r);
  // Assigning to a key that is already there keeps its place in an ordered_json. The first test
  // must come before the dereference, as cost may be unset.
  if (r.cost && !std::isfinite(*r.cost)) o["cost"] = nullptr;  // as the file has it
  return o;
}
ordered_json to_answer(const PartRecord& r) { return sv::jsonkit::write_record(kPartFields, r); }
ordered_json to_answer(const PermissionRecord& r) { return sv::jsonkit::write_record(kPermissionFields, r); }

// ---- reading ---------------------------------------------------------------------------------

Error read_value(Ctx& ctx, const json& v, SessionRecord& out) { return sv::jsonkit::read_record("SessionRecord", kSessionFields, ctx, v, out); }
// A reader uses the same list as its writer, so a key renamed in the list changes in both
// directions, and files written earlier still have the old one.
Error read_value(Ctx& ctx, const json& v, MessagePath& out) { return sv::jsonkit::read_record("MessagePath", kPathFields, ctx, v, out); }
Error read_value(Ctx& ctx, const json& v, MessageTokenCache& out) { return sv::jsonkit::read_record("MessageTokenCache", kTokenCacheFields, ctx, v, out); }
Error read_value(Ctx& ctx, const json& v, MessageTokens& out) { return sv::jsonkit::read_record("MessageTokens", kTokensFields, ctx, v, out); }
Error read_value(Ctx& ctx, const json& v, MessageRecord& out) { return sv::jsonkit::read_record("MessageRecord", kMessageFields, ctx, v, out); }
Error read_value(Ctx& ctx, const json& v, PartRecord& out) { return sv::jsonkit::read_record("PartRecord", kPartFields, ctx, v, out); }
Error read_value(Ctx& ctx, const json& v, TodoRecord& out) { return sv::jsonkit::read_record("TodoRecord", kTodoFields, ctx, v, out); }
Error read_value(Ctx& ctx, const json& v, StoredPermissionOption& out) { return sv::jsonkit::read_record("PermissionOption", kOptionFields, ctx, v, out); }
Error read_value(Ctx& ctx, const json& v, PermissionRecord& out) { return sv::jsonkit::read_record("PermissionRecord", kPermissionFields, ctx, v, out); }

}  // namespace sorvanti::velka

#include "sessions/records.h"

#include <charconv>
#include <cmath>
#include <tuple>
#include <type_traits>

#include "sorvanti/json_escape.h"
#include "sorvanti/json_writer.h"
#include "sorvanti/record_fields.h"
#include "sorvanti/utf8.h"

namespace sorvanti::velka {

using sv::jsonkit::Ctx;
using sv::jsonkit::Error;
using sv::jsonkit::RecordReader;
using ordered_json = nlohmann::ordered_json;
using namespace sv::jsonkit::fields;

// ---- the field lists: every key of the file, once --------------------------------------------

namespace {

// The order here is the order in which keys are written. An empty `optional` field is still
// written, as null, while an empty `omitted` one leaves its key out: a session with neither title
// nor base_url gets "title": null and no "baseUrl".
const auto kSessionFields = std::tuple{
    required("id", &SessionRecord::id),           optional("title", &SessionRecord::title),
    required("directory", &SessionRecord::directory), required("createdAt", &SessionRecord::created_at),
    required("updatedAt", &SessionRecord::updated_at), required("status", &SessionRecord::status),
    optional("modelId", &SessionRecord::model_id), optional("modeId", &SessionRecord::mode_id),
    omitted("baseUrl", &SessionRecord::base_url), omitted("agentSessionId", &SessionRecord::agent_session_id)};

const auto kPathFields = std::tuple{required("cwd", &MessagePath::cwd), required("root", &MessagePath::root)};

// A `defaulted` key may be missing from the text: the direct reader fails only on a missing
// `required` key, so a cache of {} is taken and keeps its initial values. Both keys are written
// regardless.
const auto kTokenCacheFields =
    std::tuple{defaulted("read", &MessageTokenCache::read), defaulted("write", &MessageTokenCache::write)};

const auto kTokensFields = std::tuple{
    required("input", &MessageTokens::input), required("output", &MessageTokens::output),
    required("reasoning", &MessageTokens::reasoning), optional("cache", &MessageTokens::cache)};

// A key added here reaches the file, the answers, the key list and both readers at once. The
// direct reader tracks the keys it has met in 32 bits, so a list can hold no more than 32 fields.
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

// The pointer only selects the overload by record type and is not dereferenced. A record type
// needs its overload here to be written by write_pretty_value or read by the direct reader,
// including when it is nested in another record.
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

void write_string(std::string& out, std::string_view s) { sv::append_json_string(out, s); }

namespace {

// The largest 64-bit value has 20 digits, so the buffer suffices and the conversion result needs
// no error check.
void write_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// JSON has no text for NaN or infinity, so those become null.
void write_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  // Without a format argument, to_chars gives the shortest text that reads back to the same
  // double, so 0.1 stays 0.1 and 3.0 is written as 3. That text fits in 32 characters.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void spaces(std::string& out, int n) { out.append(static_cast<std::size_t>(n), ' '); }

// A JSON value in the file's layout; object keys come in byte order (the value's own order).
void write_value(std::string& out, const json& v, int indent) {
  // `indent` is the column of the line the value starts on. Members go two columns deeper and the
  // closing bracket returns to `indent`: at 4, members start at column 6 and the bracket at 4.
  switch (v.type()) {
    case json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // The separator goes before each member rather than after it, so no comma is left behind
        // the last one.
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
      // Booleans, null, negative integers and floating-point numbers end here. Unlike
      // write_double, dump keeps a whole floating-point number recognisable: 3.0 is written as
      // 3.0, so it reads back as a double and not as an integer.
      out += v.dump(-1, ' ', false, json::error_handler_t::replace);
      return;
  }
}

// ---- the file's layout, from the field lists ---------------------------------------------------

template <class T>
void write_pretty_value(std::string& out, const T& v, int indent);

// Writes one record as an object, naming each member from its list entry and handing the value
// back to write_pretty_value, which calls this again for nested records.
template <class Record, class... Fields>
void write_fields(std::string& out, const std::tuple<Fields...>& list, const Record& r, int indent) {
  out += '{';
  bool first = true;
  auto one = [&](const auto& f) {
    const auto& value = r.*f.member;
    // The test for a value must be compiled for optionals only, since `!value` has no meaning for
    // a string or a vector. A field that is not optional is therefore written whatever its kind.
    if constexpr (sv::jsonkit::detail::is_optional<std::decay_t<decltype(value)>>::value) {
      if (f.kind == sv::jsonkit::FieldKind::Omitted && !value) return;
    }
    out += first ? "\n" : ",\n";
    first = false;
    spaces(out, indent + 2);
    write_string(out, f.key);
    out += ": ";
    write_pretty_value(out, value, indent + 2);
  };
  // A fold over the comma operator runs from left to right, which guarantees the order of the
  // list.
  std::apply([&](const auto&... f) { (one(f), ...); }, list);
  // When each field was left out, the braces stay together as {} with no line break between them.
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

// The order of the branches matters: strings, JSON values and maps also have begin() and empty(),
// so they must be caught before the list branch. Types are matched exactly, and one that fits no
// branch ends at fields_of, where a missing overload stops the build.
template <class T>
void write_pretty_value(std::string& out, const T& v, int indent) {
  if constexpr (std::is_same_v<T, std::string>) {
    write_string(out, v);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    write_uint(out, v);
  } else if constexpr (std::is_same_v<T, double>) {
    write_double(out, v);
  } else if constexpr (std::is_same_v<T, json>) {
    write_value(out, v, indent);
  } else if constexpr (sv::jsonkit::detail::is_optional<T>::value) {
    // The optional itself adds no nesting, so its value keeps the same indent.
    if (v) write_pretty_value(out, *v, indent);
    else out += "null";
  } else if constexpr (std::is_same_v<T, std::map<std::string, json>>) {
    // Members in the byte order of their keys, as every free-form value.
    json object(json::value_t::object);
    for (const auto& [k, item] : v) object[k] = item;
    write_value(out, object, indent);
  } else if constexpr (requires { v.begin(); v.empty(); }) {
    write_pretty_list(out, v, indent);
  } else {
    write_fields(out, fields_of(&v), v, indent);
  }
}

}  // namespace

// The opening brace is written where `out` ends, without indentation before it or a newline after
// the record, so the caller places both. `indent` governs the inner lines and the closing brace.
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

ordered_json to_answer(const SessionRecord& r) { return sv::jsonkit::write_record(kSessionFields, r); }
ordered_json to_answer(const MessageRecord& r) {
  auto o = sv::jsonkit::write_record(kMessageFields, r);
  if (r.cost && !std::isfinite(*r.cost)) o["cost"] = nullptr;  // as the file has it
  return o;
}
ordered_json to_answer(const PartRecord& r) { return sv::jsonkit::write_record(kPartFields, r); }
ordered_json to_answer(const PermissionRecord& r) { return sv::jsonkit::write_record(kPermissionFields, r); }

// The pointer is only a type tag here too, so a null pointer of the record type is a valid
// argument.
std::vector<std::string> record_keys(const SessionRecord*) { return sv::jsonkit::field_keys(kSessionFields); }
std::vector<std::string> record_keys(const MessageRecord*) { return sv::jsonkit::field_keys(kMessageFields); }
std::vector<std::string> record_keys(const PartRecord*) { return sv::jsonkit::field_keys(kPartFields); }
std::vector<std::string> record_keys(const PermissionRecord*) { return sv::jsonkit::field_keys(kPermissionFields); }

// ---- reading ---------------------------------------------------------------------------------

Error read_value(Ctx& ctx, const json& v, SessionRecord& out) { return sv::jsonkit::read_record("SessionRecord", kSessionFields, ctx, v, out); }
Error read_value(Ctx& ctx, const json& v, MessagePath& out) { return sv::jsonkit::read_record("MessagePath", kPathFields, ctx, v, out); }
Error read_value(Ctx& ctx, const json& v, MessageTokenCache& out) { return sv::jsonkit::read_record("MessageTokenCache", kTokenCacheFields, ctx, v, out); }
Error read_value(Ctx& ctx, const json& v, MessageTokens& out) { return sv::jsonkit::read_record("MessageTokens", kTokensFields, ctx, v, out); }
Error read_value(Ctx& ctx, const json& v, MessageRecord& out) { return sv::jsonkit::read_record("MessageRecord", kMessageFields, ctx, v, out); }
Error read_value(Ctx& ctx, const json& v, PartRecord& out) { return sv::jsonkit::read_record("PartRecord", kPartFields, ctx, v, out); }
Error read_value(Ctx& ctx, const json& v, TodoRecord& out) { return sv::jsonkit::read_record("TodoRecord", kTodoFields, ctx, v, out); }
Error read_value(Ctx& ctx, const json& v, StoredPermissionOption& out) { return sv::jsonkit::read_record("PermissionOption", kOptionFields, ctx, v, out); }
Error read_value(Ctx& ctx, const json& v, PermissionRecord& out) { return sv::jsonkit::read_record("PermissionRecord", kPermissionFields, ctx, v, out); }

// ---- reading text straight into records -------------------------------------------------------

namespace {

using sv::jsonkit::FieldKind;
using sv::jsonkit::kMaxDepth;

// A position in the text. Every reader answers false at the first thing it does not take.
struct Cursor {
  // The next character to read. It never passes `end`, and the text need not end in a zero byte,
  // so each read through `p` has to be preceded by a check against `end`. The cursor does not own
  // the text, which must outlive it.
  const char* p;
  const char* end;

  void ws() {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r')) ++p;
  }
  // False at the end of the text, so callers can look ahead without a bounds check of their own.
  bool at(char c) const { return p < end && *p == c; }
  // Moves only on a match; after false the position is unchanged, which lets callers try one
  // character and then another.
  bool take(char c) {
    if (!at(c)) return false;
    ++p;
    return true;
  }
  bool word(std::string_view w) {
    // The length is compared first so that the view never reaches past `end`. What follows the
    // word is not examined: in "truex" the word is taken and the caller's search for a comma or
    // bracket fails on the x.
    if (static_cast<std::size_t>(end - p) < w.size() || std::string_view(p, w.size()) != w) return false;
    p += w.size();
    return true;
  }
};

bool hex4(Cursor& c, std::uint32_t& out) {
  if (c.end - c.p < 4) return false;
  out = 0;
  for (int k = 0; k < 4; ++k) {
    const int d = sv::jsonkit::hex_digit(c.p[k]);
    if (d < 0) return false;
    out = out * 16 + static_cast<std::uint32_t>(d);
  }
  c.p += 4;
  return true;
}

// A string; the result is allocated once, at its size (or the size of its escaped text).
bool text(Cursor& c, std::string& out) {
  // Works in two stages. The first scans for the closing quote and, if no escape comes before it,
  // copies the whole run at once. The second starts at the first backslash and decodes from there.
  if (!c.take('"')) return false;
  const char* s = c.p;
  const char* q = s;
  while (true) {
    if (q >= c.end) return false;
    const auto b = static_cast<unsigned char>(*q);
    if (b == '"') {
      out.assign(s, static_cast<std::size_t>(q - s));
      c.p = q + 1;
      return true;
    }
    // A raw control character also leaves the loop; JSON allows it only in escaped form, and the
    // second stage refuses it.
    if (b == '\\' || b < 0x20) break;
    if (b >= 0x80) {
      // The length of the UTF-8 sequence at this position; zero or less means it is malformed, and
      // the string is refused.
      const int n = sv::utf8::multibyte_length(q, c.end);
      if (n <= 0) return false;
      q += n;
    } else {
      ++q;
    }
  }
  // Escapes: the end first, so the text is allocated once.
  const char* e = q;
  while (e < c.end && *e != '"') e += *e == '\\' ? 2 : 1;
  // The search for the end steps over a backslash together with the character after it, so an
  // escaped quote does not count as the end. A backslash as the very last character carries `e`
  // one past the end, which this test also catches.
  if (e >= c.end) return false;
  out.clear();
  out.reserve(static_cast<std::size_t>(e - s));
  out.append(s, static_cast<std::size_t>(q - s));
  c.p = q;
  while (true) {
    if (c.p >= c.end) return false;
    const auto b = static_cast<unsigned char>(*c.p);
    if (b == '"') {
      ++c.p;
      return true;
    }
    if (b < 0x20) return false;
    if (b >= 0x80) {
      const int n = sv::utf8::multibyte_length(c.p, c.end);
      if (n <= 0) return false;
      out.append(c.p, static_cast<std::size_t>(n));
      c.p += n;
      continue;
    }
    if (b != '\\') {
      out += static_cast<char>(b);
      ++c.p;
      continue;
    }
    ++c.p;
    if (c.p >= c.end) return false;
    const char esc = *c.p++;
    if (const char plain = sv::jsonkit::short_escape(esc)) {
      out += plain;
      continue;
    }
    if (esc != 'u') return false;
    std::uint32_t cp;
    if (!hex4(c, cp)) return false;
    // The second half of a pair is valid only after a first half, which the next branch reads
    // together with its partner.
    if (sv::jsonkit::trailing_surrogate(cp)) return false;
    if (sv::jsonkit::leading_surrogate(cp)) {
      if (!c.word("\\u")) return false;
      std::uint32_t lo;
      if (!hex4(c, lo) || !sv::jsonkit::trailing_surrogate(lo)) return false;
      cp = sv::jsonkit::from_surrogates(cp, lo);
    }
    sv::utf8::append_utf8(out, static_cast<char32_t>(cp));
  }
}

bool digit(const char* p, const char* end) { return p < end && *p >= '0' && *p <= '9'; }

// A number as the strict reader holds it: an integer without fraction or exponent as an unsigned
// (or, when negative, a signed) 64-bit value, anything else (and an integer too large) as a double.
bool number(Cursor& c, json& out) {
  // Checks the JSON grammar by hand before converting, because from_chars is looser and would take
  // forms such as 01 or a number ending in a point.
  const char* s = c.p;
  bool integral = true;
  c.take('-');
  if (c.at('0')) {
    ++c.p;
    // A leading zero must stand alone, so 0 and 0.5 pass but 01 does not.
    if (digit(c.p, c.end)) return false;
  } else if (digit(c.p, c.end)) {
    while (digit(c.p, c.end)) ++c.p;
  } else {
    return false;
  }
  if (c.take('.')) {
    integral = false;
    if (!digit(c.p, c.end)) return false;
    while (digit(c.p, c.end)) ++c.p;
  }
  if (c.at('e') || c.at('E')) {
    integral = false;
    ++c.p;
    if (c.at('+') || c.at('-')) ++c.p;
    if (!digit(c.p, c.end)) return false;
    while (digit(c.p, c.end)) ++c.p;
  }
  const char* e = c.p;
  if (integral) {
    if (*s == '-') {
      std::int64_t v = 0;
      auto r = std::from_chars(s, e, v);
      // An integer out of range is not refused here but falls through to the double below:
      // 18446744073709551615 is kept exactly, while 18446744073709551616 becomes a double.
      if (r.ec == std::errc() && r.ptr == e) {
        out = v;
        return true;
      }
    } else {
      std::uint64_t v = 0;
      auto r = std::from_chars(s, e, v);
      if (r.ec == std::errc() && r.ptr == e) {
        out = v;
        return true;
      }
    }
  }
  double d = 0;
  auto r = std::from_chars(s, e, d);
  if (r.ec != std::errc() || r.ptr != e) return false;  // out of range: the strict reader decides
  out = d;
  return true;
}

// Any JSON value; `depth` is the nesting depth of the value in the whole document.
// An object: each member's key is handed to `member(key)`, which reads the value after the colon
// (and may move the key away); false at the first thing not taken.
template <class Member>
bool members(Cursor& c, Member&& member) {
  if (!c.take('{')) return false;
  c.ws();
  if (c.take('}')) return true;
  // One string serves for every key. `member` may move it away, because text() sets its content
  // afresh on each round.
  std::string key;
  while (true) {
    if (!text(c, key)) return false;
    c.ws();
    if (!c.take(':')) return false;
    c.ws();
    if (!member(key)) return false;
    c.ws();
    if (c.take('}')) return true;
    if (!c.take(',')) return false;
    // After a comma the loop needs another key, so a trailing comma as in {"a":1,} is refused when
    // text() finds no quote.
    c.ws();
  }
}

// An array: `item()` reads each element.
template <class Item>
bool items(Cursor& c, Item&& item) {
  if (!c.take('[')) return false;
  c.ws();
  if (c.take(']')) return true;
  while (true) {
    if (!item()) return false;
    c.ws();
    if (c.take(']')) return true;
    if (!c.take(',')) return false;
    c.ws();
  }
}

bool value(Cursor& c, json& out, int depth) {
  if (c.p >= c.end) return false;
  switch (*c.p) {
    case '{': {
      // Each level of nesting is a further recursive call, so the limit bounds the stack that a
      // deeply nested text can use.
      if (depth >= kMaxDepth) return false;
      out = json::object();
      auto& object = out.get_ref<json::object_t&>();
      return members(c, [&](std::string& key) {
        json item;
        if (!value(c, item, depth + 1)) return false;
        object.insert_or_assign(std::move(key), std::move(item));  // a repeated key: the last one
        return true;
      });
    }
    case '[': {
      if (depth >= kMaxDepth) return false;
      out = json::array();
      auto& array = out.get_ref<json::array_t&>();
      return items(c, [&] {
        json item;
        if (!value(c, item, depth + 1)) return false;
        array.push_back(std::move(item));
        return true;
      });
    }
    case '"':
      // The value must already hold a string before get_ref can hand out a reference to fill.
      out = std::string();
      return text(c, out.get_ref<std::string&>());
    case 't':
      out = true;
      return c.word("true");
    case 'f':
      out = false;
      return c.word("false");
    case 'n':
      out = nullptr;
      return c.word("null");
    default:
      // Anything that starts no other value comes here as well, such as a stray ] after a comma,
      // and number() refuses it.
      return number(c, out);
  }
}

// ---- fields by their type ----

template <class Record, class... Fields>
bool fields(Cursor& c, const std::tuple<Fields...>& list, Record& r, int depth);

bool field(Cursor& c, std::string& out, int) { return text(c, out); }
bool field(Cursor& c, json& out, int depth) { return value(c, out, depth); }
// Takes plain non-negative integers only. 5.0 and 5e0 are refused even though they are whole, and
// so is a value above the 64-bit range.
bool field(Cursor& c, std::uint64_t& out, int) {
  const char* s = c.p;
  if (c.at('0')) {
    ++c.p;
  } else {
    if (!digit(c.p, c.end)) return false;  // a sign, a null or another type
    while (digit(c.p, c.end)) ++c.p;
  }
  // The digit test matters after a leading zero, where the branch above took one character: 01
  // stops here.
  if (c.at('.') || c.at('e') || c.at('E') || digit(c.p, c.end)) return false;
  auto r = std::from_chars(s, c.p, out);
  return r.ec == std::errc() && r.ptr == c.p;
}
bool field(Cursor& c, double& out, int) {
  json n;
  if (c.p >= c.end || !(*c.p == '-' || (*c.p >= '0' && *c.p <= '9')) || !number(c, n)) return false;
  // An integer in the text, such as 3, is held as an integer in `n`, and get converts it to 3.0.
  out = n.get<double>();
  return true;
}
template <class T>
bool field(Cursor& c, std::optional<T>& out, int depth) {
  // Of all JSON values only null starts with n, so one character decides. An optional JSON value
  // given as null thus becomes empty, and an `omitted` field read as null is left out when written
  // again.
  if (c.at('n')) {
    out.reset();
    return c.word("null");
  }
  // Read into a separate value so that `out` keeps its old content when the read fails.
  T inner{};
  if (!field(c, inner, depth)) return false;
  out = std::move(inner);
  return true;
}
template <class T>
bool field(Cursor& c, std::vector<T>& out, int depth) {
  if (depth >= kMaxDepth || !c.at('[')) return false;
  out.clear();
  return items(c, [&] {
    T item{};
    if (!field(c, item, depth + 1)) return false;
    out.push_back(std::move(item));
    return true;
  });
}
bool field(Cursor& c, std::map<std::string, json>& out, int depth) {
  json object;
  // The brace is checked first because value() accepts any JSON type, while the reference to the
  // object taken below requires an object.
  if (!c.at('{') || !value(c, object, depth)) return false;
  out.clear();
  for (auto& [k, v] : object.get_ref<json::object_t&>()) out.emplace(k, std::move(v));
  return true;
}
template <class T>
  requires requires(const T* t) { fields_of(t); }
// Limited to types that have a fields_of overload, so a nested record is read through its own list
// and a member type nobody handles fails to compile.
bool field(Cursor& c, T& out, int depth) {
  return fields(c, fields_of(&out), out, depth);
}

// One member of a record: a field not seen before, or no field at all (answered false).
template <std::size_t I = 0, class Tuple, class Record>
bool member(Cursor& c, const Tuple& list, Record& r, std::string_view key, std::uint32_t& seen, int depth) {
  // Walks the list at compile time, one instantiation per position, because each field has its own
  // member type and a runtime loop could not choose the matching field() overload.
  if constexpr (I == std::tuple_size_v<Tuple>) {
    return false;  // a key that is no field: the strict reader skips it
  } else {
    const auto& f = std::get<I>(list);
    if (f.key != key) return member<I + 1>(c, list, r, key, seen, depth);
    // A repeated key ends the direct read, unlike in free-form values, where the last one wins.
    if (seen & (1u << I)) return false;
    seen |= 1u << I;
    return field(c, r.*f.member, depth);
  }
}

template <class Record, class... Fields>
bool fields(Cursor& c, const std::tuple<Fields...>& list, Record& r, int depth) {
  // `seen` has one bit for each field, and shifting by 32 or more would be undefined.
  static_assert(sizeof...(Fields) <= 32);
  if (depth >= kMaxDepth) return false;
  std::uint32_t seen = 0;
  if (!members(c, [&](const std::string& key) { return member(c, list, r, key, seen, depth + 1); })) return false;
  bool complete = true;
  std::size_t i = 0;
  std::apply([&](const auto&... f) {
    ((complete = complete && (f.kind != FieldKind::Required || (seen & (1u << i)) != 0), ++i), ...);
  }, list);
  return complete;
}

template <class Record>
bool record_text(std::string_view t, Record& out) {
  Cursor c{t.data(), t.data() + t.size()};
  c.ws();
  if (!fields(c, fields_of(&out), out, 0)) return false;
  c.ws();
  // Only whitespace may follow the record; any other text after it makes the whole read fail.
  return c.p == c.end;
}

template <class Record>
bool list(Cursor& c, std::vector<Record>& out, const char* begin,
          const std::function<void(std::size_t)>& progress) {
  return items(c, [&] {
    Record r{};
    // The record lies inside the root object (depth 0) and its list (depth 1), hence 2.
    // record_text reads the same types standing alone and starts at 0.
    if (!fields(c, fields_of(&r), r, 2)) return false;
    out.push_back(std::move(r));
    // Reports the offset in the whole text rather than in this list, so the numbers keep growing
    // from one list to the next. An empty list reports nothing.
    if (progress) progress(static_cast<std::size_t>(c.p - begin));
    return true;
  });
}

}  // namespace

// Records are appended to the lists of `out`, which are not cleared first, and a false answer can
// leave some of them filled. No key is required: {} answers true and adds nothing.
bool read_store_text(std::string_view t, StoreState& out, const std::function<void(std::size_t)>& progress) {
  Cursor c{t.data(), t.data() + t.size()};
  c.ws();
  std::uint32_t seen = 0;
  const bool ok = members(c, [&](const std::string& key) {
    static constexpr std::string_view kKeys[] = {"sessions", "messages", "parts", "todos", "permissions"};
    std::size_t k = 0;
    while (k < 5 && kKeys[k] != key) ++k;
    // `k` stays at 5 when no name matched. A list given twice is refused rather than joined to the
    // first.
    if (k == 5 || (seen & (1u << k))) return false;
    seen |= 1u << k;
    // The case numbers are positions in kKeys, so the two must be changed together.
    switch (k) {
      case 0: return list(c, out.sessions, t.data(), progress);
      case 1: return list(c, out.messages, t.data(), progress);
      case 2: return list(c, out.parts, t.data(), progress);
      case 3: return list(c, out.todos, t.data(), progress);
      default: return list(c, out.permissions, t.data(), progress);
    }
  });
  if (!ok) return false;
  c.ws();
  return c.p == c.end;
}

// After false, `out` may hold the fields read before the failure, so only a true answer makes it
// usable.
bool read_record_text(std::string_view t, SessionRecord& out) { return record_text(t, out); }
bool read_record_text(std::string_view t, MessageRecord& out) { return record_text(t, out); }
bool read_record_text(std::string_view t, PartRecord& out) { return record_text(t, out); }
bool read_record_text(std::string_view t, TodoRecord& out) { return record_text(t, out); }
bool read_record_text(std::string_view t, PermissionRecord& out) { return record_text(t, out); }

}  // namespace sorvanti::velka

// A hand-written reader of JSON text (RFC 8259) that builds the nlohmann value and, beside it,
// an index of what the tree cannot hold: where each value ends, and each object's members in
// document order with repeated keys. Record readers use the index to refuse a field given
// twice and to say where reading stopped. Every frame from the agent, the store file and the
// configuration files pass through here: time and memory stay linear in the text, whatever
// its shape (deep nesting with long keys, one key repeated many times).
#include "jsonkit_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "sorvanti/json_escape.h"
#include "sorvanti/utf8.h"

namespace sv::jsonkit {

TextIndex::Position TextIndex::position_of(std::uint32_t node) const {
  std::size_t last = nodes[node].end - 1;  // a value ends after at least one character
  auto it = std::upper_bound(line_starts.begin(), line_starts.end(), last);
  std::size_t line = static_cast<std::size_t>(it - line_starts.begin());
  return {line, nodes[node].end - line_starts[line - 1]};
}

const TextIndex::Node* TextIndex::object_at(std::uint32_t node) const {
  // A kNone from a failed lookup fails the size test, so lookups can be chained without testing
  // each step.
  if (node >= nodes.size() || !nodes[node].is_object) return nullptr;
  return &nodes[node];
}

std::uint32_t TextIndex::element(std::uint32_t node, std::size_t i) const {
  // Scalars have a count of 0, so the last test refuses them along with indexes past the end of an
  // array.
  if (node >= nodes.size() || nodes[node].is_object || i >= nodes[node].count) return kNone;
  return slots[nodes[node].first + i].node;
}

std::uint32_t TextIndex::member(std::uint32_t node, std::string_view key) const {
  const Node* n = object_at(node);
  if (!n) return kNone;
  // Walks from the last slot to the first and passes over slots whose value was replaced. The cost
  // is linear in the object's members for each call.
  for (std::uint32_t k = n->count; k-- > 0;) {
    const Slot& s = slots[n->first + k];
    if (s.discarded == kNone && this->key(s) == key) return s.node;
  }
  return kNone;
}

std::vector<std::string> TextIndex::duplicates(std::uint32_t node) const {
  std::vector<std::string> out;
  const Node* n = object_at(node);
  if (!n) return out;
  std::unordered_map<std::string_view, int> counts;
  for (std::uint32_t k = 0; k < n->count; ++k) {
    std::string_view key = this->key(slots[n->first + k]);
    // A key is reported at its second occurrence and not again: a, b, b, a, a gives b, then a. The
    // map's views point into key_text, which must not change meanwhile.
    if (++counts[key] == 2) out.emplace_back(key);
  }
  return out;
}

namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<ParsedText, ErrorInfo> run() {
    auto index = std::make_shared<TextIndex>();
    index_ = index.get();
    ParsedText out;
    skip_ws();
    // Each path that returns false has set error_ first, so it can be dereferenced here.
    if (!parse_value(out.value, index->root, 0)) return sv::err(std::move(*error_));
    skip_ws();
    if (i_ < s_.size()) {
      fail_here("trailing characters");
      return sv::err(std::move(*error_));
    }
    out.index = std::move(index);
    return out;
  }

 private:
  std::string_view s_;
  // Byte offset of the next unread character. line_ and line_start_ describe the line it is on,
  // and line_start_ equals the last entry of the index's line_starts.
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  TextIndex* index_ = nullptr;
  std::optional<ErrorInfo> error_;
  // Children of the containers being read, one list per depth (reused between containers).
  std::vector<std::vector<TextIndex::Slot>> pending_;

  bool eof() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  // The caller must have ruled out the end of the text. Code that moves i_ directly has to be sure
  // it passes no line break, or the line count and line_starts fall behind. Only '\n' starts a
  // line; a '\r' is an ordinary column.
  void advance() {
    if (s_[i_] == '\n') {
      ++line_;
      line_start_ = i_ + 1;
      index_->line_starts.push_back(line_start_);
    }
    ++i_;
  }

  // The column of the character at `at` (or of the last one read, at the end of the text).
  std::pair<std::size_t, std::size_t> position_of_current() const {
    if (i_ < s_.size()) return {line_, i_ - line_start_ + 1};
    return {line_, i_ - line_start_};
  }
  // The last character read.
  std::pair<std::size_t, std::size_t> position_of_last() const { return {line_, i_ - line_start_}; }

  bool fail_here(std::string message) {
    // The first error is kept. The result is always false, so a caller can report and leave in one
    // statement.
    if (!error_) error_ = ErrorInfo{std::move(message), position_of_current()};
    return false;
  }
  bool fail_last(std::string message) {
    if (!error_) error_ = ErrorInfo{std::move(message), position_of_last()};
    return false;
  }

  void skip_ws() {
    while (!eof()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        advance();
      } else {
        break;
      }
    }
  }

  // Adds the node of a value that ends at the last character read.
  std::uint32_t add_node(bool is_object = false, std::uint32_t first = 0, std::uint32_t count = 0) {
    TextIndex::Node node;
    // The end is taken from the cursor, so this must run before any whitespace after the value is
    // skipped. Containers are added when they close, which puts children before their parent and
    // the root last.
    node.end = i_;
    node.first = first;
    node.count = count & 0x7fffffffu;
    node.is_object = is_object ? 1 : 0;
    index_->nodes.push_back(node);
    return static_cast<std::uint32_t>(index_->nodes.size() - 1);
  }

  // Moves the children gathered at `depth` into the index; returns the container's node.
  std::uint32_t finish_container(int depth, bool is_object) {
    auto& kids = pending_[static_cast<std::size_t>(depth)];
    auto first = static_cast<std::uint32_t>(index_->slots.size());
    // Children wait in their depth's list until the container closes, because nested containers
    // append their own slots first. For [[1],2] the inner array takes slot 0 and the outer one
    // gets first = 1, count = 2, a contiguous range.
    index_->slots.insert(index_->slots.end(), kids.begin(), kids.end());
    auto count = static_cast<std::uint32_t>(kids.size());
    kids.clear();
    return add_node(is_object, first, count);
  }

  void begin_container(int depth) {
    if (pending_.size() <= static_cast<std::size_t>(depth)) pending_.resize(depth + 1);
    pending_[static_cast<std::size_t>(depth)].clear();
  }

  // Expects leading whitespace to be skipped already. The first character picks the reader, and
  // node is set only on success. A container keeps the depth it is given and reads its children
  // one level deeper.
  bool parse_value(json& out, std::uint32_t& node, int depth) {
    if (eof()) return fail_here("EOF while parsing a value");
    char c = peek();
    switch (c) {
      case '{':
        return parse_object(out, node, depth);
      case '[':
        return parse_array(out, node, depth);
      case '"': {
        out = std::string();
        // The text is read straight into the string inside the tree, which saves a copy.
        if (!parse_string(out.get_ref<std::string&>())) return false;
        node = add_node();
        return true;
      }
      case 't':
        return parse_literal("true", json(true), out, node);
      case 'f':
        return parse_literal("false", json(false), out, node);
      case 'n':
        return parse_literal("null", json(nullptr), out, node);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out, node);
        return fail_here("expected value");
    }
  }

  bool parse_literal(std::string_view word, json value, json& out, std::uint32_t& node) {
    for (char w : word) {
      if (eof()) return fail_here("EOF while parsing a value");
      // Comparing one character at a time puts the error on the first wrong one: "trux" fails at
      // column 4. What follows the word is left to the caller, so "truex" yields true and then
      // fails on the x.
      if (peek() != w) return fail_here("expected ident");
      advance();
    }
    out = std::move(value);
    node = add_node();
    return true;
  }

  // Checks the grammar first and converts the whole span afterwards, because from_chars alone
  // would accept forms JSON forbids, such as 01, 1. or inf.
  bool parse_number(json& out, std::uint32_t& node) {
    std::size_t start = i_;
    bool negative = false;
    bool integral = true;
    if (peek() == '-') {
      negative = true;
      advance();
    }
    if (eof()) return fail_here("EOF while parsing a value");
    if (peek() == '0') {
      advance();
      if (!eof() && peek() >= '0' && peek() <= '9') return fail_here("invalid number");
    } else if (peek() >= '1' && peek() <= '9') {
      while (!eof() && peek() >= '0' && peek() <= '9') advance();
    } else {
      return fail_here("invalid number");
    }
    if (!eof() && peek() == '.') {
      // A fraction or an exponent makes the value floating point even when it is whole, as in 1.0
      // or 1e2.
      integral = false;
      advance();
      if (eof()) return fail_here("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) return fail_here("invalid number");
      while (!eof() && peek() >= '0' && peek() <= '9') advance();
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      advance();
      if (!eof() && (peek() == '+' || peek() == '-')) advance();
      if (eof()) return fail_here("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) return fail_here("invalid number");
      while (!eof() && peek() >= '0' && peek() <= '9') advance();
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    // Negative integers are held as signed and the others as unsigned 64-bit values, so
    // 18446744073709551615 stays exact, while 18446744073709551616 falls through to the conversion
    // to double.
    if (integral) {
      if (negative) {
        std::int64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          out = v;
          node = add_node();
          return true;
        }
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          out = v;
          node = add_node();
          return true;
        }
      }
      // Too large for 64 bits: read as a floating point number.
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow cannot be held.
      bool tiny = false;
      // from_chars gives the same error for both directions and leaves d untouched, so the
      // exponent's sign decides: 1e-400 becomes 0.0, -1e-400 becomes -0.0, and 1e400 is refused.
      for (const char* p = first; p != last; ++p) {
        if (*p == 'e' || *p == 'E') {
          tiny = (p + 1 != last && p[1] == '-');
          break;
        }
      }
      if (!tiny) return fail_last("number out of range");
      d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != last) {
      return fail_last("invalid number");
    }
    out = d;
    node = add_node();
    return true;
  }

  bool parse_hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return fail_here("EOF while parsing a string");
      const int d = hex_digit(peek());
      if (d < 0) return fail_here("invalid escape");
      // Each digit shifts the earlier ones up by four bits: 00e9 goes 0, 0, 14, 14 * 16 + 9 = 233.
      // The cursor moves on only after the digit is accepted, so an error points at the bad one.
      out = out * 16 + static_cast<std::uint32_t>(d);
      advance();
    }
    return true;
  }

  // Copies one multi-byte UTF-8 sequence, refusing malformed ones.
  bool copy_utf8(std::string& out) {
    const int n = utf8::multibyte_length(s_.data() + i_, s_.data() + s_.size());
    if (n == utf8::kCutShort) return fail_here("EOF while parsing a string");
    if (n == utf8::kMalformed) return fail_here("invalid unicode code point");
    out.append(s_.data() + i_, static_cast<std::size_t>(n));
    // Moves the cursor without advance(), since no byte of a multi-byte sequence is a line break.
    // Columns count bytes, so a two-byte character takes two of them.
    i_ += static_cast<std::size_t>(n);
    return true;
  }

  // Appends the decoded text to `out` up to the closing quote. Each pass of the loop handles one
  // escape, one multi-byte sequence or one run of plain characters.
  bool parse_string(std::string& out) {
    advance();  // opening quote
    while (true) {
      if (eof()) return fail_here("EOF while parsing a string");
      char c = peek();
      if (c == '"') {
        advance();
        return true;
      }
      // The cast matters where char is signed: bytes from 0x80 up would be negative and be taken
      // for control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c == '\\') {
        advance();
        if (eof()) return fail_here("EOF while parsing a string");
        char e = peek();
        advance();
        if (const char plain = short_escape(e)) {
          out += plain;
          continue;
        }
        if (e != 'u') {
          // The letter was already consumed; stepping back puts the error on it, so "a\q" with its
          // opening quote reports column 4.
          --i_;
          return fail_here("invalid escape");
        }
        std::uint32_t cp;
        if (!parse_hex4(cp)) return false;
        if (trailing_surrogate(cp)) return fail_last("lone trailing surrogate in hex escape");
        if (leading_surrogate(cp)) {
          // The second half must follow directly. Testing i_ + 1 against the size covers both
          // reads, and a text that ends here also counts as a lone surrogate.
          if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
            return fail_last("lone leading surrogate in hex escape");
          }
          advance();
          advance();
          std::uint32_t lo;
          if (!parse_hex4(lo)) return false;
          if (!trailing_surrogate(lo)) return fail_last("lone leading surrogate in hex escape");
          cp = from_surrogates(cp, lo);
        }
        sv::utf8::append_utf8(out, static_cast<char32_t>(cp));
        continue;
      }
      if (static_cast<unsigned char>(c) >= 0x80) {
        if (!copy_utf8(out)) return false;
        continue;
      }
      // A run of plain characters is copied at once (no line break can be among them).
      std::size_t run = i_ + 1;
      // The character at i_ has passed every test above, so a run holds at least one character and
      // the outer loop always makes progress.
      while (run < s_.size()) {
        auto b = static_cast<unsigned char>(s_[run]);
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++run;
      }
      out.append(s_.data() + i_, run - i_);
      i_ = run;
    }
  }

  bool parse_array(json& out, std::uint32_t& node, int depth) {
    // Depth starts at 0, so kMaxDepth nested containers are accepted and the next is refused
    // before its bracket is read. Arrays and objects share the limit, which bounds the recursion
    // on the stack.
    if (depth >= kMaxDepth) return fail_here("recursion limit exceeded");
    advance();  // [
    out = json::array();
    auto& items = out.get_ref<json::array_t&>();
    begin_container(depth);
    skip_ws();
    // An empty array needs its own exit, because the loop below insists on a value first.
    if (!eof() && peek() == ']') {
      advance();
      node = finish_container(depth, false);
      return true;
    }
    while (true) {
      json item;
      std::uint32_t child = TextIndex::kNone;
      if (!parse_value(item, child, depth + 1)) return false;
      items.push_back(std::move(item));
      TextIndex::Slot slot;
      slot.node = child;
      pending_[static_cast<std::size_t>(depth)].push_back(slot);
      skip_ws();
      if (eof()) return fail_here("EOF while parsing a list");
      char c = peek();
      if (c == ']') {
        advance();
        node = finish_container(depth, false);
        return true;
      }
      if (c != ',') return fail_here("expected `,` or `]`");
      advance();
      skip_ws();
      // Caught here so that [1,] is reported as a trailing comma, not as a missing value.
      if (!eof() && peek() == ']') return fail_here("trailing comma");
    }
  }

  // Each occurrence of a key gets a slot, while the tree keeps one value per key, the last. Both
  // are updated together for each member.
  bool parse_object(json& out, std::uint32_t& node, int depth) {
    if (depth >= kMaxDepth) return fail_here("recursion limit exceeded");
    advance();  // {
    out = json::object();
    auto& members = out.get_ref<json::object_t&>();
    begin_container(depth);
    // Once a key repeats: the slot of each key's latest occurrence, by key.
    std::optional<std::unordered_map<std::string, std::size_t>> latest;
    skip_ws();
    if (!eof() && peek() == '}') {
      advance();
      node = finish_container(depth, true);
      return true;
    }
    while (true) {
      if (eof()) return fail_here("EOF while parsing an object");
      if (peek() != '"') return fail_here("key must be a string");
      std::string key;
      if (!parse_string(key)) return false;
      skip_ws();
      if (eof()) return fail_here("EOF while parsing an object");
      if (peek() != ':') return fail_here("expected `:`");
      advance();
      skip_ws();

      auto existing = members.find(key);
      if (existing != members.end()) {
        // The earlier value leaves the tree; its slot keeps it so a reader visiting members in
        // document order still finds it, with its own positions.
        auto& kids = pending_[static_cast<std::size_t>(depth)];
        // The map is filled once, at the object's first repeat, so objects without repeats pay
        // nothing and later repeats need one lookup, not a search through the slots.
        if (!latest) {
          latest.emplace();
          for (std::size_t k = 0; k < kids.size(); ++k) {
            (*latest)[std::string(index_->key(kids[k]))] = k;
          }
        }
        index_->discarded.push_back(std::move(existing->second));
        // In {"a":1,"b":2,"a":3} the second a finds slot 0, which now points at the saved 1. The
        // new value gets slot 2, and that is the slot a third a would mark.
        kids[latest->at(key)].discarded = static_cast<std::uint32_t>(index_->discarded.size() - 1);
      }
      json value;
      std::uint32_t child = TextIndex::kNone;
      if (!parse_value(value, child, depth + 1)) return false;
      // (Read after the value: reading it may have grown the list of levels.)
      auto& kids = pending_[static_cast<std::size_t>(depth)];
      TextIndex::Slot slot;
      // Taken before the key is appended, so it is the offset where this key will begin.
      slot.key_at = index_->key_text.size();
      slot.key_size = static_cast<std::uint32_t>(key.size());
      slot.node = child;
      // This and the update of `latest` must come before the key is moved into the tree below.
      index_->key_text += key;
      // kids.size() is the place the new slot takes when it is pushed below, so the order of the
      // two matters.
      if (latest) (*latest)[key] = kids.size();
      if (existing != members.end()) {
        // The iterator found before the value was read is still good, because nothing was inserted
        // into this object in between.
        existing->second = std::move(value);
      } else {
        members.emplace(std::move(key), std::move(value));
      }
      kids.push_back(slot);

      skip_ws();
      if (eof()) return fail_here("EOF while parsing an object");
      char c = peek();
      if (c == '}') {
        advance();
        node = finish_container(depth, true);
        return true;
      }
      if (c != ',') return fail_here("expected `,` or `}`");
      advance();
      skip_ws();
      if (!eof() && peek() == '}') return fail_here("trailing comma");
    }
  }
};

}  // namespace

// A Parser reads one text only, as its position and error are never reset. Keys and strings are
// copied out, so the text need not outlive the call.
Result<ParsedText, ErrorInfo> parse_text(std::string_view text) { return Parser(text).run(); }

}  // namespace sv::jsonkit

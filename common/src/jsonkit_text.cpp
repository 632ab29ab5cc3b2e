// A hand-written reader of JSON text (RFC 8259) that builds the nlohmann value and, beside it,
// an index of what the tree cannot hold: where each value ends, and each object's members in
// document order with repeated keys. Record readers use the index to refuse a field given
// twice and to say where reading stopped.
#include "jsonkit_text.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>

namespace sv::jsonkit {

std::optional<TextIndex::Position> TextIndex::end_position(const std::string& path) const {
  auto it = nodes.find(path);
  if (it == nodes.end()) return std::nullopt;
  return it->second.end;
}

std::vector<std::string> TextIndex::duplicates(const std::string& path) const {
  std::vector<std::string> out;
  const Node* node = object_at(path);
  if (!node) return out;
  std::map<std::string_view, int> counts;
  for (const auto& m : node->members) {
    if (++counts[m.key] == 2) out.push_back(m.key);
  }
  return out;
}

const TextIndex::Node* TextIndex::object_at(const std::string& path) const {
  auto it = nodes.find(path);
  if (it == nodes.end() || !it->second.is_object) return nullptr;
  return &it->second;
}

const json* TextIndex::discarded_at(const std::string& path) const {
  auto it = discarded.find(path);
  return it == discarded.end() ? nullptr : &it->second;
}

namespace {

constexpr int kMaxDepth = 128;

std::string pointer_token(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// Moves every entry whose key is `from` or lies below it to the same place below `to`.
template <class Map>
void rename_subtree(Map& map, const std::string& from, const std::string& to) {
  std::vector<typename Map::node_type> moved;
  auto it = map.lower_bound(from);
  while (it != map.end()) {
    const std::string& k = it->first;
    bool inside = k == from || (k.size() > from.size() && k.compare(0, from.size(), from) == 0 &&
                                k[from.size()] == '/');
    if (k.compare(0, from.size(), from) != 0) break;
    auto next = std::next(it);
    if (inside) moved.push_back(map.extract(it));
    it = next;
  }
  for (auto& nh : moved) {
    nh.key() = to + nh.key().substr(from.size());
    map.insert(std::move(nh));
  }
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<ParsedText, ErrorInfo> run() {
    auto index = std::make_shared<TextIndex>();
    index_ = index.get();
    ParsedText out;
    skip_ws();
    std::string root;
    if (!parse_value(out.value, root, 0)) return sv::err(std::move(*error_));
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
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  TextIndex* index_ = nullptr;
  std::optional<ErrorInfo> error_;

  bool eof() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  void advance() {
    if (s_[i_] == '\n') {
      ++line_;
      line_start_ = i_ + 1;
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

  void record_end(const std::string& path, bool is_object,
                  std::vector<TextIndex::Occurrence> members = {}) {
    auto& node = index_->nodes[path];
    node.end = position_of_last();
    node.is_object = is_object;
    node.members = std::move(members);
  }

  bool parse_value(json& out, const std::string& path, int depth) {
    if (eof()) return fail_here("EOF while parsing a value");
    char c = peek();
    switch (c) {
      case '{':
        return parse_object(out, path, depth);
      case '[':
        return parse_array(out, path, depth);
      case '"': {
        std::string str;
        if (!parse_string(str)) return false;
        out = std::move(str);
        record_end(path, false);
        return true;
      }
      case 't':
        return parse_literal("true", json(true), out, path);
      case 'f':
        return parse_literal("false", json(false), out, path);
      case 'n':
        return parse_literal("null", json(nullptr), out, path);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out, path);
        return fail_here("expected value");
    }
  }

  bool parse_literal(std::string_view word, json value, json& out, const std::string& path) {
    for (char w : word) {
      if (eof()) return fail_here("EOF while parsing a value");
      if (peek() != w) return fail_here("expected ident");
      advance();
    }
    out = std::move(value);
    record_end(path, false);
    return true;
  }

  bool parse_number(json& out, const std::string& path) {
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
    if (integral) {
      if (negative) {
        std::int64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          out = v;
          record_end(path, false);
          return true;
        }
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          out = v;
          record_end(path, false);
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
    record_end(path, false);
    return true;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool parse_hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return fail_here("EOF while parsing a string");
      char c = peek();
      std::uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return fail_here("invalid escape");
      }
      out = out * 16 + d;
      advance();
    }
    return true;
  }

  // Copies one multi-byte UTF-8 sequence, refusing malformed ones.
  bool copy_utf8(std::string& out) {
    auto b0 = static_cast<unsigned char>(peek());
    int extra;
    std::uint32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      extra = 1;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      extra = 2;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      extra = 3;
      cp = b0 & 0x07;
    } else {
      return fail_here("invalid unicode code point");
    }
    if (i_ + static_cast<std::size_t>(extra) >= s_.size()) {
      return fail_here("EOF while parsing a string");
    }
    for (int k = 1; k <= extra; ++k) {
      auto b = static_cast<unsigned char>(s_[i_ + static_cast<std::size_t>(k)]);
      if ((b & 0xC0) != 0x80) return fail_here("invalid unicode code point");
      cp = (cp << 6) | (b & 0x3F);
    }
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return fail_here("invalid unicode code point");
    }
    out.append(s_.data() + i_, static_cast<std::size_t>(extra) + 1);
    i_ += static_cast<std::size_t>(extra) + 1;
    return true;
  }

  bool parse_string(std::string& out) {
    advance();  // opening quote
    while (true) {
      if (eof()) return fail_here("EOF while parsing a string");
      char c = peek();
      if (c == '"') {
        advance();
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c == '\\') {
        advance();
        if (eof()) return fail_here("EOF while parsing a string");
        char e = peek();
        advance();
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            std::uint32_t cp;
            if (!parse_hex4(cp)) return false;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_last("lone trailing surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                return fail_last("lone leading surrogate in hex escape");
              }
              advance();
              advance();
              std::uint32_t lo;
              if (!parse_hex4(lo)) return false;
              if (lo < 0xDC00 || lo > 0xDFFF) return fail_last("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            append_utf8(out, cp);
            break;
          }
          default:
            --i_;
            return fail_here("invalid escape");
        }
        continue;
      }
      if (static_cast<unsigned char>(c) >= 0x80) {
        if (!copy_utf8(out)) return false;
        continue;
      }
      out += c;
      advance();
    }
  }

  bool parse_array(json& out, const std::string& path, int depth) {
    if (depth >= kMaxDepth) return fail_here("recursion limit exceeded");
    advance();  // [
    out = json::array();
    skip_ws();
    if (!eof() && peek() == ']') {
      advance();
      record_end(path, false);
      return true;
    }
    for (std::size_t n = 0;; ++n) {
      json item;
      if (!parse_value(item, path + "/" + std::to_string(n), depth + 1)) return false;
      out.push_back(std::move(item));
      skip_ws();
      if (eof()) return fail_here("EOF while parsing a list");
      char c = peek();
      if (c == ']') {
        advance();
        record_end(path, false);
        return true;
      }
      if (c != ',') return fail_here("expected `,` or `]`");
      advance();
      skip_ws();
      if (!eof() && peek() == ']') return fail_here("trailing comma");
    }
  }

  bool parse_object(json& out, const std::string& path, int depth) {
    if (depth >= kMaxDepth) return fail_here("recursion limit exceeded");
    advance();  // {
    out = json::object();
    std::vector<TextIndex::Occurrence> members;
    skip_ws();
    if (!eof() && peek() == '}') {
      advance();
      record_end(path, true);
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

      std::string token = pointer_token(key);
      std::string member_path = path + "/" + token;
      auto existing = out.find(key);
      if (existing != out.end()) {
        // The earlier value leaves the tree; keep it (and what is known of it) under a pointer
        // of its own so a reader visiting members in document order still finds it.
        int repeats = 0;
        for (const auto& m : members) {
          if (m.key == key) ++repeats;
        }
        std::string pseudo = token + "~2" + std::to_string(repeats);
        std::string pseudo_path = path + "/" + pseudo;
        rename_subtree(index_->nodes, member_path, pseudo_path);
        rename_subtree(index_->discarded, member_path, pseudo_path);
        index_->discarded[pseudo_path] = std::move(*existing);
        for (auto& m : members) {
          if (m.token == token) m.token = pseudo;
        }
      }
      json value;
      if (!parse_value(value, member_path, depth + 1)) return false;
      out[key] = std::move(value);
      members.push_back({std::move(key), std::move(token)});

      skip_ws();
      if (eof()) return fail_here("EOF while parsing an object");
      char c = peek();
      if (c == '}') {
        advance();
        record_end(path, true, std::move(members));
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

Result<ParsedText, ErrorInfo> parse_text(std::string_view text) { return Parser(text).run(); }

}  // namespace sv::jsonkit

/*
 * Turns JSON5 text into an nlohmann tree by recursive descent, working straight on the characters
 * without a separate token step. A parse first checks that the input is UTF-8, because the
 * decoding that follows does not check continuation bytes. It then reads one value and accepts
 * nothing but white space and comments after it. The parsing methods share one cursor, a byte
 * offset into the text, and each leaves it just past what it consumed. The first failure travels
 * up through SV_TRY and ends the parse, its message carrying a line and column.
 */
#include "sorvanti/json5.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "sorvanti/utf8.h"

namespace sv::json5 {
namespace {

using nlohmann::json;

// One code point of UTF-8 input (the input is checked to be well-formed first).
struct CodePoint {
  char32_t value = 0;
  std::size_t size = 0;  // 0 at the end of input
};

// Covers line breaks too, so skip_space needs no separate case for them. A code point from 0x80 up
// that is missing here counts as an identifier character through is_ident_start, so changing this
// list changes both.
bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20: case 0xa0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
    case 0xfeff:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

bool is_line_terminator(char32_t c) { return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029; }

// Identifier characters: ASCII letters, "$", "_", and (after the first) digits; every
// non-ASCII letter-like code point is accepted as well, without consulting Unicode tables.
bool is_ident_start(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_' ||
         (c >= 0x80 && !is_space(c));
}
bool is_ident_part(char32_t c) {
  return is_ident_start(c) || (c >= '0' && c <= '9') || c == 0x200c || c == 0x200d;
}

// Gives -1 for anything that is not a hexadecimal digit. That includes the 0 that peek yields at
// the end of input, so callers test only the sign.
int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  sv::Result<json> run() {
    // Has to come before any other step: peek takes sequence lengths from lead bytes and would
    // decode malformed input into wrong code points.
    if (!sv::utf8::valid_utf8(text_)) return fail_at(0, "invalid UTF-8");
    SV_TRY(skip_space());
    if (at_end()) return fail("unexpected end of input");
    json value;
    SV_TRY(parse_value(value, 0));
    SV_TRY(skip_space());
    if (!at_end()) return fail("unexpected character after the value");
    return value;
  }

 private:
  // ---- input -----------------------------------------------------------------------------------
  bool at_end() const { return pos_ >= text_.size(); }

  // `at` is a byte offset, not a character count. Past the end the value is 0, so callers can
  // compare it without a bounds check, but a NUL byte in the text also has value 0 (with size 1),
  // and only at_end tells the two apart.
  CodePoint peek(std::size_t at) const {
    if (at >= text_.size()) return {};
    auto b = static_cast<unsigned char>(text_[at]);
    std::size_t n = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    // Only the text is valid UTF-8; a position inside a character (one past an escape's first
    // digit, say) can start a sequence that runs past the end.
    if (n > text_.size() - at) return {0xfffd, text_.size() - at};
    // Keeps the payload bits of the lead byte; each following byte then adds six. For the bytes
    // 0xc3 0xa9, c starts as 3 and becomes (3 << 6) | 0x29 = 0xe9.
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
    for (std::size_t i = 1; i < n; ++i) {
      c = (c << 6) | (static_cast<unsigned char>(text_[at + i]) & 0x3f);
    }
    return {c, n};
  }
  CodePoint peek() const { return peek(pos_); }
  char32_t next() {
    auto cp = peek();
    pos_ += cp.size;
    return cp.value;
  }

  // ---- errors ----------------------------------------------------------------------------------
  sv::Err<std::string> fail_at(std::size_t at, std::string_view what) const {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < at && i < text_.size();) {
      auto cp = peek(i);
      if (cp.size == 0) break;
      if (cp.value == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
      i += cp.size;
    }
    return sv::err(fmt::format("{} at line {} column {}", what, line, column));
  }
  // Reports the cursor's present place. Methods that want to blame the start of a token save pos_
  // beforehand and call fail_at instead.
  sv::Err<std::string> fail(std::string_view what) const { return fail_at(pos_, what); }

  // ---- white space and comments ----------------------------------------------------------------
  sv::Status skip_space() {
    while (!at_end()) {
      auto cp = peek();
      if (is_space(cp.value)) {
        pos_ += cp.size;
      } else if (cp.value == '/' && peek(pos_ + 1).value == '/') {
        while (!at_end() && !is_line_terminator(peek().value)) next();
      } else if (cp.value == '/' && peek(pos_ + 1).value == '*') {
        // Kept so that an unterminated comment is reported where it opens and not at the end of
        // the text.
        std::size_t start = pos_;
        pos_ += 2;
        for (;;) {
          if (at_end()) return fail_at(start, "unterminated comment");
          if (peek().value == '*' && peek(pos_ + 1).value == '/') {
            pos_ += 2;
            break;
          }
          next();
        }
      } else {
        // A lone `/` also ends up here and stays unread, for the caller to refuse.
        break;
      }
    }
    return {};
  }

  // ---- values ----------------------------------------------------------------------------------
  sv::Status parse_value(json& out, std::size_t depth) {
    auto c = peek().value;
    if (c == '{' || c == '[') {
      // Bounds the recursion and with it the stack: kMaxDepth containers may be open at once, and
      // the next one fails before it is entered.
      if (depth >= kMaxDepth) return fail("nesting too deep");
      return c == '{' ? parse_object(out, depth + 1) : parse_array(out, depth + 1);
    }
    if (c == '"' || c == '\'') {
      std::string s;
      SV_TRY(parse_string(s));
      out = std::move(s);
      return {};
    }
    // `I` and `N` are here for Infinity and NaN, so another word starting with them, such as
    // `None`, fails as an invalid number and not as an unexpected identifier.
    if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9') || c == 'I' || c == 'N') {
      return parse_number(out);
    }
    if (is_ident_start(c)) {
      std::size_t start = pos_;
      std::string word;
      SV_TRY(parse_identifier(word));
      if (word == "null") {
        out = nullptr;
      } else if (word == "true") {
        out = true;
      } else if (word == "false") {
        out = false;
      } else {
        return fail_at(start, fmt::format("unexpected identifier `{}`", word));
      }
      return {};
    }
    if (at_end()) return fail("unexpected end of input");
    return fail("unexpected character");
  }

  sv::Status parse_object(json& out, std::size_t depth) {
    next();  // {
    out = json::object();
    for (;;) {
      SV_TRY(skip_space());
      if (at_end()) return fail("unterminated object");
      // Tested at the top of each round, which accepts both `{}` and a trailing comma as in
      // `{a:1,}`. `{,}` still fails, since a comma is no key.
      if (peek().value == '}') {
        next();
        return {};
      }
      std::string key;
      auto c = peek().value;
      if (c == '"' || c == '\'') {
        SV_TRY(parse_string(key));
      } else if (is_ident_start(c) || c == '\\') {
        SV_TRY(parse_identifier(key));
      } else {
        return fail("expected a key");
      }
      SV_TRY(skip_space());
      if (peek().value != ':') return fail("expected `:`");
      next();
      SV_TRY(skip_space());
      json value;
      SV_TRY(parse_value(value, depth));
      // A key given twice keeps its last value, without an error.
      out[key] = std::move(value);
      SV_TRY(skip_space());
      c = peek().value;
      if (c == ',') {
        next();
      } else if (c == '}') {
        next();
        return {};
      } else if (at_end()) {
        return fail("unterminated object");
      } else {
        return fail("expected `,` or `}`");
      }
    }
  }

  sv::Status parse_array(json& out, std::size_t depth) {
    next();  // [
    out = json::array();
    for (;;) {
      SV_TRY(skip_space());
      if (at_end()) return fail("unterminated array");
      // As in parse_object, this takes `[]` and `[1,]`, the latter with one element; `[,]` fails
      // in parse_value.
      if (peek().value == ']') {
        next();
        return {};
      }
      json value;
      SV_TRY(parse_value(value, depth));
      out.push_back(std::move(value));
      SV_TRY(skip_space());
      auto c = peek().value;
      if (c == ',') {
        next();
      } else if (c == ']') {
        next();
        return {};
      } else if (at_end()) {
        return fail("unterminated array");
      } else {
        return fail("expected `,` or `]`");
      }
    }
  }

  // Four hexadecimal digits of a \u escape.
  sv::Result<char32_t> hex4() {
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(peek().value);
      if (h < 0) return fail("invalid \\u escape");
      // Consumed only once known to be a digit, so a failure points at the offending character.
      next();
      v = (v << 4) | static_cast<char32_t>(h);
    }
    return v;
  }

  // A \u escape with its surrogate pair, if any; a lone surrogate becomes U+FFFD.
  sv::Result<char32_t> unicode_escape() {
    auto hi = SV_TRY(hex4());
    if (hi >= 0xd800 && hi <= 0xdbff && peek().value == '\\' && peek(pos_ + 1).value == 'u') {
      std::size_t save = pos_;
      pos_ += 2;
      auto lo = SV_TRY(hex4());
      if (lo >= 0xdc00 && lo <= 0xdfff) {
        return 0x10000 + ((hi - 0xd800) << 10) + (lo - 0xdc00);
      }
      pos_ = save;
    }
    if (hi >= 0xd800 && hi <= 0xdfff) return char32_t{0xfffd};
    return hi;
  }

  // Starts on the opening quote, and only that same quote closes the string, so the other kind
  // needs no escape. Text is appended to `out`, which callers pass in empty.
  sv::Status parse_string(std::string& out) {
    std::size_t start = pos_;
    char32_t quote = next();
    for (;;) {
      if (at_end()) return fail_at(start, "unterminated string");
      char32_t c = next();
      if (c == quote) return {};
      // U+2028 and U+2029 are let through unescaped, which is why is_line_terminator is not used
      // here.
      if (c == '\n' || c == '\r') return fail("line break in string");
      if (c != '\\') {
        sv::utf8::append_utf8(out, c);
        continue;
      }
      if (at_end()) return fail_at(start, "unterminated string");
      char32_t e = next();
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r':
          out += '\r';
          break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case '0':
          // `\0` stands for NUL only when no digit follows; `\01` would look like an octal escape.
          if (peek().value >= '0' && peek().value <= '9') return fail("invalid escape");
          out += '\0';
          break;
        case 'x': {
          int h1 = hex_value(peek().value);
          // Looked at only when the first digit is valid: that digit is then one byte long, so
          // pos_ + 1 is the next character.
          int h2 = h1 < 0 ? -1 : hex_value(peek(pos_ + 1).value);
          if (h1 < 0 || h2 < 0) return fail("invalid \\x escape");
          pos_ += 2;
          // The two digits name a code point, not a raw byte: `\xe9` becomes U+00E9, two bytes in
          // UTF-8.
          sv::utf8::append_utf8(out, static_cast<char32_t>(h1 * 16 + h2));
          break;
        }
        case 'u': {
          auto cp = SV_TRY(unicode_escape());
          sv::utf8::append_utf8(out, cp);
          break;
        }
        case '\r':
          // Takes a CR LF pair as one line break. Left unread, the '\n' would fail in the next
          // round as a line break in the string.
          if (peek().value == '\n') next();
          break;  // line continuation
        case '\n': case 0x2028: case 0x2029:
          break;  // line continuation
        default:
          if (e >= '1' && e <= '9') return fail("invalid escape");
          sv::utf8::append_utf8(out, e);  // any other character stands for itself
      }
    }
  }

  // Takes the longest run of identifier characters and stops without an error at the first other
  // one, leaving it for the caller. `out` must be empty on entry, as the check after the loop
  // relies on it.
  sv::Status parse_identifier(std::string& out) {
    bool first = true;
    for (;;) {
      char32_t c = peek().value;
      if (c == '\\') {
        if (peek(pos_ + 1).value != 'u') return fail("invalid identifier escape");
        pos_ += 2;
        auto cp = SV_TRY(unicode_escape());
        if (first ? !is_ident_start(cp) : !is_ident_part(cp)) return fail("invalid identifier");
        sv::utf8::append_utf8(out, cp);
      } else if (!at_end() && (first ? is_ident_start(c) : is_ident_part(c))) {
        sv::utf8::append_utf8(out, next());
      } else {
        break;
      }
      first = false;
    }
    if (out.empty()) return fail("expected an identifier");
    return {};
  }

  // Tries the forms in turn after an optional sign: Infinity, NaN, hexadecimal, then decimal.
  // Integers that fit 64 bits stay integers; a fraction or exponent makes a double.
  sv::Status parse_number(json& out) {
    std::size_t start = pos_;
    bool negative = false;
    if (peek().value == '+' || peek().value == '-') negative = next() == '-';
    auto word_follows = [&](std::string_view w) { return text_.substr(pos_, w.size()) == w; };
    // Refuses a number that runs straight into a word, such as `12px` or `Infinityx`.
    auto ends_here = [&] {
      return at_end() || !is_ident_part(peek().value);
    };
    if (word_follows("Infinity")) {
      pos_ += 8;
      if (!ends_here()) return fail_at(start, "invalid number");
      out = negative ? -std::numeric_limits<double>::infinity()
                     : std::numeric_limits<double>::infinity();
      return {};
    }
    if (word_follows("NaN")) {
      pos_ += 3;
      if (!ends_here()) return fail_at(start, "invalid number");
      out = std::numeric_limits<double>::quiet_NaN();
      return {};
    }
    if (peek().value == '0' && (peek(pos_ + 1).value == 'x' || peek(pos_ + 1).value == 'X')) {
      pos_ += 2;
      std::uint64_t v = 0;
      bool overflow = false, any = false;
      while (hex_value(peek().value) >= 0) {
        any = true;
        // Checked before the shift, which would push out any of the top four bits still in use.
        if (v > (std::numeric_limits<std::uint64_t>::max() >> 4)) overflow = true;
        v = (v << 4) | static_cast<std::uint64_t>(hex_value(next()));
      }
      if (!any || !ends_here()) return fail_at(start, "invalid number");
      if (overflow) return fail_at(start, "number out of range");
      if (!negative) {
        out = v;
      } else if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        // The subtraction wraps in unsigned arithmetic: for v = 5 it gives 2^64 - 5, which
        // converts to -5. Negating after a cast would overflow for 2^63.
        out = v == 0 ? std::int64_t{0} : static_cast<std::int64_t>(0 - v);
      } else {
        out = -static_cast<double>(v);
      }
      return {};
    }
    std::size_t digits_start = pos_;
    std::size_t int_digits = 0, frac_digits = 0;
    bool is_float = false;
    // Refuses `01` but lets `0` and `0.5` pass.
    if (peek().value == '0' && peek(pos_ + 1).value >= '0' && peek(pos_ + 1).value <= '9') {
      return fail_at(start, "leading zero in number");
    }
    while (peek().value >= '0' && peek().value <= '9') {
      next();
      ++int_digits;
    }
    if (peek().value == '.') {
      is_float = true;
      next();
      while (peek().value >= '0' && peek().value <= '9') {
        next();
        ++frac_digits;
      }
    }
    if (int_digits == 0 && frac_digits == 0) return fail_at(start, "invalid number");
    if (peek().value == 'e' || peek().value == 'E') {
      is_float = true;
      next();
      if (peek().value == '+' || peek().value == '-') next();
      std::size_t exp_digits = 0;
      while (peek().value >= '0' && peek().value <= '9') {
        next();
        ++exp_digits;
      }
      if (exp_digits == 0) return fail_at(start, "invalid number");
    }
    if (!ends_here()) return fail_at(start, "invalid number");
    // Holds no sign: from_chars does not accept a leading `+`, and `negative` is applied
    // separately at the end.
    std::string digits(text_.substr(digits_start, pos_ - digits_start));
    if (!is_float) {
      // An integer: kept exact when it fits 64 bits.
      std::uint64_t v = 0;
      bool overflow = false;
      for (char d : digits) {
        auto dv = static_cast<std::uint64_t>(d - '0');
        // Asks whether v * 10 + dv would pass the maximum without computing it. With v =
        // 1844674407370955161 a last digit of 5 still fits, while 6 lowers the bound to
        // 1844674407370955160 and counts as overflow.
        if (v > (std::numeric_limits<std::uint64_t>::max() - dv) / 10) overflow = true;
        v = v * 10 + dv;
      }
      // An integer too large for its 64-bit type falls through to the double conversion below,
      // with its precision reduced.
      if (!overflow) {
        if (!negative) {
          out = v;
          return {};
        }
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          out = v == 0 ? std::int64_t{0} : static_cast<std::int64_t>(0 - v);
          return {};
        }
      }
    }
    // from_chars reads "1.", ".5" and exponents whatever the process locale says.
    double d = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    if (ec == std::errc::result_out_of_range) {
      // Too large, or too small: the exponent's sign tells which.
      bool tiny = digits.find("e-") != std::string::npos || digits.find("E-") != std::string::npos;
      // from_chars leaves d untouched when the result is out of range, so it is set here: `1e400`
      // becomes infinity and `1e-400` zero.
      d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc() || ptr != digits.data() + digits.size()) {
      return fail_at(start, "invalid number");
    }
    // Applying the sign last keeps `-0.0` a negative zero, whereas `-0` was returned above as the
    // integer 0.
    out = negative ? -d : d;
    return {};
  }

  // Only a view: the caller's text must outlive the parser. The tree holds its own copies of
  // strings.
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

sv::Result<nlohmann::json> parse(std::string_view text) { return Parser(text).run(); }

}  // namespace sv::json5

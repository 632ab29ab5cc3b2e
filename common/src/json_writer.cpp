#include "sorvanti/json_writer.h"

#include <nlohmann/json.hpp>

#include <charconv>

#include "sorvanti/utf8.h"

namespace sv {

void JsonWriter::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (first_.back()) {
    first_.back() = false;
  } else {
    put(',');
  }
}

void JsonWriter::open(char c) {
  separate();
  put(c);
  first_.push_back(true);
}

void JsonWriter::close(char c) {
  put(c);
  first_.pop_back();
}

void JsonWriter::key(std::string_view k) {
  separate();
  string(k);
  put(':');
  after_key_ = true;
}

void JsonWriter::value(std::string_view s) {
  separate();
  string(s);
}

void JsonWriter::value(std::int64_t n) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  append(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

void JsonWriter::value(std::nullptr_t) {
  separate();
  append("null");
}

void JsonWriter::string(std::string_view s) {
  bool wide = false;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      wide = true;
      break;
    }
  }
  if (wide && !utf8::valid_utf8(s)) {
    // Rare: the serialiser's own replacement, so that the text matches it byte for byte.
    append(nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  put('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': append("\\\""); break;
      case '\\': append("\\\\"); break;
      case '\b': append("\\b"); break;
      case '\f': append("\\f"); break;
      case '\n': append("\\n"); break;
      case '\r': append("\\r"); break;
      case '\t': append("\\t"); break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        append(std::string_view(esc, sizeof esc));
      }
    }
  }
  append(s.substr(run));
  put('"');
}

}  // namespace sv

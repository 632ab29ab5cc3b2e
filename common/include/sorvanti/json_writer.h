// Writes JSON text straight into a byte buffer, for answers too large to build as a tree first
// (a year of calendar rows). The text is exactly what nlohmann's compact dump gives for the
// same value: the same escapes (\u00xx in lower case), UTF-8 kept as it is, and invalid UTF-8
// replaced by U+FFFD the way that dump replaces it.
//
//   sv::JsonWriter w;
//   w.begin_array();
//   w.begin_object();
//   w.field("id", std::int64_t{7});
//   w.field("name", std::optional<std::string>{});  // null
//   w.end_object();
//   w.end_array();
//   std::string text = std::move(w).take();
//
// A writer given a text continues after it (the text belongs to no value): a large answer is
// written into the buffer it goes out in, behind what the buffer already begins with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sv {

class JsonWriter {
 public:
  JsonWriter() = default;
  explicit JsonWriter(std::string start) : out_(std::move(start)), len_(out_.size()) {}

  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  // An object's key; the next value written is its value.
  void key(std::string_view k);
  void value(std::string_view s);
  void value(const std::string& s) { value(std::string_view(s)); }
  void value(const char* s) { value(std::string_view(s)); }
  void value(std::int64_t n);
  void value(std::nullptr_t);
  void value(const std::optional<std::string>& s) { s ? value(std::string_view(*s)) : value(nullptr); }
  void value(const std::optional<std::string_view>& s) { s ? value(*s) : value(nullptr); }
  void value(const std::optional<std::int64_t>& n) { n ? value(*n) : value(nullptr); }

  // A key and its value.
  template <class T>
  void field(std::string_view k, const T& v) {
    key(k);
    value(v);
  }

  // Room for about this many bytes more.
  void reserve(std::size_t n);
  // Bytes written so far (with the text the writer was given).
  std::size_t size() const { return len_; }
  std::string take() &&;

 private:
  void open(char c);
  void close(char c);
  void separate();
  // At least `n` bytes of room behind the text; what is written there counts once `len_` moves.
  char* room(std::size_t n) {
    if (out_.size() - len_ < n) grow(n);
    return out_.data() + len_;
  }
  void grow(std::size_t n);
  void reallocate(std::size_t capacity);
  void put(char c) {
    *room(1) = c;
    ++len_;
  }
  void string(std::string_view s);
  void replace_invalid(std::string_view s);

  // Its size is the room given out so far; the text is its first `len_` bytes.
  std::string out_;
  std::size_t len_ = 0;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

// Appends `s` as a JSON string, with the writer's escapes (invalid UTF-8 replaced the same way):
// for text written by hand around it, such as the session store's indented file.
void append_json_string(std::string& out, std::string_view s);

}  // namespace sv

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
//   auto bytes = std::move(w).take();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sv {

class JsonWriter {
 public:
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  // An object's key; the next value written is its value.
  void key(std::string_view k);
  void value(std::string_view s);
  void value(const std::string& s) { value(std::string_view(s)); }
  void value(std::int64_t n);
  void value(std::nullptr_t);
  void value(const std::optional<std::string>& s) { s ? value(std::string_view(*s)) : value(nullptr); }
  void value(const std::optional<std::int64_t>& n) { n ? value(*n) : value(nullptr); }

  // A key and its value.
  template <class T>
  void field(std::string_view k, const T& v) {
    key(k);
    value(v);
  }

  // Room for about this many bytes more.
  void reserve(std::size_t n) { out_.reserve(out_.size() + n); }
  std::size_t size() const { return out_.size(); }
  std::vector<std::uint8_t> take() && { return std::move(out_); }

 private:
  void open(char c);
  void close(char c);
  void separate();
  // Bytes of the same type, so that the copy is one memmove.
  void append(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    out_.insert(out_.end(), p, p + s.size());
  }
  void put(char c) { out_.push_back(static_cast<std::uint8_t>(c)); }
  void string(std::string_view s);

  std::vector<std::uint8_t> out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

}  // namespace sv

#include "sorvanti/json_writer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#include <sys/mman.h>

#include "sorvanti/utf8.h"

namespace sv {

namespace {

static_assert(std::endian::native == std::endian::little, "the groups of eight bytes are read low byte first");

// The high bit of each of eight bytes that is below 0x20, a quote, a backslash or 0x80 and
// above: what a text cannot hold as it is. The lowest one set is always such a byte.
inline std::uint64_t special_bytes(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // Each has the high bit of a byte set where that byte is what it looks for (and may set it in
  // bytes above one that is: the answer stays right).
  const std::uint64_t below_space = x - kOnes * 0x20;
  const std::uint64_t quote = x ^ (kOnes * '"');
  const std::uint64_t backslash = x ^ (kOnes * '\\');
  const std::uint64_t found = below_space | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | x;
  return found & kHigh;
}

// Room is handed out in steps of this much at least, so that the buffer is filled while the
// bytes just made ready are still in the cache.
constexpr std::size_t kRoomStep = 64 * 1024;

// Room asked for at once from this size on is made ready before it is written.
constexpr std::size_t kMadeReadyAtOnce = 4 * 1024 * 1024;

}  // namespace

void JsonWriter::reallocate(std::size_t capacity) {
  // Only the text is carried over, never the room behind it.
  out_.resize(len_);
  out_.reserve(capacity);
}

void JsonWriter::grow(std::size_t n) {
  const std::size_t want = len_ + std::max(n, kRoomStep);
  if (want > out_.capacity()) reallocate(std::max(want, out_.capacity() * 2));
  out_.resize(want);
}

void JsonWriter::reserve(std::size_t n) {
  if (len_ + n > out_.capacity()) reallocate(len_ + n);
  if (n < kMadeReadyAtOnce) return;
  // Room asked for is about to be filled: its pages are made ready in one call rather than one
  // fault at a time (kernels without it refuse the call, and the pages fault in as before).
  constexpr std::uintptr_t kPage = 4096;
  const auto first = (reinterpret_cast<std::uintptr_t>(out_.data() + len_) + kPage - 1) & ~(kPage - 1);
  const auto last = reinterpret_cast<std::uintptr_t>(out_.data() + len_ + n) & ~(kPage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

std::string JsonWriter::take() && {
  out_.resize(len_);
  len_ = 0;
  return std::move(out_);
}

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
  char* at = room(24);
  auto [end, ec] = std::to_chars(at, at + 24, n);
  (void)ec;
  len_ += static_cast<std::size_t>(end - at);
}

void JsonWriter::value(std::nullptr_t) {
  separate();
  std::memcpy(room(4), "null", 4);
  len_ += 4;
}

namespace {

// The eight bytes a last group may write past the text's end.
constexpr std::size_t kGroupSlack = 8;

// Writes `s` in quotes at `o`, which has room for what it becomes and kGroupSlack bytes more;
// answers the end of what was written, or none when `s` is not valid UTF-8 (what was written is
// then of no use).
char* write_quoted(char* o, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  *o++ = '"';
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    // Eight bytes at a time: all of them copied, and those before the first one that asks for
    // something counted.
    const auto left = static_cast<std::size_t>(end - p);
    const std::size_t group = left < 8 ? left : 8;
    std::uint64_t x = 0;
    if (group == 8) {
      std::memcpy(&x, p, 8);
    } else if (end - s.data() >= 8) {
      // The text's last eight bytes, moved down to the ones left (one whole load: bytes put
      // together in memory one by one would stall the load that reads them).
      std::memcpy(&x, end - 8, 8);
      x >>= 8 * (8 - group);
    } else {
      for (std::size_t k = 0; k < group; ++k) x |= std::uint64_t{static_cast<unsigned char>(p[k])} << (8 * k);
    }
    std::uint64_t found = special_bytes(x);
    if (group < 8) found &= (std::uint64_t{1} << (8 * group)) - 1;
    std::memcpy(o, &x, 8);
    if (found == 0) {
      o += group;
      p += group;
      continue;
    }
    const auto plain = static_cast<std::size_t>(__builtin_ctzll(found) >> 3);
    o += plain;
    p += plain;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const int n = utf8::multibyte_length(p, end);
      if (n <= 0) return nullptr;
      for (int k = 0; k < n; ++k) *o++ = p[k];
      p += n;
      continue;
    }
    ++p;
    *o++ = '\\';
    switch (c) {
      case '"': *o++ = '"'; break;
      case '\\': *o++ = '\\'; break;
      case '\b': *o++ = 'b'; break;
      case '\f': *o++ = 'f'; break;
      case '\n': *o++ = 'n'; break;
      case '\r': *o++ = 'r'; break;
      case '\t': *o++ = 't'; break;
      default:
        *o++ = 'u';
        *o++ = '0';
        *o++ = '0';
        *o++ = kHex[c >> 4];
        *o++ = kHex[c & 15];
    }
  }
  *o++ = '"';
  return o;
}

// Rare: the serialiser's own replacement of invalid UTF-8, so that the text matches it byte for
// byte.
std::string replaced_invalid(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void JsonWriter::string(std::string_view s) {
  // The longest a text can become: every byte as \u00xx, and the quotes.
  char* const start = room(s.size() * 6 + 2 + kGroupSlack);
  char* const end = write_quoted(start, s);
  if (end == nullptr) {
    replace_invalid(s);
    return;
  }
  len_ += static_cast<std::size_t>(end - start);
}

void JsonWriter::replace_invalid(std::string_view s) {
  const std::string replaced = replaced_invalid(s);
  std::memcpy(room(replaced.size()), replaced.data(), replaced.size());
  len_ += replaced.size();
}

void append_json_string(std::string& out, std::string_view s) {
  // Room for exactly what the text becomes: a quote or backslash takes two bytes, another
  // control character six (\u00xx), anything else one.
  std::size_t grows = 0;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    grows += c < 0x20 ? 5 : (c == '"' || c == '\\') ? 1 : 0;
  }
  const std::size_t old = out.size();
  out.resize(old + s.size() + grows + 2 + kGroupSlack);
  char* const end = write_quoted(out.data() + old, s);
  if (end == nullptr) {
    out.resize(old);
    out += replaced_invalid(s);
    return;
  }
  out.resize(static_cast<std::size_t>(end - out.data()));
}

}  // namespace sv

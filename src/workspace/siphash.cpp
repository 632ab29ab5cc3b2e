/*
 * Computes a keyed 64-bit digest by mixing the input into four words, eight bytes at a time, then
 * running extra rounds and folding the words into one. The result depends only on the bytes and
 * the two keys.
 */
#include "workspace/siphash.h"

namespace sorvanti::workspace {
namespace {

// b must be 1 to 63, since shifting by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }

  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Little-endian word of `n` bytes (n <= 8).
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t m = 0;
  // Runs from the last byte down: bytes 01 02 give 0x02, then 0x0201.
  for (std::size_t k = n; k-- > 0;) m = (m << 8) | p[k];
  return m;
}

}  // namespace

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  State s{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1, 0x6c7967656e657261ULL ^ k0,
          0x7465646279746573ULL ^ k1};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t len = bytes.size();
  // For 11 bytes, full is 8 and three bytes remain for the last block.
  const std::size_t full = len - len % 8;
  for (std::size_t i = 0; i < full; i += 8) s.compress(load_le(p + i, 8));
  // The last block: the remaining bytes, and the total length's low byte in the top byte.
  s.compress(load_le(p + full, len % 8) | (static_cast<std::uint64_t>(len & 0xff) << 56));
  s.v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace sorvanti::workspace

#include "sorvanti/base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace sv {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // EVP_EncodeBlock takes an int length: encode in pieces of a multiple of three bytes.
  constexpr std::size_t kPiece = std::size_t{3} << 28;
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  std::size_t written = 0;
  for (std::size_t done = 0; done < bytes.size(); done += kPiece) {
    std::size_t n = std::min(kPiece, bytes.size() - done);
    written += static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(out.data() + written), bytes.data() + done, static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

}  // namespace sv

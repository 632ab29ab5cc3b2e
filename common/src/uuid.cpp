/*
 * Makes random version 4 UUIDs as lower-level bytes first, then as hex text with dashes.
 */
#include "sorvanti/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

#include "sorvanti/text.h"

namespace sv {

namespace {

// 16 bytes from the kernel's random source; std::random_device if that is not available.
void random_bytes(unsigned char (&b)[16]) {
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop asks
  // again for the remainder.
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      std::random_device rd;
      std::uniform_int_distribution<unsigned> byte(0, 255);
      for (; got < sizeof b; ++got) b[got] = static_cast<unsigned char>(byte(rd));
    }
  }
}

}  // namespace

std::string uuid_v4() {
  unsigned char b[16];
  random_bytes(b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits become 10, so the fourth group starts with 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  const std::string h = text::hex(b, sizeof b);
  return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) + '-' + h.substr(20);
}

}  // namespace sv

// The Deflate64 decoder (zip method 9) on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "skills/deflate64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)sorvanti::skills::inflate64(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

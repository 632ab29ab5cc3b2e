// The zip central directory reader (downloaded skill archives) on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "skills/zip_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::FILE* file = ::fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
  if (!file) return 0;
  if (auto index = sorvanti::skills::read_zip_index(file)) {
    for (const auto& entry : *index) (void)sorvanti::skills::zip_data_offset(file, entry);
  }
  std::fclose(file);
  return 0;
}

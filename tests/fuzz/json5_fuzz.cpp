// The JSON5 reader (project configuration files) on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sorvanti/json5.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = sv::json5::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (value) (void)value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}

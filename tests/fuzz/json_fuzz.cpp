// The strict JSON reader (every record file and call argument) on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sorvanti/jsonkit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = sv::jsonkit::parse_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (parsed) (void)parsed->value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}

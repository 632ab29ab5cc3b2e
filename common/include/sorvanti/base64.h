// Base64 over OpenSSL's encoder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sv {

// Standard base64 with padding, no line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace sv

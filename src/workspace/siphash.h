// SipHash-1-3: the 64-bit keyed hash that names workspaces (one compression round per 8-byte
// block, three finalisation rounds).
#pragma once

#include <cstdint>
#include <string_view>

namespace sorvanti::workspace {

// The 64-bit digest of `bytes` under the keys k0 and k1.
std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

}  // namespace sorvanti::workspace

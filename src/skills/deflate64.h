// A decoder for Deflate64 ("enhanced deflate", zip method 9), the one zip method the archive
// library does not read. Deflate64 is Deflate with a 64 KiB window, length code 285 carrying 16
// extra bits (lengths 3 to 65538) and the distance codes 30 and 31 (distances up to 65536).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "sorvanti/result.h"

namespace sorvanti::skills {

// Fills `buf` with up to `size` compressed bytes; answers how many (0 at the end of input), or
// fails with a text.
using Deflate64Source = std::function<sv::Result<std::size_t>(std::uint8_t* buf, std::size_t size)>;
// Takes the next piece of decoded output; a failure (for example a size cap) stops decoding and
// is passed on unchanged.
using Deflate64Sink = std::function<sv::Status(std::string_view piece)>;

// Decodes one Deflate64 stream up to its final block. Failure texts name the fault ("invalid
// block type", "invalid distance too far back", "unexpected end of data", ...).
sv::Status inflate64(const Deflate64Source& source, const Deflate64Sink& sink);

// The same over a buffer in memory, answering the whole output; for tests and small entries.
sv::Result<std::string> inflate64(std::string_view compressed);

}  // namespace sorvanti::skills

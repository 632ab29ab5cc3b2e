// A small reader of a zip file's central directory (ZIP64 included): where each entry's data
// lies and how it is compressed. The archive library unpacks every method but Deflate64; this
// index finds the Deflate64 entries so that our own decoder can unpack them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "sorvanti/result.h"

namespace sorvanti::skills {

struct ZipIndexEntry {
  std::string raw_name;
  bool utf8_flag = false;
  bool encrypted = false;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  std::optional<std::uint32_t> unix_mode;  // file type and mode when made on Unix, if recorded
};

// Reads the central directory of an open zip file. Errors name the fault ("no end of central
// directory record", "truncated central directory", ...).
sv::Result<std::vector<ZipIndexEntry>> read_zip_index(std::FILE* file);

// The offset of an entry's data: after its local header, name and extra field.
sv::Result<std::uint64_t> zip_data_offset(std::FILE* file, const ZipIndexEntry& entry);

}  // namespace sorvanti::skills

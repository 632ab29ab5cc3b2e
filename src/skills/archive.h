// Unpacking a downloaded skill archive (zip or tar.gz) into a folder, safely: only regular files
// and folders are created, every name is cleaned and kept inside the target, and the work is
// capped against archive bombs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sorvanti/result.h"

namespace sorvanti::skills {

struct ExtractLimits {
  std::uint64_t max_total_bytes = 512ull * 1024 * 1024;  // bytes written, all entries together
  std::uint64_t max_entries = 10000;                     // entries read, skipped ones included
  std::size_t max_depth = 32;                            // folder levels of one entry's name
};

// Where an unpacking failed, so the caller can word its message.
enum class ExtractStage {
  Open,     // the archive file could not be opened or is not of its kind
  Read,     // the zip directory could not be read
  Extract,  // an entry could not be unpacked or written, or a cap was reached
};

struct ExtractError {
  ExtractStage stage;
  std::string text;
};

struct ExtractReport {
  std::uint64_t files = 0;
  std::uint64_t folders = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> skipped;  // one warning text per entry not unpacked
};

// Unpacks a zip archive (stored, deflate, deflate64, bzip2, LZMA, XZ and zstd entries) into
// `target`, which must exist. Links, hard links, devices, FIFOs and sockets are skipped with a
// warning. An unsafe name (see clean_entry_name) refuses the whole archive; for zip every name
// is checked before anything is written. An entry is written up to its declared size only, and
// one whose data ends elsewhere fails. Only the execute bits of an entry's mode are kept (0755
// or 0644) and no owner is set.
sv::Result<ExtractReport, ExtractError> extract_zip(const std::filesystem::path& archive,
                                                    const std::filesystem::path& target,
                                                    const ExtractLimits& limits = {});

// The same for a gzip-compressed tar archive, read through a 32 KiB buffer.
sv::Result<ExtractReport, ExtractError> extract_tar_gz(const std::filesystem::path& archive,
                                                       const std::filesystem::path& target,
                                                       const ExtractLimits& limits = {});

// The relative components of an entry name ("." steps and doubled "/" dropped), or none for a
// name that names nothing ("./"). An unsafe name fails with a text that refuses the archive: a
// NUL byte, a backslash, a leading "/", a drive letter, a ".." step, or a part longer than the
// system allows. Exposed for tests.
sv::Result<std::optional<std::vector<std::string>>> clean_entry_name(std::string_view name);

// A zip entry name as UTF-8: as stored when the UTF-8 flag is set or the bytes are valid UTF-8,
// otherwise decoded from code page 437.
std::string zip_name_to_utf8(std::string_view raw, bool utf8_flag);

}  // namespace sorvanti::skills

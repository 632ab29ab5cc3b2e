// File helpers shared by every module that writes files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "sorvanti/result.h"

namespace sv::fsutil {

// Writes the whole file through a temporary file in the same folder (written, flushed to disk,
// then renamed over the target), so a crash never leaves a half-written file. The file gets
// `mode` (0600 for anything holding user data). The error is the system's text. Temporary files
// an earlier write left in the folder (killed before its rename) are removed first.
sv::Status atomic_write(const std::filesystem::path& path, std::string_view content,
                        std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_write);

// Creates the folder and its missing parents; new folders get 0700.
sv::Status create_private_dirs(const std::filesystem::path& dir);

// Reads a whole file.
sv::Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace sv::fsutil

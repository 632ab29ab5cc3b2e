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

// Reads a whole file (the one whole-file reader of the program). The error is the system's
// text; read_file_errno gives the error number instead, for callers with their own wording.
sv::Result<std::string> read_file(const std::filesystem::path& path);
sv::Result<std::string, int> read_file_errno(const std::filesystem::path& path);

// Copies the tree at `src` into `dst` (created with any missing parents). Only folders and
// regular files are copied; symbolic links, FIFOs, sockets and devices are skipped, and no link
// is followed. Files already in `dst` with the same name are replaced, others kept. A
// destination that is the source or lies inside it is refused. Error texts:
//   "Source is not a directory: {src}"
//   "Failed to copy {src} -> {dst}: the destination lies inside the source"
//   "Failed to create dir {dir}: {cause}"
//   "Failed to read dir {dir}: {cause}"
//   "Failed to copy {file} -> {target}: {cause}"
// A copy that fails part-way leaves what it copied so far.
sv::Status copy_dir_recursive(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace sv::fsutil

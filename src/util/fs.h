// Folder copy used when a skill folder is imported.
#pragma once

#include <filesystem>

#include "sorvanti/result.h"

namespace sorvanti::util {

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

}  // namespace sorvanti::util

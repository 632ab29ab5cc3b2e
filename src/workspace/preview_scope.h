// Which files the page may preview. Preview paths come from the agent (the artifacts its tools
// report), so every one is resolved to its real path, links followed, and allowed only inside
// the folders the page may show: the active workspace, its authorised folders and the
// program's own data the views need. Anything else is refused before a byte is read.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sorvanti/result.h"

namespace sorvanti::workspace {

// The folders as real paths (links followed), in the given order without repeats. Blank
// entries, relative paths and folders that do not exist (or are not folders) are dropped: a
// root that is not there allows nothing.
std::vector<std::filesystem::path> preview_roots(const std::vector<std::string>& folders);

// The folders of the active workspace a preview may read from, as given: a local workspace's
// folder and its authorised folders (its settings file's authorizedRoots), without exact
// repeats. A settings file that cannot be read leaves the folder alone; a remote workspace, or
// none active, gives nothing.
// Errors: the registry's own ("Failed to read {}: {}", "Failed to parse {}: {}").
sv::Result<std::vector<std::string>> active_preview_folders(const std::filesystem::path& app_data_dir);

// The real path of `requested` when it is a regular file inside one of `roots` (as
// `preview_roots` gives them). Only absolute paths are taken. Errors:
// "Preview path is empty", "Preview path must be absolute: {}", "File not found: {}",
// "Not a file: {}", "Path is outside the workspace: {}".
sv::Result<std::filesystem::path> resolve_preview_path(std::string_view requested,
                                                       const std::vector<std::filesystem::path>& roots);

}  // namespace sorvanti::workspace

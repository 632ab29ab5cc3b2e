// File operations of the workspace files, with the error texts the commands answer.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "sorvanti/result.h"

namespace sorvanti::workspace {

// The system's text of an error: "<message> (os error <n>)".
std::string os_error_text(const std::error_code& ec);

// Whether something (a dangling link included) is at the path.
bool exists_here(const std::filesystem::path& p);

// Creates the folder with its missing parents; the error is the system's text.
sv::Status make_dirs(const std::filesystem::path& dir);

// Replaces the file through a temporary file in the same folder (mode 0644, or 0600 when
// `private_file`); the error is the system's text.
sv::Status replace_file(const std::filesystem::path& file, std::string_view text, bool private_file = false);
// The same; "Failed to write {path}: {cause}".
sv::Status write_text_file(const std::filesystem::path& file, std::string_view text,
                           bool private_file = false);

// Reads a whole file; "Failed to read {path}: {cause}".
sv::Result<std::string> read_text_file(const std::filesystem::path& file);

}  // namespace sorvanti::workspace

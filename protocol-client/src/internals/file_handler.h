// The agent's access to files: "fs/read_text_file" and "fs/write_text_file", limited to the
// folders the client allows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acp/error.h"

namespace acp::internals {

inline constexpr std::uint64_t kFileAccessDefaultMaxSize = 10 * 1024 * 1024;

struct FileHandler {
  std::filesystem::path base_dir;
  std::shared_ptr<const std::vector<std::filesystem::path>> allowed_dirs;
  std::uint64_t max_size = kFileAccessDefaultMaxSize;
  bool read_only = false;

  // base_dir; allowed folders as given (relative ones joined to base_dir), or [base_dir] when
  // `allowed` is absent.
  static FileHandler make(std::filesystem::path base_dir,
                          const std::optional<std::vector<std::filesystem::path>>& allowed,
                          std::optional<std::uint64_t> max_size, std::optional<bool> read_only);
};

// The path as given when absolute, else joined to `base`. No file system access.
std::filesystem::path resolve_agent_path(const std::filesystem::path& base,
                                         const std::string& path);

// Whether the path lies in one of the allowed folders. Both sides are made absolute, ".."
// removed and links resolved (as far as the path exists) before they are compared component by
// component, so neither "../" nor a link inside an allowed folder can reach outside it.
// Refusals write the WARN line "Path not allowed: {}".
bool check_file_path(const FileHandler& handler, const std::filesystem::path& resolved);

// Blocking: run them on the blocking pool. Errors: Validation "Access denied: {}",
// "Not a file: {}", "File too large: {} bytes (max: {})", "File system is read-only"; Io with
// the system's text.
VResult<std::string> read_text_file(const FileHandler& handler, const std::string& path,
                                    std::optional<std::uint64_t> line,
                                    std::optional<std::uint64_t> limit);
VResult<void> write_text_file(const FileHandler& handler, const std::string& path,
                              const std::string& content);

// Line selection of a read: `line` counts from 1 (0 means the first line), `limit` lines at
// most; a range past the end is clamped and gives the empty text.
std::string select_lines(const std::string& text, std::optional<std::uint64_t> line,
                         std::optional<std::uint64_t> limit, std::uint64_t* selected = nullptr);

}  // namespace acp::internals

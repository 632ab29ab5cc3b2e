// File helpers shared by every module that writes files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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

// Reads a whole file (the one whole-file reader of the program). Only regular files are read:
// the file is opened non-blocking and checked on the opened descriptor, so a FIFO or a device
// never blocks the caller; anything else fails with EINVAL ("not a regular file" in the text).
// A file larger than `max_size` (when given) fails with EFBIG. The error is the system's text;
// read_file_errno gives the error number instead, for callers with their own wording.
sv::Result<std::string> read_file(const std::filesystem::path& path,
                                  std::optional<std::uint64_t> max_size = std::nullopt);
sv::Result<std::string, int> read_file_errno(const std::filesystem::path& path,
                                             std::optional<std::uint64_t> max_size = std::nullopt);

// What copy_tree passes over, and why (for the caller's log).
enum class CopySkip {
  Link,          // a symbolic link, with links not followed
  LinkOutside,   // a link that leads outside the folder that holds it, or nowhere
  LinkedFolder,  // a link to a folder (it would be copied twice, or loop)
  Special,       // a FIFO, socket or device
};

// The rules of one tree copy.
struct CopyRules {
  // Off: no link is followed or copied. On: a link to a regular file inside the folder that
  // holds the link is copied as that file; other links are passed over.
  bool follow_file_links_inside = false;
  // Told of each entry passed over; may be empty.
  std::function<void(const std::filesystem::path& entry, CopySkip why)> skipped;
};

// Where a tree copy stopped: the step, the folder or file it was at (and a file's target), and
// the system's text of the cause. Each caller words it.
struct CopyFailure {
  enum class Step { CreateDir, ReadDir, ReadEntry, CopyFile };
  Step step = Step::ReadEntry;
  std::filesystem::path path;
  std::filesystem::path target;
  std::string cause;
};

// Copies the tree below `src` into `dst` (created with any missing parents), folders by
// recursion and regular files by a copy that replaces a file of the same name (never through a
// link at the target; the source's mode is kept). Each folder's entries are read first and
// copied in name order. Other files in `dst` are kept; a copy that fails part-way leaves what it
// copied so far. No check of where `dst` lies: copy_dir_recursive below adds those.
sv::Result<void, CopyFailure> copy_tree(const std::filesystem::path& src, const std::filesystem::path& dst,
                                        const CopyRules& rules);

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

// Whether `path` is `root` or lies below it, compared component by component after a lexical
// normalisation ("/a/./b/../c" is "/a/c"). A trailing separator on either side changes nothing,
// "/a/bc" is not below "/a/b", and a relative path is never below an absolute one. Links are not
// resolved here: callers guarding a boundary pass canonical paths.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

// A folder's path written one way, so that two spellings of one folder compare equal: lexically
// normal ("/a/./b//c/../d" is "/a/b/d") and without a trailing separator ("/a/b/" is "/a/b").
// Nothing on disk is read. A path that already has that form comes back as it is without being
// taken apart, which is what almost every stored folder is.
std::string normal_folder(std::string_view path);

// Writes all of `data` to `fd`, again after an interrupted or partial write. Answers 0 when all
// was written, else the errno value.
int write_all(int fd, std::string_view data);

// Flushes a folder's entries (a file created, renamed or removed in it) to disk; a folder that
// cannot be opened is passed over.
void sync_dir(const std::filesystem::path& dir);

// Marks a descriptor close-on-exec (sockets opened through Asio are not), so that no program
// started later inherits it. Ignores an invalid descriptor.
void set_close_on_exec(int fd);

}  // namespace sv::fsutil

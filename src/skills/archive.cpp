/*
 * Unpacks zip and gzipped tar archives into a target folder that must already exist, within caps
 * on entries, depth and total bytes. Both extract functions run libarchive through one shared
 * loop, which takes each entry through the same steps: count it, clean its name into components,
 * then make a folder, write a file or note it as skipped. One TreeWriter serves a whole extraction
 * and fills the caller's report by reference. A zip has its names checked up front, and gets a
 * second pass with a separate decoder when the library met Deflate64 entries. Errors carry the
 * stage at which they arose.
 */
#include "skills/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>

#include "skills/deflate64.h"
#include "skills/zip_index.h"
#include "sorvanti/log.h"
#include "sorvanti/sys_error.h"
#include "sorvanti/utf8.h"

namespace sorvanti::skills {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "sorvanti::skills::archive";
constexpr std::size_t kTarReadBuffer = 32768;
// The library's error text names the same method number, and unpack_with_library matches on that
// text, so the two must stay in step.
constexpr std::uint16_t kMethodDeflate64 = 9;

using sv::sys_error;

// Code page 437, bytes 0x80 to 0xFF.
constexpr std::array<char16_t, 128> kCp437 = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8,
    0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2,
    0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1,
    0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD,
    0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562,
    0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534,
    0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560,
    0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393,
    0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6,
    0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0,
    0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Writes entries below one target folder. Every step goes through folder handles opened
// without following links, so nothing can lead the writes outside the target, whatever the
// names say or whatever appears on the disk meanwhile.
class TreeWriter {
 public:
  // Limits and report are kept as references and must outlive the writer. The constructor cannot
  // answer an error, so it keeps errno for ready(), which has to be asked before the first write.
  // O_NOFOLLOW makes the open fail if the target's last component is itself a link.
  TreeWriter(const fs::path& target, const ExtractLimits& limits, ExtractReport& report)
      : limits_(limits), report_(report), target_length_(target.native().size()) {
    root_ = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root_ < 0) open_error_ = errno;
  }
  ~TreeWriter() {
    if (root_ >= 0) ::close(root_);
  }
  // A copy would close root_ a second time.
  TreeWriter(const TreeWriter&) = delete;
  TreeWriter& operator=(const TreeWriter&) = delete;

  sv::Status ready() const {
    if (root_ < 0) return sv::err(fmt::format("cannot open the target folder: {}", sys_error(open_error_)));
    return {};
  }

  // Counts one entry against the entry cap.
  sv::Status count_entry() {
    // The loop counts an entry before looking at its name or type, so skipped links and folders
    // use up the cap too. With a cap of 2, the third call raises entries_ to 3 and fails.
    if (++entries_ > limits_.max_entries) {
      return sv::err(fmt::format("archive has more than {} entries", limits_.max_entries));
    }
    return {};
  }

  // The text goes to the log as it stands, so callers pass entry names through escape_control
  // first.
  void skip(std::string text) {
    SV_WARN("{}", text);
    report_.skipped.push_back(std::move(text));
  }

  // The cleaned components of a name, or none for a name that names no file ("./"). An unsafe
  // name refuses the whole archive, as does one deeper than the cap or longer than a path may
  // be here.
  sv::Result<std::optional<std::vector<std::string>>> components(std::string_view name) {
    auto parts = clean_entry_name(name);
    if (!parts) return sv::err(std::move(parts).error());
    if (!*parts) return parts;
    if ((*parts)->size() > limits_.max_depth) {
      return sv::err(fmt::format("archive entry nests deeper than {} levels: {}", limits_.max_depth,
                                 sv::log::escape_control(name)));
    }
    // Each component costs its own bytes plus one slash: a 6-byte target with "a/b.txt" gives 6 +
    // 2 + 6 = 14. The check is needed here because files are opened one component at a time, where
    // the system would not object to the length of the whole path. PATH_MAX includes the closing
    // NUL, hence >= below.
    std::size_t length = target_length_;
    for (const auto& part : **parts) length += 1 + part.size();
    if (length >= PATH_MAX) {
      return sv::err(fmt::format("the archive is refused: entry \"{}\" makes a path longer than {} bytes",
                                 sv::log::escape_control(name), PATH_MAX - 1));
    }
    return parts;
  }

  // Opens (creating as needed) the folder made of the first `count` components.
  sv::Result<int> open_dirs(const std::vector<std::string>& parts, std::size_t count) {
    // The loop closes each handle once it has the next one, so it starts from a duplicate and
    // root_ stays open for later entries. With a count of 0 the duplicate itself is answered. The
    // caller owns the result and must close it.
    int fd = ::dup(root_);
    if (fd < 0) return sv::err(sys_error(errno));
    for (std::size_t i = 0; i < count; ++i) {
      const char* name = parts[i].c_str();
      // EEXIST is the normal case for the second file in a folder, and only folders made here are
      // counted. It also comes back when a file or link holds the name; the openat below then
      // refuses it through O_DIRECTORY and O_NOFOLLOW.
      if (::mkdirat(fd, name, 0755) == 0) {
        ++report_.folders;
      } else if (errno != EEXIST) {
        int e = errno;
        ::close(fd);
        return sv::err(fmt::format("cannot create folder {}: {}", parts[i], sys_error(e)));
      }
      int next = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // errno is saved before close, which may overwrite it.
      int e = errno;
      ::close(fd);
      if (next < 0) return sv::err(fmt::format("cannot open folder {}: {}", parts[i], sys_error(e)));
      fd = next;
    }
    return fd;
  }

  sv::Status make_dir(const std::vector<std::string>& parts) {
    auto fd = SV_TRY(open_dirs(parts, parts.size()));
    ::close(fd);
    return {};
  }

  // Creates (or replaces) a regular file and answers its descriptor. Mode: rw for the owner,
  // read for the others, execute bits only when the archive marked the file executable.
  sv::Result<int> create_file(const std::vector<std::string>& parts, bool executable) {
    // The list must not be empty, or size() - 1 would wrap around. components() ensures this by
    // answering none in place of an empty list.
    auto dir = SV_TRY(open_dirs(parts, parts.size() - 1));
    // The mode is applied twice: openat reduces it by the process umask and ignores it for a file
    // that already exists, so fchmod sets it exactly afterwards.
    mode_t mode = executable ? 0755 : 0644;
    const char* name = parts.back().c_str();
    // A previous entry of the same name that is not a regular file is not replaced.
    int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    int e = errno;
    ::close(dir);
    if (fd < 0) return sv::err(fmt::format("cannot create file {}: {}", parts.back(), sys_error(e)));
    // The type is read from the open descriptor, not from the name, so it describes the very
    // object that will be written. The open can succeed on a device node, for example.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return sv::err(fmt::format("cannot create file {}: not a regular file", parts.back()));
    }
    ::fchmod(fd, mode);
    ++report_.files;
    return fd;
  }

  // Writes a piece of an entry's data, counting it against the byte cap first.
  sv::Status write(int fd, const void* data, std::size_t size) {
    // bytes grows only after passing this test, so the subtraction cannot wrap, while adding size
    // to bytes could overflow. With a cap of 100 and 90 bytes written, 10 more pass and 11 are
    // refused before reaching the disk.
    if (size > limits_.max_total_bytes - report_.bytes) {
      return sv::err(fmt::format("archive unpacks to more than {} bytes", limits_.max_total_bytes));
    }
    const char* p = static_cast<const char*>(data);
    std::size_t done = 0;
    // write may take fewer bytes than offered, so the loop goes on from where it stopped. A call
    // interrupted by a signal is tried again.
    while (done < size) {
      ssize_t n = ::write(fd, p + done, size - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return sv::err(fmt::format("cannot write: {}", sys_error(errno)));
      }
      done += static_cast<std::size_t>(n);
    }
    report_.bytes += size;
    return {};
  }

 private:
  const ExtractLimits& limits_;
  ExtractReport& report_;
  std::size_t target_length_ = 0;
  int root_ = -1;
  int open_error_ = 0;
  std::uint64_t entries_ = 0;
};

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveDeleter>;

// The library answers null when it has recorded no message.
std::string archive_error(struct archive* a) {
  const char* e = archive_error_string(a);
  return e ? std::string(e) : std::string("unknown archive error");
}

// Asked only once folders and regular files are ruled out, so the default covers the remaining or
// unset type bits.
const char* kind_of(mode_t type) {
  switch (type) {
    case AE_IFLNK: return "symbolic link";
    case AE_IFCHR: return "character device";
    case AE_IFBLK: return "block device";
    case AE_IFIFO: return "FIFO";
    case AE_IFSOCK: return "socket";
    default: return "special file";
  }
}

// The entry's name as UTF-8 text.
std::string entry_name(struct archive_entry* entry, bool zip) {
  // The conversion answers null when the library cannot turn the name into UTF-8; the raw bytes
  // are then decoded by the rules of the format. An entry without a name becomes "", which
  // components() treats as naming no file.
  if (const char* utf8 = archive_entry_pathname_utf8(entry)) return utf8;
  const char* raw = archive_entry_pathname(entry);
  if (!raw) return {};
  return zip ? zip_name_to_utf8(raw, false) : sv::utf8::lossy(raw);
}

// Unpacks every entry the library reads. For zip, entries of the one method it lacks
// (Deflate64) are left to the caller: their count is answered.
sv::Result<std::uint64_t, ExtractError> unpack_with_library(struct archive* a, TreeWriter& writer,
                                                            bool zip) {
  auto fail = [](ExtractStage stage, std::string text) {
    return sv::err(ExtractError{stage, std::move(text)});
  };
  std::uint64_t deflate64_entries = 0;
  // A zip that fails on its very first header is reported as unreadable (Read); a later failure,
  // or a failure in a tar at whatever point, counts as Extract.
  bool first = true;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    // Result codes grow more negative with severity, so this catches ARCHIVE_FAILED and
    // ARCHIVE_FATAL, while an entry that came with a warning is still unpacked.
    if (r < ARCHIVE_WARN) {
      return fail(first && zip ? ExtractStage::Read : ExtractStage::Extract, archive_error(a));
    }
    first = false;
    if (auto st = writer.count_entry(); !st) return fail(ExtractStage::Extract, st.error());

    std::string name = entry_name(entry, zip);
    auto parts = writer.components(name);
    if (!parts) return fail(ExtractStage::Extract, parts.error());
    if (!*parts) continue;

    mode_t type = archive_entry_filetype(entry);
    // Tested before the type, because a hard link entry can carry the type of a regular file and
    // would otherwise be created as one.
    if (archive_entry_hardlink(entry) != nullptr) {
      writer.skip(fmt::format("Skipping hard link in archive: {}", sv::log::escape_control(name)));
      continue;
    }
    if (type == AE_IFDIR) {
      if (auto st = writer.make_dir(**parts); !st) return fail(ExtractStage::Extract, st.error());
      continue;
    }
    if (type != AE_IFREG) {
      writer.skip(fmt::format("Skipping {} in archive: {}", kind_of(type), sv::log::escape_control(name)));
      continue;
    }
    // A zip name ending in "/" is a folder even when its type bits say otherwise.
    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) {
      if (auto st = writer.make_dir(**parts); !st) return fail(ExtractStage::Extract, st.error());
      continue;
    }
    // One execute bit for owner, group or others is enough: 0744 gives a file of mode 0755, 0640
    // gives 0644.
    bool executable = (archive_entry_perm(entry) & 0111) != 0;
    // The size the headers declare: the disk sees no more than that, and an entry that ends
    // elsewhere is an error.
    std::optional<std::uint64_t> declared;
    // An archive may leave the size unset. Then only the total byte cap bounds the entry, and both
    // length checks below are passed over.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0) {
      declared = static_cast<std::uint64_t>(archive_entry_size(entry));
    }
    auto fd = writer.create_file(**parts, executable);
    if (!fd) return fail(ExtractStage::Extract, fd.error());
    bool closed = false;
    std::uint64_t produced = 0;
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
      if (n == 0) {
        // Overlong data is refused further down, so a difference at this point means too little
        // data.
        if (declared && produced != *declared) {
          ::close(*fd);
          return fail(ExtractStage::Extract,
                      fmt::format("{}: entry is shorter than its recorded size", sv::log::escape_control(name)));
        }
        break;
      }
      if (n < 0) {
        std::string error = archive_error(a);
        ::close(*fd);
        closed = true;
        // The missing method shows only when the data is read, after the file was created. The
        // empty file stays, and the second pass opens it again and fills it. Other errors end the
        // extraction.
        if (zip && error.rfind("Unsupported ZIP compression method (9:", 0) == 0) {
          // Ours to decode from the central directory afterwards.
          ++deflate64_entries;
          break;
        }
        return fail(ExtractStage::Extract, fmt::format("{}: {}", sv::log::escape_control(name), error));
      }
      // produced never passes *declared, so the subtraction cannot wrap. With 10 declared and 8
      // produced, a piece of 3 is refused before it is written.
      if (declared && static_cast<std::uint64_t>(n) > *declared - produced) {
        ::close(*fd);
        return fail(ExtractStage::Extract,
                    fmt::format("{}: entry is longer than its recorded size", sv::log::escape_control(name)));
      }
      produced += static_cast<std::uint64_t>(n);
      if (auto st = writer.write(*fd, buf.data(), static_cast<std::size_t>(n)); !st) {
        ::close(*fd);
        return fail(ExtractStage::Extract, st.error());
      }
    }
    // The Deflate64 branch has closed the descriptor already; closing it twice could hit a number
    // reused by then.
    if (!closed) ::close(*fd);
  }
  return deflate64_entries;
}

// Unpacks the Deflate64 entries of a zip file with our own decoder, checking each CRC-32.
sv::Result<void, ExtractError> unpack_deflate64_entries(const fs::path& archive, TreeWriter& writer) {
  auto fail = [](std::string text) { return sv::err(ExtractError{ExtractStage::Extract, std::move(text)}); };
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(archive.c_str(), "rb"), &std::fclose);
  if (!file) return sv::err(ExtractError{ExtractStage::Open, sys_error(errno)});
  auto index = read_zip_index(file.get());
  if (!index) return sv::err(ExtractError{ExtractStage::Read, index.error()});
  for (const auto& e : *index) {
    if (e.method != kMethodDeflate64) continue;
    std::string name = zip_name_to_utf8(e.raw_name, e.utf8_flag);
    // Folders were made by the first pass; links and other special files are not unpacked.
    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) continue;
    // An entry without Unix mode bits is taken for a regular file.
    if (e.unix_mode && !S_ISREG(*e.unix_mode)) continue;
    if (e.encrypted) return fail(fmt::format("{}: encrypted entries are not supported", sv::log::escape_control(name)));
    auto parts = writer.components(name);
    if (!parts) return fail(parts.error());
    if (!*parts) continue;
    auto offset = zip_data_offset(file.get(), e);
    if (!offset) return fail(fmt::format("{}: {}", sv::log::escape_control(name), offset.error()));
    // The reading callback below continues from this position, so nothing between the seek and
    // inflate64 may move the file.
    if (::fseeko(file.get(), static_cast<off_t>(*offset), SEEK_SET) != 0) return fail(sys_error(errno));
    auto fd = writer.create_file(**parts, e.unix_mode && (*e.unix_mode & 0111) != 0);
    if (!fd) return fail(fd.error());
    std::uint64_t left = e.compressed_size;
    std::uint64_t produced = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    // inflate64 pulls compressed bytes through the first callback and hands unpacked pieces to the
    // second.
    auto st = inflate64(
        [&](std::uint8_t* buf, std::size_t size) -> sv::Result<std::size_t> {
          // Reading stops at the entry's own end, not at the buffer's: with 100 bytes left and
          // room for 4096, 100 are asked for, and the next call answers 0 as the end of input.
          std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
          if (want == 0) return std::size_t{0};
          std::size_t got = std::fread(buf, 1, want, file.get());
          if (got == 0) return sv::err("unexpected end of archive");
          left -= got;
          return got;
        },
        [&](std::string_view piece) -> sv::Status {
          produced += piece.size();
          // Checked ahead of the write, so an overlong piece does not reach the disk.
          if (produced > e.uncompressed_size) return sv::err("entry is longer than its recorded size");
          crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size()));
          return writer.write(*fd, piece.data(), piece.size());
        });
    ::close(*fd);
    if (!st) return fail(fmt::format("{}: {}", sv::log::escape_control(name), st.error()));
    // The callback catches only excess output, so a short entry is found here.
    if (produced != e.uncompressed_size || crc != e.crc32) {
      return fail(fmt::format("{}: CRC or size mismatch", sv::log::escape_control(name)));
    }
  }
  return {};
}

}  // namespace

// Three outcomes: an error for a name that refuses the archive, none for a name without
// components, else the components. "./a//b.txt" gives "a" and "b.txt"; "a/../b" is refused
// although it would end inside the target.
sv::Result<std::optional<std::vector<std::string>>> clean_entry_name(std::string_view name) {
  auto refuse = [&](std::string_view why) {
    return sv::err(fmt::format("the archive is refused: entry \"{}\" {}", sv::log::escape_control(name), why));
  };
  if (name.find('\0') != std::string_view::npos) return refuse("holds a NUL byte");
  if (name.find('\\') != std::string_view::npos) return refuse("holds a backslash");
  if (!name.empty() && name.front() == '/') return refuse("is an absolute path");
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
    return refuse("starts with a drive letter");
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  // start may equal the size, which yields one last empty part: for "a/" the parts are "a" and "",
  // and the empty one is dropped. After the last part start is set to size + 1, which ends the
  // loop.
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    start = slash == std::string_view::npos ? name.size() + 1 : slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return refuse("climbs to a parent folder");
    if (part.size() > NAME_MAX) return refuse(fmt::format("has a part longer than {} bytes", NAME_MAX));
    parts.emplace_back(part);
  }
  if (parts.empty()) return std::optional<std::vector<std::string>>{};
  return std::optional<std::vector<std::string>>{std::move(parts)};
}

// Bytes that form valid UTF-8 are taken as such even without the flag; only other names are read
// as code page 437. The bytes 0x81 0x62 are not valid UTF-8 and become "üb". Names can grow in
// this step, as one byte may turn into two or three, so length checks belong after it.
std::string zip_name_to_utf8(std::string_view raw, bool utf8_flag) {
  if (utf8_flag || sv::utf8::valid_utf8(raw)) return sv::utf8::lossy(raw);
  std::string out;
  for (unsigned char c : raw) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      sv::utf8::append_utf8(out, kCp437[c - 0x80]);
    }
  }
  return out;
}

// Nothing here removes files already written when a later entry fails.
sv::Result<ExtractReport, ExtractError> extract_zip(const fs::path& archive, const fs::path& target,
                                                    const ExtractLimits& limits) {
  ExtractReport report;
  TreeWriter writer(target, limits, report);
  if (auto st = writer.ready(); !st) return sv::err(ExtractError{ExtractStage::Extract, st.error()});

  // Every name is checked from the zip directory before anything is written: the library cuts a
  // name at a NUL byte, so "SKILL.md\0.txt" would be written over SKILL.md.
  if (std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(archive.c_str(), "rb"), &std::fclose); file) {
    if (auto index = read_zip_index(file.get())) {
      for (const auto& e : *index) {
        // Only the error matters here. count_entry is not called, so this check uses up none of
        // the entry cap.
        auto parts = writer.components(zip_name_to_utf8(e.raw_name, e.utf8_flag));
        if (!parts) return sv::err(ExtractError{ExtractStage::Extract, std::move(parts).error()});
      }
    }
  }

  ArchivePtr a(archive_read_new());
  // The seekable reader works from the central directory at the end of the file, where sizes and
  // Unix modes are recorded.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), archive.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return sv::err(ExtractError{ExtractStage::Open, archive_error(a.get())});
  }
  auto deflate64 = SV_TRY(unpack_with_library(a.get(), writer, true));
  // Closes the library's handle before the second pass opens the file by itself.
  a.reset();
  if (deflate64 > 0) {
    SV_TRY(unpack_deflate64_entries(archive, writer));
  }
  return report;
}

sv::Result<ExtractReport, ExtractError> extract_tar_gz(const fs::path& archive, const fs::path& target,
                                                       const ExtractLimits& limits) {
  ExtractReport report;
  TreeWriter writer(target, limits, report);
  if (auto st = writer.ready(); !st) return sv::err(ExtractError{ExtractStage::Extract, st.error()});

  ArchivePtr a(archive_read_new());
  // With only this filter and the tar format enabled, other compressions are not unpacked. An
  // uncompressed tar is read too, since the filter applies only where its signature is found.
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive.c_str(), kTarReadBuffer) != ARCHIVE_OK) {
    return sv::err(ExtractError{ExtractStage::Open, archive_error(a.get())});
  }
  // The answered count is dropped: it can rise only for a zip.
  SV_TRY(unpack_with_library(a.get(), writer, false));
  return report;
}

}  // namespace sorvanti::skills

#include "sorvanti/utf8.h"
#include "commands/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "commands/areas.h"
#include "commands/args.h"
#include "sorvanti/logging.h"
#include "sorvanti/fsutil.h"
#include "sorvanti/log.h"
#include "sorvanti/sys_error.h"

namespace sorvanti::commands {

namespace {

constexpr std::string_view kLogTarget = "sorvanti::commands::logs";
namespace fs = std::filesystem;

sv::Result<fs::path, std::string> logs_folder(fw::AppHandle& app) {
  auto data = app.app_data_dir();
  if (!data) return sv::err(fmt::format("Failed to resolve app data dir: {}", data.error()));
  return sv::logging::log_dir(*data);
}

std::string os_error_text(int code) { return fmt::format("{} (os error {})", sv::sys_error(code), code); }

using sv::utf8::valid_utf8;

sv::Result<std::string, std::string> read_whole_file(const fs::path& path) {
  auto text = sv::fsutil::read_file_errno(path);
  if (!text) {
    // A FIFO, socket or device in the folder: never opened for a blocking read.
    if (text.error() == EINVAL) return sv::err(std::string("not a regular file"));
    return sv::err(os_error_text(text.error()));
  }
  return std::move(text).value();
}

struct LogFileEntry {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
};

nlohmann::ordered_json log_file_answer(const LogFileEntry& e) {
  nlohmann::ordered_json item = nlohmann::ordered_json::object();
  item["name"] = e.name;
  item["size"] = e.size;
  item["modified"] = e.modified;
  return item;
}

}  // namespace

bool is_log_file_name(std::string_view name) {
  return name.size() >= 12 && name.substr(0, 8) == "sorvanti" && name.substr(name.size() - 4) == ".log";
}

sv::Result<nlohmann::ordered_json, std::string> log_list_files(fw::AppHandle& app) {
  auto dir = SV_TRY(logs_folder(app));
  std::error_code ec;
  if (!fs::exists(dir, ec)) return nlohmann::ordered_json::array();
  fs::directory_iterator it(dir, ec);
  if (ec) return sv::err(fmt::format("Failed to read log dir: {}", os_error_text(ec.value())));
  std::vector<LogFileEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!valid_utf8(name) || !is_log_file_name(name)) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::uint64_t modified = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
    entries.push_back({std::move(name), static_cast<std::uint64_t>(st.st_size), modified});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const LogFileEntry& a, const LogFileEntry& b) { return a.modified > b.modified; });
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : entries) out.push_back(log_file_answer(e));
  return out;
}

LineSelector::LineSelector(std::uint64_t offset, std::uint64_t limit)
    : offset_(offset), end_(limit > UINT64_MAX - offset ? UINT64_MAX : offset + limit) {}

std::size_t LineSelector::feed(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && index_ < end_) {
    std::size_t nl = text.find('\n', start);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = text.substr(start);
      start = text.size();
    } else {
      line = text.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = nl + 1;
    }
    if (index_ >= offset_) {
      if (index_ > offset_) out_ += '\n';
      out_ += line;
    }
    ++index_;
  }
  return start;
}

std::string select_lines(std::string_view text, std::uint64_t offset, std::uint64_t limit) {
  LineSelector pick(offset, limit);
  pick.feed(text);
  return pick.take();
}

namespace {

// Where the last piece read of a log file ended: the page reads a large log in pieces, one after
// the other, and finding the next piece's first line from the top each time made reading a 50 MB
// file quadratic (seconds). Valid only for the same file unchanged (device, inode, size and
// modification time all equal), so a log written meanwhile is read from its top again.
struct ReadMark {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  std::int64_t mtime_ns = 0;
  std::uint64_t line = 0;  // the number of the first line after the mark
  std::uint64_t byte = 0;  // the file offset of that line
  bool checked = false;    // the whole file was read and found valid UTF-8
};

std::mutex& read_mark_lock() {
  static std::mutex m;
  return m;
}
ReadMark& read_mark() {
  static ReadMark mark;
  return mark;
}

std::int64_t mtime_ns_of(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

bool same_file(const ReadMark& m, const struct stat& st) {
  return m.dev == st.st_dev && m.ino == st.st_ino && m.size == st.st_size && m.mtime_ns == mtime_ns_of(st);
}

// Lines offset .. offset+limit-1 of a log file, read through one reused buffer of whole lines; a
// piece that follows the previous one starts where that one ended. The whole file is checked for
// UTF-8, as a whole read is, but only once while it stays unchanged: after that a piece is read
// only as far as its last line.
sv::Result<std::string, std::string> read_lines(const fs::path& path, std::uint64_t offset, std::uint64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return sv::err(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return sv::err(os_error_text(code));
  }
  // A FIFO, socket or device in the folder: never read.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return sv::err(std::string("not a regular file"));
  }
  constexpr std::size_t kPiece = 1 << 20;
  std::uint64_t first_line = 0;
  std::uint64_t position = 0;  // the file offset of the first byte not yet given to `pick`
  bool checked = false;        // this file, as it is now, was found valid UTF-8 throughout
  {
    std::lock_guard lock(read_mark_lock());
    const ReadMark& m = read_mark();
    if (same_file(m, st)) {
      checked = m.checked;
      if (m.line <= offset && ::lseek(fd, static_cast<off_t>(m.byte), SEEK_SET) >= 0) {
        first_line = m.line;
        position = m.byte;
      }
    }
  }
  const bool from_top = position == 0;
  LineSelector pick(offset - first_line, limit);
  std::string data;
  bool at_end = false;
  for (;;) {
    const std::size_t kept = data.size();
    data.resize(kept + kPiece);
    ssize_t n = ::read(fd, data.data() + kept, kPiece);
    if (n < 0) {
      data.resize(kept);
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return sv::err(os_error_text(code));
    }
    data.resize(kept + static_cast<std::size_t>(n));
    at_end = n == 0;
    // Up to the last line feed (ASCII, so never inside a character); the rest waits for more.
    std::size_t cut = at_end ? data.size() : data.rfind('\n');
    if (cut == std::string::npos) continue;
    if (!at_end) ++cut;
    const std::string_view whole(data.data(), cut);
    if (!checked && !valid_utf8(whole)) {
      ::close(fd);
      return sv::err(std::string("stream did not contain valid UTF-8"));
    }
    if (!pick.done()) position += pick.feed(whole);
    // Past the lines asked for, the rest is read only to check it, once per state of the file.
    if (pick.done() && checked) break;
    data.erase(0, cut);
    if (at_end) break;
  }
  ::close(fd);
  {
    std::lock_guard lock(read_mark_lock());
    ReadMark& m = read_mark();
    if (!same_file(m, st)) {
      m = ReadMark{};
      m.dev = st.st_dev;
      m.ino = st.st_ino;
      m.size = st.st_size;
      m.mtime_ns = mtime_ns_of(st);
    }
    if (from_top && at_end) m.checked = true;
    if (pick.done()) {
      m.line = offset + limit;
      m.byte = position;
    }
  }
  return pick.take();
}

}  // namespace

sv::Result<nlohmann::ordered_json, std::string> log_read_file(fw::AppHandle& app, const LogReadRequest& request) {
  auto dir = SV_TRY(logs_folder(app));
  const std::string& name = request.filename;
  // Only names inside the logs folder: no absolute path, no root, no parent step, no NUL.
  if (name.find('\0') != std::string::npos) return sv::err("Invalid filename");
  fs::path relative(name);
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) {
    return sv::err("Invalid filename");
  }
  for (const auto& part : relative) {
    if (part == "..") return sv::err("Invalid filename");
  }
  fs::path path = dir / relative;
  std::error_code ec;
  if (!fs::exists(path, ec)) return sv::err("Log file not found");
  // A link inside the folder must not lead out of it.
  fs::path real_dir = fs::canonical(dir, ec);
  if (ec) return sv::err("Log file not found");
  fs::path real = fs::canonical(path, ec);
  if (ec) return sv::err("Log file not found");
  if (!sv::fsutil::path_within(real, real_dir)) return sv::err("Invalid filename");
  if (fs::is_directory(real, ec)) {
    return sv::err(fmt::format("Failed to read log file: {}", os_error_text(EISDIR)));
  }
  if (request.offset && request.limit) {
    auto lines = read_lines(real, *request.offset, *request.limit);
    if (!lines) return sv::err(fmt::format("Failed to read log file: {}", lines.error()));
    return json(std::move(*lines));
  }
  auto text = read_whole_file(real);
  if (!text) return sv::err(fmt::format("Failed to read log file: {}", text.error()));
  if (!valid_utf8(*text)) {
    return sv::err("Failed to read log file: stream did not contain valid UTF-8");
  }
  return json(std::move(*text));
}

sv::Result<nlohmann::ordered_json, std::string> log_clear(fw::AppHandle& app) {
  auto dir = SV_TRY(logs_folder(app));
  std::error_code ec;
  if (!fs::exists(dir, ec)) return json(nullptr);
  SV_WARN("Clearing all log files");
  fs::directory_iterator it(dir, ec);
  if (ec) return sv::err(fmt::format("Failed to read log dir: {}", os_error_text(ec.value())));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!valid_utf8(name) || !is_log_file_name(name)) continue;
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    if (name == sv::logging::kLogFileName) {
      // The log writer holds this file open: have it empty the file and reset its size, so that
      // later lines land in the file the view reads. The file is emptied here too in case no
      // writer holds it.
      (void)sv::logging::truncate_current_log();
      if (fs::file_size(it->path(), fec) > 0 && !fec) fs::resize_file(it->path(), 0, fec);
      continue;
    }
    fs::remove(it->path(), fec);
  }
  SV_INFO("Log files cleared");
  return json(nullptr);
}

sv::Result<nlohmann::ordered_json, std::string> log_get_path(fw::AppHandle& app) {
  auto dir = SV_TRY(logs_folder(app));
  std::string raw = dir.string();
  std::string text;
  // Bytes that are not valid text become U+FFFD.
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t len = 1;
    auto b = static_cast<unsigned char>(raw[i]);
    if (b >= 0xF0) len = 4; else if (b >= 0xE0) len = 3; else if (b >= 0xC0) len = 2;
    if (i + len <= raw.size() && valid_utf8(std::string_view(raw).substr(i, len))) {
      text.append(raw, i, len);
      i += len;
    } else {
      text += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return json(std::move(text));
}

json log_write_frontend(const LogWriteRequest& request) {
  constexpr std::string_view kFrontend = "frontend";
  std::string context;
  if (request.context && !request.context->is_null()) {
    context = request.context->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  sv::log::Level level = sv::log::Level::Trace;
  if (request.level == "error") {
    level = sv::log::Level::Error;
  } else if (request.level == "warn") {
    level = sv::log::Level::Warn;
  } else if (request.level == "info") {
    level = sv::log::Level::Info;
  } else if (request.level == "debug") {
    level = sv::log::Level::Debug;
  }
  if (sv::log::enabled(level, kFrontend)) {
    sv::log::write(level, kFrontend, __LINE__, request.message, {{"context", std::move(context)}});
  }
  return nullptr;
}

// ---- rows ------------------------------------------------------------------------------------

namespace {

struct ReadRequest {
  LogReadRequest request;
  static auto fields() { return std::tuple{arg("request", &ReadRequest::request)}; }
};

struct WriteRequest {
  LogWriteRequest request;
  static auto fields() { return std::tuple{arg("request", &WriteRequest::request)}; }
};

Outcome list_files_cmd(fw::AppHandle& app, NoRequest) { return log_list_files(app); }
Outcome read_file_cmd(fw::AppHandle& app, ReadRequest r) { return log_read_file(app, r.request); }
Outcome clear_cmd(fw::AppHandle& app, NoRequest) { return log_clear(app); }
Outcome get_path_cmd(fw::AppHandle& app, NoRequest) { return log_get_path(app); }

boost::asio::awaitable<Outcome> write_frontend_cmd(std::shared_ptr<fw::AppHandle>, WriteRequest r) {
  co_return log_write_frontend(r.request);
}

}  // namespace

std::vector<CommandRow> logs_rows() {
  return {
      built<&list_files_cmd>("log_list_files").answers(&written_keys<&log_file_answer, LogFileEntry>),
      built<&read_file_cmd>("log_read_file"),
      built<&clear_cmd>("log_clear"),
      built<&write_frontend_cmd>("log_write_frontend"),
      built<&get_path_cmd>("log_get_path"),
  };
}

}  // namespace sorvanti::commands

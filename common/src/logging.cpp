#include "sorvanti/utf8.h"
#include "sorvanti/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "sorvanti/fsutil.h"
#include "sorvanti/sys_error.h"
#include "sorvanti/text.h"

namespace sv::logging {
namespace fs = std::filesystem;
using sv::log::Level;

namespace {

constexpr std::string_view kLogTarget = "sorvanti::lib::logging";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The filter's parts are trimmed of spaces and tabs only.
constexpr std::string_view kFilterSpace = " \t";

// A level name; the outer optional is empty when the word is no level, the inner one when the
// word is "off".
std::optional<std::optional<Level>> parse_level(std::string_view word) {
  std::string w = lower(word);
  if (w == "trace") return std::optional<Level>(Level::Trace);
  if (w == "debug") return std::optional<Level>(Level::Debug);
  if (w == "info") return std::optional<Level>(Level::Info);
  if (w == "warn") return std::optional<Level>(Level::Warn);
  if (w == "error") return std::optional<Level>(Level::Error);
  if (w == "off") return std::optional<Level>(std::nullopt);
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

using sv::utf8::valid_utf8;

// The value of the filter variable, or none when it is unset or not valid text.
std::optional<std::string> env_filter_value() {
  const char* raw = std::getenv(std::string(kFilterEnvVar).c_str());
  if (raw == nullptr) return std::nullopt;
  std::string value(raw);
  if (!valid_utf8(value)) return std::nullopt;
  return value;
}

// Each thread that logs gets a small number of its own, in order of its first line.
std::uint64_t current_thread_number() {
  static std::atomic<std::uint64_t> next{1};
  thread_local std::uint64_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

std::string_view level_label(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return " INFO";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

// "2025-01-31T09:15:02.123456+01:00" in local time.
void append_timestamp(std::string& out, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  std::int64_t secs = micros / 1'000'000;
  std::int64_t frac = micros % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    secs -= 1;
  }
  // Formatting the calendar part is the costly bit; each thread remembers its last second.
  thread_local std::int64_t cached_secs = INT64_MIN;
  thread_local std::string cached_date;  // "YYYY-MM-DDTHH:MM:SS"
  thread_local std::string cached_offset;  // "+01:00"
  if (secs != cached_secs) {
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    localtime_r(&t, &tm);
    cached_date = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    cached_offset = fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
    cached_secs = secs;
  }
  out += cached_date;
  fmt::format_to(std::back_inserter(out), ".{:06}", frac);
  out += cached_offset;
}

}  // namespace

// ---- filter ------------------------------------------------------------------------------

LineFilter::LineFilter() : default_level_(Level::Info) {}

std::optional<LineFilter> LineFilter::parse(std::string_view text) {
  LineFilter filter;
  filter.default_level_ = std::nullopt;
  bool any = false;
  bool has_default = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view part = sv::text::trim(text.substr(start, comma - start), kFilterSpace);
    start = comma + 1;
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(part);
      if (!level) return std::nullopt;
      filter.default_level_ = *level;
      has_default = true;
    } else {
      std::string_view target = sv::text::trim(part.substr(0, eq), kFilterSpace);
      auto level = parse_level(sv::text::trim(part.substr(eq + 1), kFilterSpace));
      if (!level || !valid_target(target)) return std::nullopt;
      auto same = std::find_if(filter.targets_.begin(), filter.targets_.end(),
                               [&](const Directive& d) { return d.target == target; });
      if (same != filter.targets_.end()) {
        same->level = *level;
      } else {
        filter.targets_.push_back(Directive{std::string(target), *level});
      }
    }
    any = true;
  }
  if (!any) return std::nullopt;
  if (!has_default) filter.default_level_ = std::nullopt;
  std::stable_sort(filter.targets_.begin(), filter.targets_.end(),
                   [](const Directive& a, const Directive& b) {
                     return a.target.size() > b.target.size();
                   });
  return filter;
}

LineFilter LineFilter::from_env_value(const std::optional<std::string>& value) {
  if (!value) return LineFilter();
  if (auto parsed = parse(*value)) return *parsed;
  return LineFilter();
}

bool LineFilter::enabled(Level level, std::string_view target) const {
  for (const auto& d : targets_) {
    if (target.size() >= d.target.size() && target.compare(0, d.target.size(), d.target) == 0 &&
        (target.size() == d.target.size() ||
         target.compare(d.target.size(), 2, "::") == 0)) {
      return d.level && level >= *d.level;
    }
  }
  return default_level_ && level >= *default_level_;
}

std::optional<Level> LineFilter::most_detailed() const {
  std::optional<Level> best = default_level_;
  for (const auto& d : targets_) {
    if (d.level && (!best || *d.level < *best)) best = d.level;
  }
  return best;
}

Level level_from_env_value(const std::optional<std::string>& value) {
  std::string v = lower(value.value_or("info"));
  if (v == "trace") return Level::Trace;
  if (v == "debug") return Level::Debug;
  if (v == "warn") return Level::Warn;
  if (v == "error") return Level::Error;
  return Level::Info;
}

// ---- line layout ---------------------------------------------------------------------------

namespace {

// Appends `text` with control characters escaped as escape_control does; text without any (nearly
// every line) is copied in one piece.
void append_escaped(std::string& out, std::string_view text) {
  auto needs_escape = [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; };
  std::size_t clean = 0;
  while (clean < text.size() && !needs_escape(static_cast<unsigned char>(text[clean]))) ++clean;
  out.append(text.data(), clean);
  if (clean < text.size()) out += sv::log::escape_control(text.substr(clean));
}

void append_line(std::string& out, std::chrono::system_clock::time_point when, const sv::log::Record& record,
                 std::optional<std::uint64_t> thread_id, bool colour) {
  if (colour) out += "\x1b[2m";
  append_timestamp(out, when);
  if (colour) out += "\x1b[0m";
  out += ' ';
  if (colour) out += level_colour(record.level);
  out += level_label(record.level);
  if (colour) out += "\x1b[0m";
  out += ' ';
  if (thread_id) fmt::format_to(std::back_inserter(out), "ThreadId({:02}) ", *thread_id);
  if (colour) out += "\x1b[2m";
  out += record.target;
  out += ": ";
  fmt::format_to(std::back_inserter(out), "{}:", record.line);
  if (colour) out += "\x1b[0m";
  out += ' ';
  append_escaped(out, record.message);
  for (const auto& field : *record.fields) {
    out += ' ';
    if (colour) out += "\x1b[3m";
    append_escaped(out, field.name);
    if (colour) out += "\x1b[0m\x1b[2m";
    out += '=';
    if (colour) out += "\x1b[0m";
    append_escaped(out, field.value);
  }
  out += '\n';
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point when, const sv::log::Record& record,
                        std::optional<std::uint64_t> thread_id, bool colour) {
  std::string out;
  out.reserve(96 + record.message.size());
  append_line(out, when, record, thread_id, colour);
  return out;
}

// ---- the rotating file ---------------------------------------------------------------------

namespace {

// Opens the log file for appending; returns the descriptor and the file's size. A file whose
// last line was cut short (the program was killed while writing it) gets the line break it is
// missing first, so the next record starts a line of its own.
sv::Result<std::pair<int, std::uint64_t>> open_for_append(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return sv::err(sys_error(errno));
  auto fail = [fd](int e) -> sv::Result<std::pair<int, std::uint64_t>> {
    ::close(fd);
    return sv::err(sys_error(e));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);
  auto size = static_cast<std::uint64_t>(st.st_size);
  char last = '\n';
  // A line torn by a crash is ended before new lines follow it. On a full disk that write fails,
  // and the log opens all the same: the program must start, with its lines on standard error
  // until there is room again.
  if (size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
    if (::write(fd, "\n", 1) == 1) ++size;
  }
  return std::pair<int, std::uint64_t>{fd, size};
}

}  // namespace

RotatingLogWriter::RotatingLogWriter(int fd, fs::path folder, std::uint64_t current_size,
                                     std::uint64_t max_size, std::size_t max_files)
    : fd_(fd),
      folder_(std::move(folder)),
      current_size_(current_size),
      max_size_(max_size),
      max_files_(std::max<std::size_t>(max_files, 1)) {}

RotatingLogWriter::~RotatingLogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

sv::Result<std::unique_ptr<RotatingLogWriter>> RotatingLogWriter::open(const fs::path& folder,
                                                                       std::uint64_t max_size,
                                                                       std::size_t max_files) {
  auto opened = SV_TRY(open_for_append(folder / kLogFileName));
  return std::make_unique<RotatingLogWriter>(opened.first, folder, opened.second, max_size,
                                             max_files);
}

sv::Status RotatingLogWriter::reopen_for_append() {
  auto opened = SV_TRY(open_for_append(folder_ / kLogFileName));
  fd_ = opened.first;
  current_size_ = opened.second;
  return {};
}

sv::Status RotatingLogWriter::truncate() {
  if (fd_ < 0) return reopen_for_append();
  if (::ftruncate(fd_, 0) != 0) return sv::err(sys_error(errno));
  current_size_ = 0;
  return {};
}

sv::Status RotatingLogWriter::make_room_for(std::uint64_t bytes) {
  // With no file open (a new file could not be created), only try to get sorvanti.log back:
  // shifting the older files again for every line would push them out one by one.
  if (fd_ < 0) SV_TRY(reopen_for_append());
  if (current_size_ + bytes > max_size_) SV_TRY(rotate_log_files(*this));
  if (fd_ < 0) return sv::err(sys_error(EBADF));
  return {};
}

namespace {

// Writes every byte of `iov` (which it advances), going on after short writes. Answers the bytes
// written and the error that stopped it, if any.
std::pair<std::uint64_t, int> write_all(int fd, std::span<iovec> iov) {
  std::uint64_t total = 0;
  while (!iov.empty()) {
    ssize_t n = ::writev(fd, iov.data(), static_cast<int>(std::min<std::size_t>(iov.size(), IOV_MAX)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {total, errno};
    }
    total += static_cast<std::uint64_t>(n);
    auto left = static_cast<std::size_t>(n);
    while (!iov.empty() && left >= iov.front().iov_len) {
      left -= iov.front().iov_len;
      iov = iov.subspan(1);
    }
    if (left > 0) {
      iov.front().iov_base = static_cast<char*>(iov.front().iov_base) + left;
      iov.front().iov_len -= left;
    }
  }
  return {total, 0};
}

}  // namespace

sv::Status rotating_log_write(RotatingLogWriter& w, std::string_view line) {
  if (line.empty()) return {};
  SV_TRY(w.make_room_for(line.size()));
  iovec one{const_cast<char*>(line.data()), line.size()};
  auto [written, error] = write_all(w.fd_, std::span<iovec>(&one, 1));
  w.current_size_ += written;
  if (error != 0) return sv::err(sys_error(error));
  return {};
}

std::size_t rotating_log_write_lines(RotatingLogWriter& w, std::span<const std::string_view> lines) {
  std::size_t lost = 0;
  std::vector<iovec> iov;
  iov.reserve(std::min<std::size_t>(lines.size(), IOV_MAX));
  std::size_t i = 0;
  while (i < lines.size()) {
    if (lines[i].empty()) {
      ++i;
      continue;
    }
    // The first line of a run rotates (or reopens) the file exactly as a single line would...
    if (!w.make_room_for(lines[i].size())) {
      ++lost;
      ++i;
      continue;
    }
    // ...and the lines after it join the run while the file stays within its size.
    iov.clear();
    std::uint64_t size = w.current_size_;
    std::size_t end = i;
    for (; end < lines.size() && iov.size() < IOV_MAX; ++end) {
      std::string_view line = lines[end];
      if (line.empty()) continue;
      if (end > i && size + line.size() > w.max_size_) break;
      iov.push_back(iovec{const_cast<char*>(line.data()), line.size()});
      size += line.size();
    }
    auto [written, error] = write_all(w.fd_, iov);
    w.current_size_ += written;
    // A failed write loses the lines it did not finish.
    if (error != 0) {
      std::uint64_t through = 0;
      for (std::size_t k = i; k < end; ++k) {
        through += lines[k].size();
        if (!lines[k].empty() && through > written) ++lost;
      }
    }
    i = end;
  }
  return lost;
}

sv::Status rotate_log_files(RotatingLogWriter& w) {
  auto numbered = [&](std::size_t i) {
    return w.folder_ / fmt::format("{}.{}", kLogFileName, i);
  };
  fs::path current = w.folder_ / kLogFileName;
  std::error_code ec;
  // After a rotation that could not move sorvanti.log aside the older files have already made
  // room; shifting them again on every retry would lose them.
  if (!w.rotation_blocked_) {
    for (std::size_t i = w.max_files_ >= 2 ? w.max_files_ - 2 : 0; i >= 1 && w.max_files_ >= 2;
         --i) {
      fs::path from = numbered(i);
      if (fs::exists(fs::symlink_status(from, ec))) fs::rename(from, numbered(i + 1), ec);
    }
  }
  if (w.max_files_ >= 2 && fs::exists(fs::symlink_status(current, ec))) {
    fs::rename(current, numbered(1), ec);
    if (ec) {
      // Keep writing to the file we have rather than emptying it.
      if (!w.rotation_blocked_) {
        w.rotation_blocked_ = true;
        sv::log::write(Level::Error, kLogTarget, __LINE__,
                       fmt::format("Failed to rotate log file {}: {}; writing on to it",
                                   current.string(), ec.message()));
      }
      return {};
    }
  }
  w.rotation_blocked_ = false;
  if (w.fd_ >= 0) {
    ::close(w.fd_);
    w.fd_ = -1;
  }
  int fd = ::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return sv::err(sys_error(errno));
  w.fd_ = fd;
  w.current_size_ = 0;
  return {};
}

// ---- the writer thread and the subscriber --------------------------------------------------

namespace {

class LineQueue {
 public:
  LineQueue(std::unique_ptr<RotatingLogWriter> writer, std::size_t capacity)
      : writer_(std::move(writer)), capacity_(capacity) {
    thread_ = std::thread([this] { run(); });
  }
  ~LineQueue() { stop(); }

  // Never waits for the writer: a full queue drops the line. The text is appended to one
  // buffer of queued text, which the writer swaps for the one it has written out, so that
  // steady logging allocates nothing and the lock is held for one copy.
  void push(std::string_view line) {
    bool was_empty;
    {
      auto lock = lock_briefly();
      if (stopping_ || queued_.lengths.size() >= capacity_) return;
      was_empty = queued_.empty();
      queued_.text.append(line);
      queued_.lengths.push_back(line.size());
      ++enqueued_;
    }
    // The writer sleeps only on an empty queue, and takes everything queued when it wakes.
    if (was_empty) work_.notify_one();
  }

  bool flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::uint64_t target = enqueued_;
    return done_.wait_for(lock, timeout, [&] { return processed_ >= target || finished_; });
  }

  sv::Status truncate() {
    auto promise = std::make_shared<std::promise<sv::Status>>();
    auto result = promise->get_future();
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return {};
      queued_.truncations.push_back({queued_.lengths.size(), promise});
    }
    work_.notify_one();
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      return sv::err("the log writer did not answer");
    }
    return result.get();
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_ && !thread_.joinable()) return;
      stopping_ = true;
    }
    work_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  // Lines queued end to end in `text`, each `lengths` long; a truncation request comes before
  // the line whose index it holds.
  struct Queued {
    std::string text;
    std::vector<std::size_t> lengths;
    std::vector<std::pair<std::size_t, std::shared_ptr<std::promise<sv::Status>>>> truncations;
    bool empty() const { return lengths.empty() && truncations.empty(); }
    void clear() {
      text.clear();
      lengths.clear();
      truncations.clear();
    }
  };
  // After a burst the buffers give back their room beyond this much.
  static constexpr std::size_t kKeptTextBytes = 1 << 20;

  // The lock is held for a copy: spinning a little is cheaper than sleeping on it.
  std::unique_lock<std::mutex> lock_briefly() {
    for (int i = 0; i < 100; ++i) {
      if (mutex_.try_lock()) return std::unique_lock<std::mutex>(mutex_, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    return std::unique_lock<std::mutex>(mutex_);
  }

  std::uint64_t write_run(std::vector<std::string_view>& lines) {
    if (lines.empty()) return 0;
    (void)rotating_log_write_lines(*writer_, lines);
    std::uint64_t n = lines.size();
    lines.clear();
    return n;
  }

  void run() {
    Queued batch;
    std::vector<std::string_view> lines;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [&] { return !queued_.empty() || stopping_; });
        if (queued_.empty()) break;  // stopping, and everything is written
        std::swap(batch, queued_);
      }
      std::uint64_t written = 0;
      // Lines go out in runs between truncation requests; a failed write loses its lines,
      // there is nobody to tell.
      std::size_t offset = 0;
      auto truncation = batch.truncations.begin();
      for (std::size_t i = 0;; ++i) {
        for (; truncation != batch.truncations.end() && truncation->first == i; ++truncation) {
          written += write_run(lines);
          truncation->second->set_value(writer_->truncate());
        }
        if (i == batch.lengths.size()) break;
        lines.emplace_back(batch.text.data() + offset, batch.lengths[i]);
        offset += batch.lengths[i];
      }
      written += write_run(lines);
      batch.clear();
      if (batch.text.capacity() > kKeptTextBytes) {
        batch.text.shrink_to_fit();
        batch.lengths.shrink_to_fit();
        lines.shrink_to_fit();
      }
      {
        std::lock_guard lock(mutex_);
        processed_ += written;
      }
      done_.notify_all();
    }
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_all();
  }

  std::unique_ptr<RotatingLogWriter> writer_;  // touched by the writer thread only
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  Queued queued_;  // swapped with the writer's batch, so both keep their room
  std::uint64_t enqueued_ = 0;
  std::uint64_t processed_ = 0;
  bool stopping_ = false;
  bool finished_ = false;
  std::thread thread_;
};

class LogSubscriber final : public sv::log::Subscriber {
 public:
  LogSubscriber(LineFilter filter, std::shared_ptr<LineQueue> queue, bool console)
      : filter_(std::move(filter)), queue_(std::move(queue)), console_(console) {}

  bool enabled(Level level, std::string_view target) const override {
    return filter_.enabled(level, target);
  }

  void write(const sv::log::Record& record) override {
    if (!filter_.enabled(record.level, record.target)) return;
    auto now = std::chrono::system_clock::now();
    thread_local std::string line;
    line.clear();
    append_line(line, now, record, current_thread_number(), false);
    queue_->push(line);
    if (console_) {
      std::string line = format_line(now, record, std::nullopt, true);
      std::lock_guard lock(console_mutex_);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
  }

 private:
  LineFilter filter_;
  std::shared_ptr<LineQueue> queue_;
  bool console_;
  std::mutex console_mutex_;
};

struct Installed {
  std::mutex mutex;
  std::shared_ptr<LogSubscriber> subscriber;
  std::shared_ptr<LineQueue> queue;
};

Installed& installed() {
  static Installed* g = new Installed();  // outlives every static destructor
  return *g;
}


std::shared_ptr<LineQueue> current_queue() {
  auto& g = installed();
  std::lock_guard lock(g.mutex);
  return g.queue;
}

void shutdown_locked(Installed& g) {
  if (!g.queue) return;
  g.queue->stop();
  if (sv::log::installed() == g.subscriber) sv::log::reset_for_tests();
  g.subscriber.reset();
  g.queue.reset();
}

}  // namespace

fs::path log_dir(const fs::path& app_data_dir) { return app_data_dir / "logs"; }

sv::Status init_logging(const fs::path& app_data_dir) {
  return init_logging(app_data_dir, LogOptions{});
}

sv::Status init_logging(const fs::path& app_data_dir, const LogOptions& options) {
  fs::path folder = log_dir(app_data_dir);
  SV_TRY(sv::fsutil::create_private_dirs(folder));
  auto writer = RotatingLogWriter::open(folder, options.max_file_size, options.max_files);
  if (!writer) return sv::err(std::move(writer).error());

  std::optional<std::string> value = options.read_environment ? env_filter_value() : options.filter;
  LineFilter filter = LineFilter::from_env_value(value);
  auto most_detailed = filter.most_detailed();

  auto& g = installed();
  std::lock_guard lock(g.mutex);
  shutdown_locked(g);
  g.queue = std::make_shared<LineQueue>(std::move(writer).value(), options.queue_capacity);
  g.subscriber = std::make_shared<LogSubscriber>(std::move(filter), g.queue, options.console);
  sv::log::set_global_level(level_from_env_value(value));
  // Installed first, this subscriber also receives the lines of libraries, whose own attempts
  // to install a sink then change nothing.
  sv::log::install(g.subscriber);
  sv::log::set_max_level(most_detailed);
  return {};
}

Level global_log_level() { return sv::log::global_level(); }

bool flush_logs(std::chrono::milliseconds timeout) {
  auto queue = current_queue();
  if (!queue) return true;
  return queue->flush(timeout);
}

sv::Status truncate_current_log() {
  auto queue = current_queue();
  if (!queue) return {};
  return queue->truncate();
}

void shutdown_logging() {
  auto& g = installed();
  std::lock_guard lock(g.mutex);
  shutdown_locked(g);
}

}  // namespace sv::logging

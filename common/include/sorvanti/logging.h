// Log set-up: the line filter, the console and file outputs, the log writer thread and its
// rotating file, and the process-wide log level handed to every agent protocol client.
//
// Why this subscriber is ours and not spdlog's (Debian 12 ships spdlog 1.10): its asynchronous
// logger can neither drop new lines when its queue is full (it blocks the caller, or throws away
// the oldest line) nor wait until the lines queued so far are written (flush_logs below, which
// start-up failures and the log view's clear rely on).
//
// Lines look like this (the console adds colour codes and leaves out the thread):
//   2025-01-31T09:15:02.123456+01:00  INFO ThreadId(01) sorvanti::lib::app: 42: message key=value
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sorvanti/log.h"
#include "sorvanti/result.h"

namespace sv::logging {

inline constexpr std::string_view kFilterEnvVar = "SORVANTI_LOG";
inline constexpr std::string_view kLogFileName = "sorvanti.log";
inline constexpr std::uint64_t kMaxLogFileSize = 10'485'760;
inline constexpr std::size_t kMaxLogFiles = 5;  // the current file and four older ones
inline constexpr std::size_t kLineQueueCapacity = 128'000;

struct LogOptions {
  // The filter text; when unset, read from SORVANTI_LOG. An unset variable and text that
  // cannot be parsed both give "info".
  bool read_environment = true;
  std::optional<std::string> filter;  // used when read_environment is false
  std::uint64_t max_file_size = kMaxLogFileSize;
  std::size_t max_files = kMaxLogFiles;
  std::size_t queue_capacity = kLineQueueCapacity;
  bool console = true;  // also write lines to standard output
};

// The logs folder inside the application data folder.
std::filesystem::path log_dir(const std::filesystem::path& app_data_dir);

// Creates the logs folder, opens sorvanti.log for appending, starts the log writer thread and
// installs the filter with both outputs as the process-wide subscriber. Sets global_log_level.
// Fails with the system's text when the folder or the file cannot be prepared. Calling it again
// replaces the earlier set-up (its queued lines are written first).
sv::Status init_logging(const std::filesystem::path& app_data_dir);
sv::Status init_logging(const std::filesystem::path& app_data_dir, const LogOptions& options);

// The level chosen at set-up from the filter text alone: "trace", "debug", "warn" or "error"
// (any letter case) give that level, anything else Info.
sv::log::Level global_log_level();

// Waits until every line queued so far has been written (or dropped by a failed write), at most
// `timeout`. Answers whether it got there. Without logging set up it answers true at once.
bool flush_logs(std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Asks the log writer thread to empty the file it holds open (after writing the lines queued
// before this call) and waits for it. Without logging set up there is nothing to do.
sv::Status truncate_current_log();

// Stops the log writer after writing what is queued and removes the subscriber. For tests and
// benchmarks that set logging up more than once.
void shutdown_logging();

// ---- pieces, public for tests -------------------------------------------------------------

// The line filter: directives "level" or "target=level" separated by commas. A target matches
// itself and every module below it ("sorvanti::db" matches "sorvanti::db::connection"); the
// longest matching target wins, then the bare level; without a bare level, other targets are
// off. Levels: trace, debug, info, warn, error, off (any letter case).
class LineFilter {
 public:
  // The default filter: info.
  LineFilter();
  // std::nullopt when the text is not a valid directive list.
  static std::optional<LineFilter> parse(std::string_view text);
  // The filter for the variable's value: "info" when it is unset, empty or unparsable.
  static LineFilter from_env_value(const std::optional<std::string>& value);

  bool enabled(sv::log::Level level, std::string_view target) const;
  // The most detailed level any directive lets through; none when everything is off.
  std::optional<sv::log::Level> most_detailed() const;

 private:
  struct Directive {
    std::string target;
    std::optional<sv::log::Level> level;  // none: off
  };
  std::optional<sv::log::Level> default_level_;  // none: off
  std::vector<Directive> targets_;  // longest target first
};

// The level global_log_level takes for this variable value.
sv::log::Level level_from_env_value(const std::optional<std::string>& value);

// Formats one line, ending with a line feed. `thread_id` is written only when given;
// `colour` adds ANSI colour codes.
std::string format_line(std::chrono::system_clock::time_point when, const sv::log::Record& record,
                        std::optional<std::uint64_t> thread_id, bool colour);

// The file sink: owned and used by the log writer thread only.
class RotatingLogWriter {
 public:
  // `fd` is sorvanti.log opened for appending (or -1), `current_size` its size.
  RotatingLogWriter(int fd, std::filesystem::path folder, std::uint64_t current_size,
                    std::uint64_t max_size, std::size_t max_files);
  ~RotatingLogWriter();
  RotatingLogWriter(const RotatingLogWriter&) = delete;
  RotatingLogWriter& operator=(const RotatingLogWriter&) = delete;

  // Opens (creating) sorvanti.log in `folder` for appending. Error: the system's text.
  static sv::Result<std::unique_ptr<RotatingLogWriter>> open(const std::filesystem::path& folder,
                                                             std::uint64_t max_size,
                                                             std::size_t max_files);

  bool has_file() const { return fd_ >= 0; }
  std::uint64_t current_size() const { return current_size_; }
  // Whether the last rotation could not move sorvanti.log aside (the file keeps growing).
  bool rotation_blocked() const { return rotation_blocked_; }
  // Empties the open file and resets the count.
  sv::Status truncate();

 private:
  friend sv::Status rotating_log_write(RotatingLogWriter& writer, std::string_view line);
  friend sv::Status rotate_log_files(RotatingLogWriter& writer);
  friend std::size_t rotating_log_write_lines(RotatingLogWriter& writer,
                                              std::span<const std::string_view> lines);
  sv::Status make_room_for(std::uint64_t bytes);
  sv::Status reopen_for_append();

  int fd_;
  std::filesystem::path folder_;
  std::uint64_t current_size_;
  std::uint64_t max_size_;
  std::size_t max_files_;
  bool rotation_blocked_ = false;
};

// Writes one formatted line, rotating first when it would take the file past the maximum size.
sv::Status rotating_log_write(RotatingLogWriter& writer, std::string_view line);
// Writes formatted lines in their order, as rotating_log_write would one after another, but
// each run of lines that fits in the current file goes out with one writev call. Answers how
// many lines were lost to failed writes.
std::size_t rotating_log_write_lines(RotatingLogWriter& writer, std::span<const std::string_view> lines);
// Moves sorvanti.log.{n} to .{n+1} (the oldest is dropped) and sorvanti.log to .1, then starts a
// new empty sorvanti.log. When sorvanti.log cannot be moved aside, the open file is kept and
// written on; the failure is logged once.
sv::Status rotate_log_files(RotatingLogWriter& writer);

}  // namespace sv::logging

// The log view's commands: list, read and clear the log files, tell where they are, and write
// the interface's own lines into the program's log.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/records.h"
#include "sorvanti/framework/app.h"
#include "sorvanti/result.h"

namespace sorvanti::commands {

// A log file the list shows and the clear removes: a regular file named "sorvanti…​.log".
bool is_log_file_name(std::string_view name);

// [{name, size, modified}], newest first.
sv::Result<nlohmann::ordered_json, std::string> log_list_files(fw::AppHandle& app);
// The file's text, or lines offset .. offset+limit-1 of it when both are given.
sv::Result<nlohmann::ordered_json, std::string> log_read_file(fw::AppHandle& app, const LogReadRequest& request);
// Empties sorvanti.log (through the log writer, which keeps the file open) and deletes the other
// log files.
sv::Result<nlohmann::ordered_json, std::string> log_clear(fw::AppHandle& app);
sv::Result<nlohmann::ordered_json, std::string> log_get_path(fw::AppHandle& app);
// One line at the level named by `level` ("error", "warn", "info", "debug"; anything else is
// trace), target "frontend", with the context as a field.
json log_write_frontend(const LogWriteRequest& request);

// Picks the lines offset .. offset+limit-1 of a text fed in pieces that end at a line feed (the
// last may end anywhere), joined with line feeds; a carriage return before a line feed is dropped.
class LineSelector {
 public:
  LineSelector(std::uint64_t offset, std::uint64_t limit);
  // Answers how many bytes of `whole_lines` were used: all of them, or, once the last line asked
  // for is seen, up to and including its line feed.
  std::size_t feed(std::string_view whole_lines);
  // Every line asked for has been seen.
  bool done() const { return index_ >= end_; }
  std::string take() { return std::move(out_); }

 private:
  std::uint64_t offset_;
  std::uint64_t end_;
  std::uint64_t index_ = 0;
  std::string out_;
};

// The lines offset .. offset+limit-1 of the text, joined with line feeds.
std::string select_lines(std::string_view text, std::uint64_t offset, std::uint64_t limit);

}  // namespace sorvanti::commands

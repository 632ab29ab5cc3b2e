// The log view's commands: list, read and clear the log files, tell where they are, and write
// the interface's own lines into the program's log.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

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

// The lines offset .. offset+limit-1 of the text, joined with line feeds.
std::string select_lines(std::string_view text, std::uint64_t offset, std::uint64_t limit);

}  // namespace sorvanti::commands

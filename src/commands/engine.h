// The engine doctor: whether a usable Velka CLI exists, where it is, its version and whether
// its help output can be read.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/rows.h"
#include "sorvanti/framework/app.h"

namespace sorvanti::commands {

struct EngineDoctorReport {
  bool found = false;
  bool in_path = false;
  std::optional<std::string> resolved_path;
  std::optional<std::string> version;
  bool supports_serve = false;
  std::vector<std::string> notes;
  std::optional<int> serve_help_status;
  std::optional<std::string> serve_help_stdout;
  std::optional<std::string> serve_help_stderr;
};

// {found, inPath, resolvedPath, version, supportsServe, notes, serveHelpStatus,
// serveHelpStdout, serveHelpStderr}, every key written, none as null.
nlohmann::ordered_json serialize_doctor_report(const EngineDoctorReport& report);

// How long one --help or --version run of the CLI may take before it is killed.
inline constexpr std::chrono::milliseconds kDoctorRunTimeout{30'000};

// The last 4000 characters (Unicode scalar values) of a text, or the whole text.
std::string tail_output_chars(std::string_view text);
// The bytes read as UTF-8, each invalid sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

// The report; blocking (runs the CLI). `app` gives the resource folder of the bundled copy.
EngineDoctorReport run_engine_doctor(const fw::AppHandle* app, std::optional<bool> prefer_sidecar,
                                     std::chrono::milliseconds run_timeout = kDoctorRunTimeout);

// engine_doctor {preferSidecar}: the report, with the CLI runs on the blocking pool.
boost::asio::awaitable<nlohmann::ordered_json> engine_doctor(
    fw::AppHandle& app, std::optional<bool> prefer_sidecar,
    std::chrono::milliseconds run_timeout = kDoctorRunTimeout);

// engine_install: guided install is not offered on this platform.
Outcome engine_install();

}  // namespace sorvanti::commands

// The process-wide log interface.
//
// Two ways in:
//  - the program's own lines (SV_TRACE .. SV_ERROR) go straight to the installed subscriber,
//    which applies its own filter;
//  - library lines (SV_LIB_*; the agent protocol client uses these) first pass the interface's
//    maximum level, which libraries may change at run time, and then reach the installed sink.
// The program installs one Subscriber at start-up; it is both the subscriber of its own lines
// and the sink of library lines. Before anything is installed, lines are dropped.
//
// Every file that logs declares its target, the module path printed in each line:
//   namespace { constexpr std::string_view kLogTarget = "sorvanti::database"; }
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sv::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "Trace", "Debug", "Info", "Warn", "Error".
std::string_view level_name(Level level);

struct Field {
  std::string name;
  std::string value;
};

struct Record {
  Level level;
  std::string_view target;
  std::uint32_t line;
  std::string_view message;
  const std::vector<Field>* fields;  // never null
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Whether a line of this level and target would be written at all.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Record& record) = 0;
};

// Installs the subscriber. The first installation wins: later calls change nothing and
// answer false.
bool install(std::shared_ptr<Subscriber> subscriber);
// Removes the subscriber; only for tests that install their own.
void reset_for_tests();
std::shared_ptr<Subscriber> installed();

// Maximum level of library lines; std::nullopt turns library lines off.
void set_max_level(std::optional<Level> most_detailed);
std::optional<Level> max_level();

// The program's one log level, set once by the logging set-up and handed on to the agent
// processes it starts (Info until set). Parts below the shell read it here.
void set_global_level(Level level);
Level global_level();

bool enabled(Level level, std::string_view target);
bool lib_enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::uint32_t line, std::string_view message,
           const std::vector<Field>& fields = {});

// Escapes CR, LF and other control characters so that no logged text can forge a line.
std::string escape_control(std::string_view text);

}  // namespace sv::log

#define SV_LOG_AT(level, ...)                                                             \
  do {                                                                                    \
    if (::sv::log::enabled(level, kLogTarget))                                            \
      ::sv::log::write(level, kLogTarget, __LINE__, ::fmt::format(__VA_ARGS__));         \
  } while (0)
#define SV_TRACE(...) SV_LOG_AT(::sv::log::Level::Trace, __VA_ARGS__)
#define SV_DEBUG(...) SV_LOG_AT(::sv::log::Level::Debug, __VA_ARGS__)
#define SV_INFO(...) SV_LOG_AT(::sv::log::Level::Info, __VA_ARGS__)
#define SV_WARN(...) SV_LOG_AT(::sv::log::Level::Warn, __VA_ARGS__)
#define SV_ERROR(...) SV_LOG_AT(::sv::log::Level::Error, __VA_ARGS__)

#define SV_LIB_LOG_AT(level, ...)                                                         \
  do {                                                                                    \
    if (::sv::log::lib_enabled(level, kLogTarget))                                        \
      ::sv::log::write(level, kLogTarget, __LINE__, ::fmt::format(__VA_ARGS__));         \
  } while (0)
#define SV_LIB_TRACE(...) SV_LIB_LOG_AT(::sv::log::Level::Trace, __VA_ARGS__)
#define SV_LIB_DEBUG(...) SV_LIB_LOG_AT(::sv::log::Level::Debug, __VA_ARGS__)
#define SV_LIB_INFO(...) SV_LIB_LOG_AT(::sv::log::Level::Info, __VA_ARGS__)
#define SV_LIB_WARN(...) SV_LIB_LOG_AT(::sv::log::Level::Warn, __VA_ARGS__)
#define SV_LIB_ERROR(...) SV_LIB_LOG_AT(::sv::log::Level::Error, __VA_ARGS__)

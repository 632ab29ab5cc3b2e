// The info lines of the workspace and template operations: target "workspace", a fixed message
// and named fields.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "sorvanti/log.h"

namespace sorvanti::workspace {

inline constexpr std::string_view kWorkspaceLogTarget = "workspace";

inline void log_workspace(std::string_view message, std::vector<sv::log::Field> fields = {},
                          std::uint32_t line = __builtin_LINE()) {
  if (sv::log::enabled(sv::log::Level::Info, kWorkspaceLogTarget)) {
    sv::log::write(sv::log::Level::Info, kWorkspaceLogTarget, line, message, fields);
  }
}

inline void warn_workspace(std::string_view message, std::vector<sv::log::Field> fields = {},
                           std::uint32_t line = __builtin_LINE()) {
  if (sv::log::enabled(sv::log::Level::Warn, kWorkspaceLogTarget)) {
    sv::log::write(sv::log::Level::Warn, kWorkspaceLogTarget, line, message, fields);
  }
}

}  // namespace sorvanti::workspace

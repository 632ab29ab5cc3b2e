// The command rows of each area; the dispatcher joins them into one table. A new command is a
// row in its area's file; a new area adds its function here and to the join in dispatcher.cpp.
#pragma once

#include <vector>

#include "commands/rows.h"

namespace sorvanti::commands {

std::vector<CommandRow> engine_rows();     // commands/engine.cpp
std::vector<CommandRow> auth_rows();       // commands/auth.cpp
std::vector<CommandRow> calendar_rows();   // commands/calendar.cpp
std::vector<CommandRow> sessions_rows();   // commands/sessions.cpp
std::vector<CommandRow> workspace_rows();  // commands/workspace.cpp
std::vector<CommandRow> skills_rows();     // commands/skills.cpp
std::vector<CommandRow> logs_rows();       // commands/logs.cpp
std::vector<CommandRow> scheduler_rows();  // commands/scheduler.cpp

}  // namespace sorvanti::commands

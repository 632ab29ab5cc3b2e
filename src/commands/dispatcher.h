// The command dispatcher: finds each call from the page by its name among the rows the areas
// export (commands/areas.h), runs it on the command thread or as a task on the runtime, and
// answers it exactly once.
#pragma once

#include <string_view>
#include <vector>

#include "commands/args.h"
#include "commands/rows.h"
#include "sorvanti/framework/app.h"

namespace sorvanti::commands {

// All commands: every area's rows, joined.
const std::vector<CommandRow>& command_table();

// Whether the command runs as a task on the runtime: such a call needs no turn on the command
// thread and is handed to invoke_handler on the thread it arrived on (fw::Builder::direct_commands).
bool is_task_command(std::string_view command);

// Handles one call: false (the call untouched) for a name that is no command; otherwise the call
// is answered here (UI commands) or by the task started here (task commands).
bool invoke_handler(fw::AppHandle& app, fw::Invocation& call);

}  // namespace sorvanti::commands

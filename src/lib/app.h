// Program entry and the one-time setup step.
#pragma once

#include "sorvanti/framework/app.h"

namespace sorvanti {

// The program's entry: builds the application and runs its event loop; answers the exit status.
int app_run(int argc, char** argv);

// The setup step: logging, start-up lines, database, session store, managed state, scheduler.
sv::Status app_setup(fw::AppHandle& app);

// Single-instance callback: a second launch focuses the main window; args and cwd are ignored.
void focus_main_window(fw::AppHandle& app, const std::vector<std::string>& args,
                       const std::string& cwd);

}  // namespace sorvanti

// Program entry and the one-time setup step.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sorvanti/logging.h"
#include "sorvanti/framework/app.h"

namespace sorvanti {

// The program's entry: builds the application and runs its event loop; answers the exit status.
// "--serve" serves the interface on loopback instead of opening the window.
int app_run(int argc, char** argv);

// The setup step: logging, start-up lines, database, session store, managed state, scheduler.
sv::Status app_setup(fw::AppHandle& app);
// The same with log options (tests and benchmarks).
sv::Status app_setup(fw::AppHandle& app, const sv::logging::LogOptions& log_options);

// The framework plugins the program registers, in their order.
std::vector<std::unique_ptr<fw::Plugin>> program_plugins();

// Single-instance callback: a second launch focuses the main window; args and cwd are ignored.
void focus_main_window(fw::AppHandle& app, const std::vector<std::string>& args,
                       const std::string& cwd);

}  // namespace sorvanti

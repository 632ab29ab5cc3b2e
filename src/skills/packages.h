// Package installs into a project through the OpenPackage command-line tool.
#pragma once

#include <string_view>

#include "sorvanti/command_output.h"
#include "sorvanti/result.h"

namespace sorvanti::skills {

// Tries opkg, openpackage, "pnpm dlx opkg" and "npx opkg" in the project folder; the first
// program found answers. A package starting with "-" is refused (it would be read as an option).
sv::Result<sv::CommandOutputResult> run_opkg_install(std::string_view project_dir, std::string_view package);

}  // namespace sorvanti::skills

// Signing in to an MCP server that asks for it: the agent's own "mcp auth" command, run in a
// project folder that lies inside one of the registered workspaces' authorised roots.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sorvanti/command_output.h"
#include "sorvanti/framework/app.h"
#include "sorvanti/result.h"

namespace sorvanti::auth {

sv::Result<sv::CommandOutputResult> run_mcp_auth(fw::AppHandle& app, std::string_view project_dir,
                                                 std::string_view server_name);
// The authorised roots of every registered workspace (registry order).
sv::Result<std::vector<std::string>> collect_authorized_roots(const std::filesystem::path& app_data_dir);

}  // namespace sorvanti::auth

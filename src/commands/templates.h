// The two workspace template commands whose bodies the dispatcher holds.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "sorvanti/framework/app.h"
#include "sorvanti/result.h"
#include "workspace/templates.h"

namespace sorvanti::commands {

// Writes <workspace>/.velka/commands/<id>/template.yml, then removes the older flat files of the
// id. Answers CommandOutputResult {ok, 0, "Wrote <path>", ""}.
sv::Result<nlohmann::ordered_json, std::string> workspace_template_write(fw::AppHandle& app,
                                                                 const std::string& workspace_path,
                                                                 workspace::WorkspaceTemplate tmpl);
// Removes the template's files and its folder when empty. Answers CommandOutputResult
// {ok, 0, "Deleted <path>", ""}, also for a template that never existed.
sv::Result<nlohmann::ordered_json, std::string> workspace_template_delete(fw::AppHandle& app,
                                                                  const std::string& workspace_path,
                                                                  const std::string& template_id);

}  // namespace sorvanti::commands

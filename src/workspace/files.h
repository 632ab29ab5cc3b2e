// Setting up a local workspace folder W for the agent and the interface:
//   W/.velka/skills/workspace-guide/SKILL.md   the guide skill (only when its folder is missing)
//   W/.velka/commands/<id>/template.yml        the built-in templates (only into an empty folder)
//   W/settings.json                            "$schema", and the plugin "dovuduvo-scheduler" for
//                                              the presets "starter" and "automation"
//   W/.velka/sorvanti.json                     the settings file (only when missing)
#pragma once

#include <string>
#include <string_view>

#include "sorvanti/result.h"

namespace sorvanti::workspace {

// Where the agent's settings schema is published.
inline constexpr std::string_view kSettingsSchemaUrl = "https://velka.sorvanti.example/config.json";
// The plugin the presets "starter" and "automation" bring.
inline constexpr std::string_view kSchedulerPlugin = "dovuduvo-scheduler";

// The guide skill's SKILL.md.
std::string workspace_guide_skill();

// Prepares the folder (the path as the caller trimmed it) for the preset. Running it again
// rewrites nothing, except that a missing scheduler plugin is put back for "starter" and
// "automation". A settings.json that is not a JSON object is left as it is, with a warning.
// The first failure ends the set-up and leaves what was written:
//   "Failed to create .velka/skills: {}", "Failed to create {}: {}", "Failed to write SKILL.md: {}",
//   "Failed to create .velka/commands: {}", "Failed to read {}: {}", "Failed to write {}: {}".
sv::Status create_workspace_files(std::string_view workspace_path, std::string_view preset);

}  // namespace sorvanti::workspace

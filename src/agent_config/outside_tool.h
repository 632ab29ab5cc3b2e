// The outside coding-agent tool (DovuDuvo): its configuration files, taken over into ours when a
// scope has none yet, and its cache folders, which a reset clears.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent_config/files.h"
#include "agent_config/records.h"
#include "sorvanti/command_output.h"
#include "sorvanti/result.h"

namespace sorvanti::agent_config {

// The outside tool's configuration file of a scope.
sv::Result<std::filesystem::path> outside_tool_config_path(std::string_view scope, std::string_view project_dir);
// The configuration taken over from the outside tool's JSON5 text, its plugins enabled. The MCP
// servers of a project's file are taken over disabled (they start programs, and a project folder
// may come from anyone: the user enables them); those of the user's own global file enabled.
sv::Result<KestrovaConfig> config_from_outside_tool(std::string_view json5_text, bool servers_enabled);
// {path, exists, content}, taking over the outside tool's file when the scope has none.
sv::Result<nlohmann::ordered_json> read_kestrova_config_file(std::string_view scope, std::string_view project_dir);
// Writes the scope's file (folder 0700, file 0600): "Wrote {path}".
sv::Result<sv::CommandOutputResult> save_kestrova_config(std::string_view scope, std::string_view project_dir,
                                                         const KestrovaConfig& config);

// A scope's file as read_kestrova_config_file answers it: {path, exists, content}.
nlohmann::ordered_json config_file_answer(const AgentConfigFile& file);

// The outside tool's cache folders, in order, without repeats.
std::vector<std::filesystem::path> reset_cache_candidates();
// The folders the reset removed, found missing and could not remove (each error's text).
struct CacheReset {
  std::vector<std::string> removed;
  std::vector<std::string> missing;
  std::vector<std::string> errors;
};
// {removed, missing, errors}.
nlohmann::ordered_json cache_reset_answer(const CacheReset& reset);
// Removes them: {removed, missing, errors}.
nlohmann::ordered_json reset_outside_tool_cache();

}  // namespace sorvanti::agent_config

// The starter workspace as the authorisation check needs it: its id and folder.
//
// The workspace registry module owns velka-workspaces.json and its bootstrap; this is the
// least the check relies on: the registered workspaces (id, path, preset) with the starter
// workspace among them and its folder created. It never writes the registry file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sorvanti/result.h"

namespace fw {
class AppHandle;
}

namespace sorvanti::auth {

struct WorkspaceRef {
  std::string id;
  std::string path;
  std::string preset;
};

// "ws-" and the lower-case hexadecimal SipHash-1-3 digest (zero keys) of the key text followed
// by one 0xFF byte.
std::string workspace_id_for_path(std::string_view key_text);
std::uint64_t siphash13(std::string_view bytes);

// The registered workspaces with the starter appended when the registry lacks it; creates the
// starter's folder (<app data>/workspaces/starter). Errors: "Failed to resolve app data dir: {}",
// "Failed to read {}: {}", "Failed to parse {}: {}", "Failed to create starter workspace: {}".
sv::Result<std::vector<WorkspaceRef>> starter_workspaces(const std::filesystem::path& app_data_dir);
sv::Result<std::vector<WorkspaceRef>> starter_workspaces(fw::AppHandle& app);

}  // namespace sorvanti::auth

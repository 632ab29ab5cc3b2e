/*
 * Converts another coding tool's JSON5 configuration into a scope that has none of its own, saves
 * a scope's file, and clears that tool's cache folders. A read looks for the scope's own file
 * first; only when nothing lies there does it convert and save the outside one, and it then
 * answers from the own file read back. Path, read and parse errors end a read, while a failed save
 * during the takeover is only logged. The cache reset is separate and sorts each candidate folder
 * into removed, missing or errors.
 */
#include "agent_config/outside_tool.h"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "agent_config/files.h"
#include "engine/velka_cli.h"
#include "sorvanti/fsutil.h"
#include "sorvanti/json5.h"
#include "sorvanti/log.h"
#include "sorvanti/text.h"
#include "workspace/text.h"

namespace sorvanti::agent_config {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kLogTarget = "sorvanti::agent_config::outside_tool";
constexpr std::string_view kOutsideTool = "dovuduvo";

using workspace::path_text;

// symlink_status looks at the link itself, so a link whose target is gone still counts as present.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// An environment folder: set, not blank after trimming, and absolute (the base directory rules
// call a relative one invalid; taken as it is it would name a folder below wherever the
// program happens to run).
std::optional<fs::path> env_folder(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string t = sv::text::trim_text(v);
  if (t.empty() || t.front() != '/') return std::nullopt;
  return fs::path(t);
}

}  // namespace

sv::Result<fs::path> outside_tool_config_path(std::string_view scope, std::string_view project_dir) {
  auto own = SV_TRY(agent_config_path(scope, project_dir));
  const std::string file = std::string(kOutsideTool) + ".json";
  if (scope == "project") return fs::path(std::string(project_dir)) / file;
  // Global: beside the application's own folder in the configuration folder.
  return own.parent_path().parent_path() / std::string(kOutsideTool) / file;
}

// Reads leniently: only text that does not parse is an error. A top level that is no object gives
// an empty version 1 configuration, and a plugin or server entry of the wrong type is skipped
// without a message.
sv::Result<KestrovaConfig> config_from_outside_tool(std::string_view json5_text,
                                                                  bool servers_enabled) {
  auto parsed = SV_TRY(sv::json5::parse(json5_text));
  KestrovaConfig config;
  config.version = 1;
  if (!parsed.is_object()) return config;
  if (auto it = parsed.find("plugin"); it != parsed.end() && it->is_array()) {
    for (const auto& p : *it) {
      if (!p.is_string()) continue;
      PluginConfig plugin;
      plugin.name = p.get<std::string>();
      plugin.enabled = true;
      config.plugins.push_back(std::move(plugin));
    }
  }
  if (auto it = parsed.find("mcpServers"); it != parsed.end() && it->is_array()) {
    for (const auto& s : *it) {
      if (!s.is_object() || !s.contains("name") || !s["name"].is_string()) continue;
      McpServerConfig server;
      server.name = s["name"].get<std::string>();
      if (s.contains("command") && s["command"].is_string()) server.command = s["command"].get<std::string>();
      if (s.contains("args") && s["args"].is_array()) {
        for (const auto& a : s["args"]) {
          if (a.is_string()) server.args.push_back(a.get<std::string>());
        }
      }
      if (s.contains("env") && s["env"].is_array()) {
        for (const auto& e : s["env"]) {
          if (e.is_object() && e.contains("name") && e["name"].is_string() && e.contains("value") &&
              e["value"].is_string()) {
            server.env.push_back({e["name"].get<std::string>(), e["value"].get<std::string>()});
          }
        }
      }
      // Written out even when false, since a server with no value here counts as enabled.
      server.enabled = servers_enabled;
      config.mcp_servers.push_back(std::move(server));
    }
  }
  return config;
}

ordered_json config_file_answer(const AgentConfigFile& file) {
  ordered_json out = ordered_json::object();
  out["path"] = path_text(file.path);
  out["exists"] = file.exists;
  out["content"] = file.config ? to_json(*file.config) : ordered_json();
  return out;
}

sv::Result<ordered_json> read_kestrova_config_file(std::string_view scope_text, std::string_view project_dir) {
  std::string scope = sv::text::trim_text(scope_text);
  auto path = SV_TRY(agent_config_path(scope, project_dir));
  // Anything at the own path, even a dangling link, rules out the takeover, so a file the user
  // already has is not replaced. Once a takeover is saved, later changes to the outside file are
  // not picked up while the own file stays.
  if (!exists_no_follow(path)) {
    auto outside = SV_TRY(outside_tool_config_path(scope, project_dir));
    if (exists_no_follow(outside)) {
      auto text = sv::fsutil::read_file(outside);
      if (!text) return sv::err(fmt::format("Failed to read {}: {}", path_text(outside), text.error()));
      // A project's file may come from anyone (a cloned repository): its servers, which start
      // programs, stay off until the user turns them on.
      auto config = config_from_outside_tool(*text, scope != "project");
      if (!config) return sv::err(fmt::format("Failed to parse {}: {}", path_text(outside), config.error()));
      auto saved = save_kestrova_config(scope, project_dir, *config);
      if (!saved) SV_WARN("Failed to save the configuration taken over from {}: {}", path_text(outside), saved.error());
    }
  }
  // Reads the saved file back instead of answering from the converted value. If the save above
  // failed and no file lies there, the answer says exists is false, and the next call tries the
  // takeover again.
  auto file = SV_TRY(read_agent_config(scope, project_dir));
  return config_file_answer(file);
}

sv::Result<sv::CommandOutputResult> save_kestrova_config(std::string_view scope, std::string_view project_dir,
                                                         const KestrovaConfig& config) {
  auto path = agent_config_path(scope, project_dir);
  if (!path) return sv::err(std::move(path).error());
  const fs::path dir = path->parent_path();
  // Has to come before save_agent_config, which would otherwise create the folder itself; made
  // here, it gets the private mode.
  if (auto st = sv::fsutil::create_private_dirs(dir); !st) {
    return sv::err(fmt::format("Failed to create config dir {}: {}", path_text(dir), st.error()));
  }
  auto written = SV_TRY(save_agent_config(scope, project_dir, config));
  sv::CommandOutputResult r;
  r.ok = true;
  r.status = 0;
  r.stdout_text = fmt::format("Wrote {}", path_text(written));
  return r;
}

std::vector<fs::path> reset_cache_candidates() {
  std::vector<fs::path> out;
  auto add = [&](const fs::path& p) {
    // Two sources can name one folder: XDG_CACHE_HOME=/home/u/.cache and the home /home/u both
    // lead to /home/u/.cache/dovuduvo. A repeat would be removed on its first turn and reported as
    // missing on its second.
    for (const auto& o : out) {
      if (o.string() == p.string()) return;
    }
    out.push_back(p);
  };
  const std::string tool(kOutsideTool);
  if (auto xdg = env_folder("XDG_CACHE_HOME")) add(*xdg / tool);
  if (auto home = velka::home_dir()) add(*home / ".cache" / tool);
  if (auto local = env_folder("LOCALAPPDATA")) add(*local / tool);
  if (auto roaming = env_folder("APPDATA")) add(*roaming / tool);
  return out;
}

ordered_json cache_reset_answer(const CacheReset& reset) {
  ordered_json out = ordered_json::object();
  out["removed"] = reset.removed;
  out["missing"] = reset.missing;
  out["errors"] = reset.errors;
  return out;
}

ordered_json reset_outside_tool_cache() {
  CacheReset reset;
  for (const auto& dir : reset_cache_candidates()) {
    // remove_all on a path that is not there is no error, so without this test an absent folder
    // would be listed as removed.
    if (!exists_no_follow(dir)) {
      reset.missing.push_back(path_text(dir));
      continue;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);  // a link is removed, not what it points to
    if (ec) {
      reset.errors.push_back(fmt::format("Failed to remove {}: {}", path_text(dir), ec.message()));
    } else {
      reset.removed.push_back(path_text(dir));
    }
  }
  return cache_reset_answer(reset);
}

}  // namespace sorvanti::agent_config

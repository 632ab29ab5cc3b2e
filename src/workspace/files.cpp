/*
 * Gives a workspace folder its first contents: the guide skill, the command templates,
 * settings.json and the workspace's own settings file. create_workspace_files runs the steps in
 * that order and stops at the first error, leaving finished steps on disk. The steps look at what
 * exists before they write, so a later call keeps the user's files, except that settings.json may
 * gain a plugin.
 */
#include "workspace/files.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "sorvanti/clock.h"
#include "workspace/builtin_templates.h"
#include "workspace/fsops.h"
#include "workspace/settings.h"
#include "workspace/text.h"
#include "workspace/workspace_log.h"

namespace sorvanti::workspace {

namespace fs = std::filesystem;

namespace {

// Becomes SKILL.md as it stands. The opening --- directly follows the parenthesis because a line
// break there would put an empty line before the front matter. The text may hold quotes and
// parentheses, but a closing parenthesis followed at once by a quote would end the literal.
constexpr std::string_view kGuideSkill = R"(---
name: workspace-guide
description: Workspace guide to introduce Velka and onboard new users.
---

# Welcome to Velka

Velka is a desktop workplace for the Velka agent. It helps the person you are talking to work on
their files with AI and automate routine tasks, right inside this workspace.

First, use the question tool to ask whether the person is more technical or non-technical, so
that you can tailor the rest of this introduction to them.

## If the person is non-technical

- Velka feels like a chat application, but it works safely with the files they allow it to use.
- Files they put into this workspace can be summarised, created or organised for them.
- Suggest three prompts to try:
  - "Summarize the files in this workspace."
  - "Create a checklist for my week."
  - "Draft a short summary from this document."

## Skills

Skills add new capabilities to the agent, such as working with a particular file type or
following a team's way of doing things. They can be added later, at any time.

## If the person is technical

- Velka is a graphical front end for the Velka CLI: everything that works in the CLI works here.
- The most reliable set-up is to install the CLI from the download page
  (https://velka.sorvanti.example/download), configure providers (models and API keys) there,
  then come back to Velka and start a session.
- Skills are installed from the Skills tab or added to this workspace's `.velka/skills` folder
  (https://velka.sorvanti.example/docs/skills).
- External tools come in as MCP servers through `settings.json`
  (https://velka.sorvanti.example/docs/mcp).

End with two friendly next actions they can try in Velka right away.
)";

// The plugin names of a "plugin" member: an array's strings, a string alone, else none.
std::vector<std::string> plugin_list(const nlohmann::json& settings) {
  std::vector<std::string> out;
  auto it = settings.find("plugin");
  if (it == settings.end()) return out;
  // A lone "a" gives a list of one, ["a", 3, "b"] gives a and b, and a number or null gives an
  // empty list.
  if (it->is_string()) {
    out.push_back(it->get<std::string>());
  } else if (it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
  }
  return out;
}

sv::Status set_up_settings_json(const fs::path& root, std::string_view preset) {
  fs::path file = root / "settings.json";
  nlohmann::json settings;
  bool changed = false;
  if (!exists_here(file)) {
    settings = nlohmann::json::object({{"$schema", kSettingsSchemaUrl}});
    changed = true;
  } else {
    auto text = SV_TRY(read_text_file(file));
    try {
      settings = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      // An empty file or one with comments also ends up here. Returning success lets the rest of
      // the setup go on.
      warn_workspace("settings.json is not valid JSON; left unchanged",
                     {{"file_path", file.string()}, {"error", e.what()}});
      return {};
    }
    // Assigning settings["plugin"] further down would throw on an array or a number, and no try
    // block surrounds it.
    if (!settings.is_object()) {
      warn_workspace("settings.json is not a JSON object; left unchanged", {{"file_path", file.string()}});
      return {};
    }
  }
  if (preset == "starter" || preset == "automation") {
    auto plugins = plugin_list(settings);
    // The search keeps a repeated call from listing the plugin twice. Storing the list also turns
    // a lone string into an array: "a" becomes "a" followed by kSchedulerPlugin.
    if (std::find(plugins.begin(), plugins.end(), kSchedulerPlugin) == plugins.end()) {
      plugins.emplace_back(kSchedulerPlugin);
      settings["plugin"] = plugins;
      changed = true;
    }
  }
  // A rewrite would reindent the file and sort its keys, so a file that needs no change keeps the
  // user's layout.
  if (!changed) return {};
  std::string text;
  try {
    // dump throws on a string that is not valid UTF-8; the caller gets that as a status.
    text = settings.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return sv::err(fmt::format("Failed to write {}: {}", file.string(), e.what()));
  }
  return write_text_file(file, text);
}

sv::Status set_up_settings_file(const fs::path& root, std::string_view workspace_path, std::string_view preset) {
  fs::path file = workspace_settings_path(root);
  // The first call settles this file. A later call with "starter" can still add the scheduler to
  // settings.json, but the preset recorded here stays the earlier one.
  if (exists_here(file)) return {};
  WorkspaceKestrovaConfig config;
  config.version = 1;
  WorkspaceKestrovaWorkspace w;
  w.name = last_component(path_text(fs::path(std::string(workspace_path)))).value_or("Workspace");
  w.created_at = sv::now_millis();
  w.preset = std::string(preset);
  config.workspace = std::move(w);
  config.authorized_roots.emplace_back(workspace_path);
  fs::path folder = file.parent_path();
  if (auto made = make_dirs(folder); !made) {
    return sv::err(fmt::format("Failed to create {}: {}", folder.string(), made.error()));
  }
  auto text = SV_TRY(write_workspace_kestrova_config(config));
  return write_text_file(file, text, /*private_file=*/true);
}

}  // namespace

std::string workspace_guide_skill() { return std::string(kGuideSkill); }

sv::Status create_workspace_files(std::string_view workspace_path, std::string_view preset) {
  const fs::path root{std::string(workspace_path)};
  const fs::path skills = root / ".velka" / "skills";
  if (auto made = make_dirs(skills); !made) return sv::err(fmt::format("Failed to create .velka/skills: {}", made.error()));

  const fs::path guide = skills / "workspace-guide";
  // The test is on the folder, so an edited guide is kept, and a deleted guide folder comes back
  // at the next call.
  if (!exists_here(guide)) {
    if (auto made = make_dirs(guide); !made) {
      return sv::err(fmt::format("Failed to create {}: {}", guide.string(), made.error()));
    }
    if (auto written = replace_file(guide / "SKILL.md", kGuideSkill); !written) {
      return sv::err(fmt::format("Failed to write SKILL.md: {}", written.error()));
    }
  }

  const fs::path commands = root / ".velka" / "commands";
  if (auto made = make_dirs(commands); !made) {
    return sv::err(fmt::format("Failed to create .velka/commands: {}", made.error()));
  }
  SV_TRY(builtin_workspace_templates(commands));

  SV_TRY(set_up_settings_json(root, preset));
  SV_TRY(set_up_settings_file(root, workspace_path, preset));
  return {};
}

}  // namespace sorvanti::workspace

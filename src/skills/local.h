// The local skill commands' work: listing a project's skills, importing a skill folder,
// creating a skill from a SKILL.md text and removing a skill.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvanti/command_output.h"
#include "sorvanti/result.h"

namespace sorvanti::skills {

struct LocalSkillEntry {
  std::string name;
  std::string path;
  std::optional<std::string> description;
};

// Every text argument is trimmed here; the errors are the commands' texts.
sv::Result<std::vector<LocalSkillEntry>> list_local_skills(std::string_view project_dir);
sv::Result<sv::CommandOutputResult> import_skill(std::string_view project_dir, std::string_view source_dir,
                                                 bool overwrite);
sv::Result<sv::CommandOutputResult> install_skill_template(std::string_view project_dir, std::string_view name,
                                                           std::string_view content, bool overwrite);
sv::Result<sv::CommandOutputResult> uninstall_skill(std::string_view project_dir, std::string_view name);

// The skill name an imported folder gets: its last path component, with trailing separators and
// "." steps ignored. None for a path that has none ("/", "..", "x/..", ".").
std::optional<std::string> infer_skill_name(std::string_view source_dir);

}  // namespace sorvanti::skills

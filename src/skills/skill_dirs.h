// Where a project's skills live, which names a skill may have, and the one-line description the
// skills list shows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sorvanti/result.h"
#include "sorvanti/text.h"

namespace sorvanti::skills {

// The text without leading and trailing Unicode white space (sv::text::trim_text).
using sv::text::trim_text;

// The trimmed name when it is kebab case (a-z, 0-9 and single inner hyphens).
// Errors: "skill name is required", "skill name must be kebab-case".
sv::Result<std::string> validate_skill_name(std::string_view name);

// <project>/.velka/skills, after moving an old <project>/.velka/skill into its place, created
// with its missing parents. Errors: "Failed to migrate .velka/skill to .velka/skills: {}",
// "Failed to create {}: {}".
sv::Result<std::filesystem::path> skills_dir(const std::filesystem::path& project_dir);

// The path of the skills folder without looking at the disk.
std::filesystem::path skills_dir_path(const std::filesystem::path& project_dir);

// The first body line of a SKILL.md that is not front matter, a heading or a code fence, with
// backticks removed and cut to 180 bytes on a character boundary (then "..." added).
std::optional<std::string> extract_skill_description(std::string_view content);

}  // namespace sorvanti::skills

// Installing a skill from the skills market: the address and name checks, the download into a
// private temporary folder, unpacking, finding the folder that holds SKILL.md and copying it
// into the project's skills folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "skills/archive.h"
#include "skills/download.h"
#include "sorvanti/result.h"

namespace sorvanti::skills {

// The answer of a skill command that reports an outcome (mirrors the commands' answer record).
struct SkillOutcome {
  bool ok = false;
  std::int32_t status = 0;
  std::string stdout_text;
  std::string stderr_text;
};

struct MarketInstallInput {
  std::string project_dir;
  std::string skill_name;
  std::string download_url;
};

// Runs the whole installation (blocking). `progress` is called once per received chunk.
// The temporary folder is removed whatever the outcome.
sv::Result<SkillOutcome> install_market_skill(const MarketInstallInput& input,
                                              const DownloadSettings& settings,
                                              const ExtractLimits& limits,
                                              const ProgressFn& progress);

// Whether `path` lies inside `base` (both made canonical, compared by components; the base
// itself counts). Errors: "Failed to canonicalize path: {}", "Failed to canonicalize base
// path: {}".
sv::Result<bool> is_within_base(const std::filesystem::path& path, const std::filesystem::path& base);

// Removes macOS metadata below a folder: __MACOSX folders, .DS_Store files and AppleDouble
// "._" files that start with 00 05 16 07.
sv::Status clean_macos_files(const std::filesystem::path& dir);

// Copies the tree below `src` into `dst` (sv::fsutil::copy_tree): a link to a file inside the
// folder that holds it is copied as that file; links that lead outside it or nowhere, links to
// folders and special files are skipped with a warning.
sv::Status copy_skill_files(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace sorvanti::skills

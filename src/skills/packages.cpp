/*
 * Installs a package into a project by running the first OpenPackage launcher found on the search
 * path, with the project folder as its working directory. Bad input and a launcher that cannot be
 * run come back as errors. A launcher that ran, or none being found, comes back as a command
 * result.
 */
#include "skills/packages.h"

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sorvanti/process.h"
#include "sorvanti/text.h"

namespace sorvanti::skills {
namespace fs = std::filesystem;

sv::Result<sv::CommandOutputResult> run_opkg_install(std::string_view project_dir, std::string_view package) {
  std::string project = sv::text::trim_text(project_dir);
  if (project.empty()) return sv::err("projectDir is required");
  std::string pkg = sv::text::trim_text(package);
  if (pkg.empty()) return sv::err("package is required");
  if (pkg.front() == '-') return sv::err("package must not start with '-'");
  struct Candidate {
    std::string program;
    std::vector<std::string> args;
  };
  const std::vector<Candidate> candidates = {
      {"opkg", {"install", pkg}},
      {"openpackage", {"install", pkg}},
      {"pnpm", {"dlx", "opkg", "install", pkg}},
      {"npx", {"opkg", "install", pkg}},
  };
  // The list order is the order of preference, and the loop ends at the first program that exists:
  // if opkg runs and exits with a failure, its output is the answer and openpackage is not tried.
  for (const auto& c : candidates) {
    // Not found means not on the search path; found but failing to start is a failure.
    if (!sv::process::which(c.program)) continue;
    sv::process::Command cmd;
    cmd.program = c.program;
    cmd.args = c.args;
    cmd.cwd = fs::path(project);
    auto out = sv::process::run(cmd);
    if (!out) return sv::err(fmt::format("Failed to run {}: {}", c.program, out.error()));
    return sv::process::command_output(*out);
  }
  sv::CommandOutputResult none;
  none.ok = false;
  none.status = -1;
  none.stderr_text =
      "OpenPackage CLI not found. Install with `npm install -g opkg` (or `openpackage`), or ensure pnpm/npx is "
      "available.";
  return none;
}

}  // namespace sorvanti::skills

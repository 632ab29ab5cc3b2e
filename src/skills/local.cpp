/*
 * Lists, imports, creates and removes the skill folders of one project, working directly on the
 * disk and keeping no state between calls. Each command first trims the project path and refuses
 * an empty one, then works out the skill's folder from it. Writing commands settle the name and
 * check for an existing entry before they remove or write anything. Outcomes travel two ways: bad
 * arguments and failed file operations come back as errors, while some refusals, such as removing
 * a skill that is not there, are ordinary answers with ok false and status 1.
 */
#include "skills/local.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "skills/skill_dirs.h"
#include "sorvanti/fsutil.h"
#include "sorvanti/log.h"
#include "sorvanti/utf8.h"

namespace sorvanti::skills {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "sorvanti::skills::local";

// Keeps the three fields in step: success means status 0 with the text on stdout, refusal means
// status 1 with the text on stderr.
sv::CommandOutputResult answer(bool ok, std::string text) {
  sv::CommandOutputResult r;
  r.ok = ok;
  r.status = ok ? 0 : 1;
  (ok ? r.stdout_text : r.stderr_text) = std::move(text);
  return r;
}

// Looks at the entry itself, so a link whose target is gone still counts as existing. Following
// the link would report the name as free while it is taken.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Whether one of the two paths is the other or lies inside it (both made absolute and
// canonical as far as they exist).
bool overlaps(const fs::path& a, const fs::path& b) {
  // weakly_canonical resolves links in the part of a path that exists and accepts a missing tail,
  // so a destination not yet created can be compared too. For a = /w/demo and b = /w/demo/x/demo
  // the first test holds; with the two swapped, the second does.
  std::error_code ec;
  fs::path ca = fs::weakly_canonical(fs::absolute(a, ec), ec);
  fs::path cb = fs::weakly_canonical(fs::absolute(b, ec), ec);
  return sv::fsutil::path_within(cb, ca) || sv::fsutil::path_within(ca, cb);
}

}  // namespace

std::optional<std::string> infer_skill_name(std::string_view source_dir) {
  std::string text(source_dir);
  // Repeats because removing one ending can uncover another: "/a/demo/./" becomes "/a/demo/.",
  // then "/a/demo", and the name is "demo". The size test keeps a lone "/" whole, which then
  // yields an empty name and so none.
  for (;;) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "/.") == 0) {
      text.resize(text.size() - 2);
      continue;
    }
    break;
  }
  auto slash = text.rfind('/');
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !sv::utf8::valid_utf8(name)) return std::nullopt;
  return name;
}

sv::Result<std::vector<LocalSkillEntry>> list_local_skills(std::string_view project_dir) {
  std::string project = trim_text(project_dir);
  if (project.empty()) return sv::err("projectDir is required");
  auto dir = SV_TRY(skills_dir(project));
  SV_INFO("[list_local_skills] Scanning directory: {}", dir.string());
  std::vector<fs::path> candidates;
  std::error_code ec;
  // A project without a skills folder is no error: the block is skipped and the list comes back
  // empty.
  if (fs::is_directory(dir, ec)) {
    fs::directory_iterator it(dir, ec);
    if (ec) return sv::err(fmt::format("Failed to read {}: {}", dir.string(), ec.message()));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return sv::err(ec.message());
      const fs::path& p = it->path();
      // The folder must be a real one, since a link to a folder is passed over here. SKILL.md
      // itself may be a link, as the next test follows it to a regular file.
      if (!fs::is_directory(fs::symlink_status(p, ec))) continue;
      if (!fs::is_regular_file(fs::status(p / "SKILL.md", ec))) continue;
      if (!sv::utf8::valid_utf8(p.filename().string())) continue;
      candidates.push_back(p);
    }
    // Each increment resets ec, so what a lookup in the loop body left there is not reported; only
    // a failed step through the folder is.
    if (ec) return sv::err(ec.message());
  }
  SV_INFO("[list_local_skills] Found {} skill directories", candidates.size());
  std::vector<LocalSkillEntry> out;
  for (const auto& p : candidates) {
    LocalSkillEntry entry;
    entry.name = p.filename().string();
    entry.path = sv::utf8::lossy((dir / entry.name).string());
    // An unreadable or non-UTF-8 SKILL.md does not drop the skill: it is listed without a
    // description.
    auto text = sv::fsutil::read_file(p / "SKILL.md");
    if (text && sv::utf8::valid_utf8(*text)) entry.description = extract_skill_description(*text);
    SV_DEBUG("[list_local_skills] Adding skill: {}", entry.name);
    out.push_back(std::move(entry));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  SV_INFO("[list_local_skills] Returning {} skills", out.size());
  return out;
}

sv::Result<sv::CommandOutputResult> import_skill(std::string_view project_dir, std::string_view source_dir,
                                                 bool overwrite) {
  std::string project = trim_text(project_dir);
  if (project.empty()) return sv::err("projectDir is required");
  std::string source = trim_text(source_dir);
  if (source.empty()) return sv::err("sourceDir is required");
  auto name = infer_skill_name(source);
  if (!name) return sv::err("Failed to infer skill name from directory");
  // The source first, then its SKILL.md: a missing folder or a file is told as such, and nothing
  // at the destination is touched for a source that could not be copied.
  std::error_code dir_ec;
  if (!fs::is_directory(fs::path(source), dir_ec)) return sv::err(fmt::format("Source is not a directory: {}", source));
  const fs::path dest = skills_dir_path(project) / *name;
  // Removing or copying into an overlapping folder would delete the source or never end.
  if (overlaps(source, dest)) {
    return sv::err(fmt::format("Cannot import {}: the source folder and the destination {} overlap",
                               source, dest.string()));
  }
  // Only a folder with its SKILL.md is a skill: anything else would be copied and never listed.
  std::error_code skill_ec;
  if (!fs::is_regular_file(fs::status(fs::path(source) / "SKILL.md", skill_ec))) {
    return answer(false, fmt::format("{} is not a skill folder: it has no SKILL.md. Nothing was imported.", source));
  }
  // Reached only after the source has passed its checks, so a bad source can't cost the user the
  // installed skill.
  if (exists_no_follow(dest)) {
    if (!overwrite) return sv::err(fmt::format("Skill already exists at {}", dest.string()));
    std::error_code ec;
    fs::remove_all(dest, ec);
    if (ec) return sv::err(fmt::format("Failed to remove existing skill dir {}: {}", dest.string(), ec.message()));
  }
  SV_TRY(sv::fsutil::copy_dir_recursive(source, dest));
  return answer(true, fmt::format("Imported skill to {}", dest.string()));
}

sv::Result<sv::CommandOutputResult> install_skill_template(std::string_view project_dir, std::string_view name,
                                                           std::string_view content, bool overwrite) {
  std::string project = trim_text(project_dir);
  if (project.empty()) return sv::err("projectDir is required");
  // The name must pass before it is joined to the skills folder, because the resulting path may be
  // handed to remove_all below.
  auto skill = SV_TRY(validate_skill_name(name));
  auto dir = SV_TRY(skills_dir(project));
  const fs::path dest = dir / skill;
  std::error_code ec;
  if (exists_no_follow(dest)) {
    // Here an existing skill is an answer with status 1, whereas import_skill returns an error for
    // it.
    if (!overwrite) return answer(false, fmt::format("Skill already exists at {}", dest.string()));
    fs::remove_all(dest, ec);
    if (ec) return sv::err(fmt::format("Failed to remove existing skill dir {}: {}", dest.string(), ec.message()));
  }
  fs::create_directories(dest, ec);
  if (ec) return sv::err(fmt::format("Failed to create {}: {}", dest.string(), ec.message()));
  auto st = sv::fsutil::atomic_write(dest / "SKILL.md", content,
                                     fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                         fs::perms::others_read);
  if (!st) return sv::err(fmt::format("Failed to write SKILL.md: {}", st.error()));
  return answer(true, fmt::format("Installed skill to {}", dest.string()));
}

sv::Result<sv::CommandOutputResult> uninstall_skill(std::string_view project_dir, std::string_view name) {
  std::string project = trim_text(project_dir);
  if (project.empty()) return sv::err("projectDir is required");
  auto skill = SV_TRY(validate_skill_name(name));
  auto dir = SV_TRY(skills_dir(project));
  const fs::path target = dir / skill;
  if (!exists_no_follow(target)) return answer(false, fmt::format("Skill not found at {}", target.string()));
  std::error_code ec;
  // remove_all does not follow links: if the skill is a link, the link goes and the folder it
  // points to stays.
  fs::remove_all(target, ec);
  if (ec) return sv::err(fmt::format("Failed to remove {}: {}", target.string(), ec.message()));
  return answer(true, fmt::format("Removed skill {}", skill));
}

}  // namespace sorvanti::skills

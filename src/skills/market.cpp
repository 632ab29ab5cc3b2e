/*
 * Installs a skill from a downloaded archive into a project. The address, the name and the
 * destination are checked first, so a refused request costs no download. The archive is then
 * fetched and unpacked inside a private temporary folder, cleared of macOS extras and searched for
 * SKILL.md, and the folder holding it is copied to the destination. The order matters, as each
 * step works on what the one before left on disk. A guard object owns the temporary folder and
 * removes it on every return after its creation. A skill that already exists is an outcome with
 * status 1; other failures are errors.
 */
#include "skills/market.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "skills/skill_dirs.h"
#include "sorvanti/fsutil.h"
#include "sorvanti/log.h"
#include "sorvanti/sys_error.h"
#include "sorvanti/uuid.h"

namespace sorvanti::skills {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "sorvanti::skills::market";

using sv::sys_error;

// The entries of a folder, sorted by name so that every run sees the same order. A folder that
// cannot be opened gives "Failed to read directory {}: {}"; an entry that cannot be read, the
// system's text.
sv::Result<std::vector<fs::directory_entry>> sorted_entries(const fs::path& dir,
                                                            bool* open_failed = nullptr) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // Lets a caller tell a folder that would not open from one that failed midway. It is not
    // written otherwise, so the caller must start it at false.
    if (open_failed) *open_failed = true;
    return sv::err(fmt::format("Failed to read directory {}: {}", dir.string(), ec.message()));
  }
  std::vector<fs::directory_entry> out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return sv::err(ec.message());
    out.push_back(*it);
  }
  // A failed increment turns the iterator into the end iterator, so the loop simply stops and the
  // error has to be picked up here.
  if (ec) return sv::err(ec.message());
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return out;
}

// Judges by content, not by name. O_NOFOLLOW makes a link fail to open, and O_NONBLOCK keeps a
// named pipe from blocking the open before fstat can rule it out. A failure or a file shorter than
// four bytes answers false, so the file is kept.
bool is_apple_double(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  unsigned char buf[4] = {0};
  ssize_t n = regular ? ::read(fd, buf, 4) : -1;
  ::close(fd);
  return n == 4 && buf[0] == 0x00 && buf[1] == 0x05 && buf[2] == 0x16 && buf[3] == 0x07;
}

// Removes a folder tree, once more after 100 ms when the first attempt fails.
void remove_temp_dir(const fs::path& dir, bool log_steps) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  // log_steps governs only this line; the retry and both failures are logged regardless. A failure
  // is never returned, so leftover temporary files do not change the result of an installation.
  if (!ec) {
    if (log_steps) SV_INFO("Temp directory cleaned up successfully");
    return;
  }
  SV_WARN("Failed to remove temp directory on first attempt: {}", ec.message());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ec.clear();
  fs::remove_all(dir, ec);
  if (!ec) {
    SV_INFO("Temp directory removed on retry");
  } else {
    SV_ERROR("Failed to remove temp directory after retry: {}", ec.message());
  }
}

// Removes the installation's temporary folder when the installation ends, however it ends.
class TempDirGuard {
 public:
  explicit TempDirGuard(fs::path dir) : dir_(std::move(dir)) {}
  // An empty path marks a folder already dealt with, which is the state finish() leaves behind.
  ~TempDirGuard() {
    if (!dir_.empty()) remove_temp_dir(dir_, false);
  }
  // A copy would remove the folder as soon as it went out of scope, while the installation was
  // still using it.
  TempDirGuard(const TempDirGuard&) = delete;
  TempDirGuard& operator=(const TempDirGuard&) = delete;
  // The success path removes the folder itself, with its log lines.
  void finish() {
    SV_INFO("Cleaning up temp directory");
    remove_temp_dir(dir_, true);
    // Without this the destructor would try to remove the same folder a second time.
    dir_.clear();
  }

 private:
  fs::path dir_;
};

// Takes an entry of that name whatever its kind, and does not follow it if it is a link.
bool has_skill_md(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(dir / "SKILL.md", ec));
}

}  // namespace

// Both paths must exist, because canonical resolves every link and fails on a missing target. A
// dangling link therefore gives an error and not false, a difference clean_macos_files relies on.
sv::Result<bool> is_within_base(const fs::path& path, const fs::path& base) {
  std::error_code ec;
  fs::path p = fs::canonical(path, ec);
  if (ec) return sv::err(fmt::format("Failed to canonicalize path: {}", ec.message()));
  fs::path b = fs::canonical(base, ec);
  if (ec) return sv::err(fmt::format("Failed to canonicalize base path: {}", ec.message()));
  return sv::fsutil::path_within(p, b);
}

sv::Status clean_macos_files(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {};
  // The whole list is read before anything is deleted, so the removals below cannot disturb the
  // iteration.
  auto entries = SV_TRY(sorted_entries(dir));
  for (const auto& entry : entries) {
    const fs::path& path = entry.path();
    // The base is the folder at hand, not the top of the tree, so it narrows with each level: a
    // link in a/ that leads to b/ is skipped while a/ is cleaned, even though both lie in the same
    // archive.
    auto inside = is_within_base(path, dir);
    if (!inside) {
      // A link that leads nowhere cannot lead outside either; it is simply left alone.
      if (fs::is_symlink(fs::symlink_status(path, ec))) continue;
      return sv::err(std::move(inside).error());
    }
    if (!*inside) {
      SV_WARN("Skipping unsafe path during cleanup: {}", path.string());
      continue;
    }
    std::string name = path.filename().string();
    // Taken without following links, so a link named __MACOSX is not treated as the folder, and
    // the recursion at the end enters real folders only.
    fs::file_status lst = fs::symlink_status(path, ec);
    if (name == "__MACOSX" && fs::is_directory(lst)) {
      fs::remove_all(path, ec);
      if (ec) return sv::err(fmt::format("Failed to remove __MACOSX: {}", ec.message()));
      SV_INFO("Removed __MACOSX directory");
      continue;
    }
    if (name == ".DS_Store") {
      if (::unlink(path.c_str()) != 0) {
        return sv::err(fmt::format("Failed to remove .DS_Store: {}", sys_error(errno)));
      }
      SV_DEBUG("Removed .DS_Store file");
      continue;
    }
    // Both signs are needed: a text file that merely happens to be called "._notes" fails the
    // content test and stays.
    if (name.rfind("._", 0) == 0 && is_apple_double(path)) {
      if (::unlink(path.c_str()) != 0) {
        return sv::err(fmt::format("Failed to remove AppleDouble file: {}", sys_error(errno)));
      }
      SV_DEBUG("Removed AppleDouble file: {}", name);
      continue;
    }
    // Folders are cleaned in turn; a link to a folder is not entered.
    if (fs::is_directory(lst)) SV_TRY(clean_macos_files(path));
  }
  return {};
}

sv::Status copy_skill_files(const fs::path& src, const fs::path& dst) {
  sv::fsutil::CopyRules rules;
  rules.follow_file_links_inside = true;
  // The callback returns nothing, so it can only log what was left out; a skipped entry does not
  // by itself make this function fail.
  rules.skipped = [](const fs::path& path, sv::fsutil::CopySkip why) {
    using sv::fsutil::CopySkip;
    switch (why) {
      case CopySkip::Link:
      case CopySkip::LinkOutside: SV_WARN("Skipping unsafe source path during copy: {}", path.string()); break;
      case CopySkip::LinkedFolder: SV_WARN("Skipping linked folder during copy: {}", path.string()); break;
      case CopySkip::Special: SV_WARN("Skipping special file during copy: {}", path.string()); break;
    }
  };
  auto copied = sv::fsutil::copy_tree(src, dst, rules);
  if (copied) return {};
  const sv::fsutil::CopyFailure& f = copied.error();
  using Step = sv::fsutil::CopyFailure::Step;
  // Turns the failed step into the installation's own wording. ReadEntry passes on the bare system
  // text, as sorted_entries does for the same kind of failure.
  switch (f.step) {
    case Step::CreateDir: return sv::err(fmt::format("Failed to create directory {}: {}", f.path.string(), f.cause));
    case Step::ReadDir: return sv::err(fmt::format("Failed to read directory {}: {}", f.path.string(), f.cause));
    case Step::ReadEntry: return sv::err(f.cause);
    case Step::CopyFile: return sv::err(fmt::format("Failed to copy file {}: {}", f.path.string(), f.cause));
  }
  return sv::err(f.cause);
}

sv::Result<SkillOutcome> install_market_skill(const MarketInstallInput& input,
                                              const DownloadSettings& settings,
                                              const ExtractLimits& limits,
                                              const ProgressFn& progress) {
  // The name has not been validated yet, so its control characters are escaped to keep it from
  // breaking up the log.
  SV_INFO("Starting skill installation: {}", sv::log::escape_control(input.skill_name));
  std::string project = trim_text(input.project_dir);
  if (project.empty()) return sv::err("projectDir is required");
  auto url = SV_TRY(check_download_url(input.download_url, settings));
  SV_INFO("Download URL validated: {}", url.log_text);
  auto name = SV_TRY(validate_skill_name(input.skill_name));
  auto dir = SV_TRY(skills_dir(project));
  const fs::path dest = dir / name;
  std::error_code ec;
  // Asked before the download, and without following links, so a dangling link at the destination
  // also counts as an existing skill.
  if (fs::exists(fs::symlink_status(dest, ec))) {
    SV_WARN("Skill already exists: {}", name);
    return SkillOutcome{false, 1, "", fmt::format("Skill '{}' already exists", name)};
  }

  const fs::path temp = fs::temp_directory_path(ec) / ("velka-skill-" + sv::uuid_v4());
  // ec is tested first: without a temporary directory, temp would be a relative path and mkdir
  // would create it in the working directory. mkdir also fails on an existing name, so the folder
  // is new, and 0700 keeps other users out.
  if (ec || ::mkdir(temp.c_str(), 0700) != 0) {
    std::string e = ec ? ec.message() : sys_error(errno);
    SV_ERROR("Failed to create temp directory: {}", e);
    return sv::err(fmt::format("Failed to create temp directory: {}", e));
  }
  // Created only after mkdir succeeded, so it never removes a folder this call did not make. From
  // here on an early return needs no cleanup of its own.
  TempDirGuard guard(temp);
  SV_DEBUG("Created temp directory: {}", temp.string());
  // The address text alone picks the format: one ending in ".tgz" is unpacked as tar.gz, while one
  // ending in ".tgz?v=1" is taken as a ZIP.
  const std::string archive_name = archive_file_name(input.download_url);
  const bool tar_gz = archive_name == "skill.tar.gz";
  const fs::path archive = temp / archive_name;
  SV_INFO("Starting download from: {}", url.log_text);
  SV_TRY(download_to_file(url, archive, settings, progress));

  // Unpacking.
  SV_INFO("Extracting archive: {}", tar_gz ? ".tar.gz" : ".zip");
  // Kept apart from the archive file, which would otherwise sit among the entries that are
  // searched and copied.
  const fs::path extracted = temp / "extracted";
  if (::mkdir(extracted.c_str(), 0700) != 0) {
    std::string e = sys_error(errno);
    SV_ERROR("Failed to create extract directory: {}", e);
    return sv::err(fmt::format("Failed to create extract directory: {}", e));
  }
  auto report = tar_gz ? extract_tar_gz(archive, extracted, limits) : extract_zip(archive, extracted, limits);
  if (!report) {
    const ExtractError& e = report.error();
    if (e.stage == ExtractStage::Open) {
      SV_ERROR("Failed to open {} archive: {}", tar_gz ? "tar.gz" : "ZIP", e.text);
      return sv::err(fmt::format("Failed to open archive: {}", e.text));
    }
    // Only ZIP has a separate message for the Read stage; for tar.gz that stage falls through to
    // the general extraction text.
    if (!tar_gz && e.stage == ExtractStage::Read) {
      SV_ERROR("Failed to read ZIP archive: {}", e.text);
      return sv::err(fmt::format("Failed to read ZIP archive: {}", e.text));
    }
    std::string text = fmt::format("Failed to extract {}: {}", tar_gz ? "tar.gz" : "ZIP", e.text);
    SV_ERROR("{}", text);
    return sv::err(text);
  }
  SV_INFO("{} extraction completed", tar_gz ? "tar.gz" : "ZIP");

  SV_INFO("Cleaning up macOS system files");
  // Must come before the search and the copy, so that a __MACOSX folder is neither considered as
  // the skill's root nor installed with it.
  SV_TRY(clean_macos_files(extracted));

  SV_INFO("Searching for SKILL.md");
  std::optional<fs::path> root;
  // A SKILL.md at the top wins over any in subfolders. Otherwise only the first level is searched,
  // so x/y/SKILL.md is not found.
  if (has_skill_md(extracted)) {
    root = extracted;
    SV_INFO("Found SKILL.md in root of archive");
  } else {
    bool open_failed = false;
    auto entries = sorted_entries(extracted, &open_failed);
    if (!entries) {
      if (!open_failed) return sv::err(std::move(entries).error());
      // The error from sorted_entries already carries its own wording, so the folder is opened
      // again just to get the plain system text for this message.
      std::error_code why;
      fs::directory_iterator probe(extracted, why);
      SV_ERROR("Failed to read extracted directory: {}", why.message());
      return sv::err(fmt::format("Failed to read extracted directory: {}", why.message()));
    }
    for (const auto& entry : *entries) {
      auto inside = SV_TRY(is_within_base(entry.path(), extracted));
      if (!inside) {
        SV_WARN("Skipping unsafe path: {}", entry.path().string());
        continue;
      }
      if (fs::is_directory(entry.path(), ec) && has_skill_md(entry.path())) {
        root = entry.path();
        SV_INFO("Found SKILL.md in subdirectory: {}", entry.path().string());
        // The first match in name order is taken: with both alpha/SKILL.md and beta/SKILL.md,
        // alpha is installed and beta is ignored.
        break;
      }
    }
  }
  if (!root) {
    SV_ERROR("SKILL.md not found in archive");
    return sv::err("SKILL.md not found in archive");
  }
  SV_INFO("Copying skill files to: {}", dest.string());
  // The destination is named after the validated skill name, whatever the archive calls its
  // folder: demo-main/SKILL.md installed as "demo" ends up under demo.
  SV_TRY(copy_skill_files(*root, dest));
  SV_INFO("Skill files copied successfully");
  guard.finish();
  SV_INFO("Skill installation completed: {}", name);
  return SkillOutcome{true, 0, fmt::format("✔ 成功 技能文件已复制到 {}", dest.string()), ""};
}

}  // namespace sorvanti::skills

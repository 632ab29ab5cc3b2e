// PATH lookup of programs.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "sorvanti/process.h"

namespace sv::process {
namespace {

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> which_in(std::string_view name, std::string_view path_var) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path p{std::string(name)};
    if (is_executable_file(p)) return p;
    return std::nullopt;
  }
  std::size_t start = 0;
  while (start <= path_var.size()) {
    std::size_t end = path_var.find(':', start);
    if (end == std::string_view::npos) end = path_var.size();
    std::string_view entry = path_var.substr(start, end - start);
    start = end + 1;
    // An empty entry would mean the current folder and a relative one depends on it: both
    // let a file dropped in the working folder shadow the real program, so neither counts.
    if (entry.empty() || entry.front() != '/') continue;
    std::filesystem::path candidate = std::filesystem::path(std::string(entry)) / std::string(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> which(std::string_view name) {
  const char* path = std::getenv("PATH");
  return which_in(name, path ? std::string_view(path) : std::string_view());
}

}  // namespace sv::process

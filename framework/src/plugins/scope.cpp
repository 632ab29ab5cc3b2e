// Path scopes of plugin commands.
#include "sorvanti/framework/plugins.h"

#include <mutex>

namespace fw {

namespace {

bool glob_at(std::string_view p, std::string_view s) {
  while (!p.empty()) {
    if (p.substr(0, 2) == "**") {
      std::string_view rest = p.substr(2);
      // "**/" may also stand for no folder at all
      if (!rest.empty() && rest.front() == '/' && glob_at(rest.substr(1), s)) return true;
      // The bound includes s.size(), so a "**" at the end of the pattern can cover the whole
      // remainder, or nothing.
      for (std::size_t i = 0; i <= s.size(); ++i) {
        if (glob_at(rest, s.substr(i))) return true;
      }
      return false;
    }
    if (p.front() == '*') {
      for (std::size_t i = 0; i <= s.size(); ++i) {
        if (glob_at(p.substr(1), s.substr(i))) return true;
        // The split just before a slash is still tried; going past it would let "*" reach into
        // subfolders.
        if (i < s.size() && s[i] == '/') break;
      }
      return false;
    }
    if (s.empty()) return false;
    if (p.front() == '?') {
      if (s.front() == '/') return false;
    } else if (p.front() != s.front()) {
      return false;
    }
    p.remove_prefix(1);
    s.remove_prefix(1);
  }
  return s.empty();
}

}  // namespace

bool path_glob_matches(std::string_view pattern, std::string_view path) { return glob_at(pattern, path); }

namespace {

// The folder lists the application hands over: "$WORKSPACE" and "$PREVIEW".
struct FolderList {
  // Guards only the pointer below, not the call through it.
  std::mutex mu;
  std::shared_ptr<const WorkspaceFolders> list;

  void set(WorkspaceFolders fn) {
    auto shared = std::make_shared<const WorkspaceFolders>(std::move(fn));
    std::lock_guard lock(mu);
    list = std::move(shared);
  }
  // Copies the pointer under the lock and calls the function after releasing it, so a slow
  // callback does not hold up set(), and a list replaced meanwhile lives until this call is done.
  // The folders are asked for afresh each time; with no list set there are none, and the pattern
  // matches nothing.
  std::vector<std::filesystem::path> folders(const Paths& paths) {
    std::shared_ptr<const WorkspaceFolders> current;
    {
      std::lock_guard lock(mu);
      current = list;
    }
    if (!current || !*current) return {};
    std::vector<std::filesystem::path> out;
    for (auto& f : (*current)(paths.app_data)) {
      // Only absolute folders: a relative one would root the scope wherever we happen to be.
      if (f.is_absolute()) out.push_back(std::move(f));
    }
    return out;
  }
};

FolderList workspace_list;
FolderList preview_list;

std::string without_trailing_slash(std::string b) {
  while (b.size() > 1 && b.back() == '/') b.pop_back();
  return b;
}

// The folders a pattern's leading variable stands for: none for an unknown variable or an
// unknown home; "$WORKSPACE" stands for every registered workspace folder.
std::optional<std::vector<std::filesystem::path>> variable_folders(std::string_view var, const Paths& paths) {
  if (var == "$HOME") {
    auto h = home_dir();
    if (!h) return std::nullopt;
    return std::vector{*h};
  }
  if (var == "$APPDATA") return std::vector{paths.app_data};
  if (var == "$APPCACHE") return std::vector{paths.app_cache};
  if (var == "$RESOURCE") return std::vector{paths.resources};
  if (var == "$WORKSPACE") return workspace_list.folders(paths);
  if (var == "$PREVIEW") return preview_list.folders(paths);
  return std::nullopt;
}

// Every expansion of a pattern: the folders in canonical form (to compare with canonical
// request paths) and, with `as_written`, also as written (to compare with paths not resolved).
std::vector<std::string> expansions(std::string_view pattern, const Paths& paths, bool as_written) {
  if (pattern.empty() || pattern.front() != '$') return {std::string(pattern)};
  auto slash = pattern.find('/');
  std::string_view var = pattern.substr(0, slash);
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : pattern.substr(slash);
  auto folders = variable_folders(var, paths);
  if (!folders) return {};
  std::vector<std::string> out;
  for (const auto& base : *folders) {
    std::error_code ec;
    // The weak form also accepts a folder that does not exist yet.
    auto canon = std::filesystem::weakly_canonical(base, ec);
    out.push_back(without_trailing_slash((ec ? base : canon).string()) + std::string(rest));
    if (as_written) out.push_back(without_trailing_slash(base.lexically_normal().string()) + std::string(rest));
  }
  return out;
}

bool any_matches(const std::vector<json>& entries, const std::string& path, const Paths& paths,
                 std::string_view key, bool as_written) {
  // Entries without a text under `key` are passed over, so scopes may mix entries of different
  // kinds.
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    auto it = e.find(std::string(key));
    if (it == e.end() || !it->is_string()) continue;
    for (const auto& pattern : expansions(it->get<std::string>(), paths, as_written)) {
      if (path_glob_matches(pattern, path)) return true;
    }
  }
  return false;
}

}  // namespace

void set_workspace_folders(WorkspaceFolders list) { workspace_list.set(std::move(list)); }

void set_preview_folders(WorkspaceFolders list) { preview_list.set(std::move(list)); }

// Gives the canonical form of the first folder only, even where the variable stands for several.
std::optional<std::string> expand_scope_path(std::string_view pattern, const Paths& paths) {
  auto all = expansions(pattern, paths, false);
  if (all.empty()) return std::nullopt;
  return all.front();
}

bool path_in_scope_lexically(const std::filesystem::path& path, const CommandScope& scope, const Paths& paths,
                             std::string_view key) {
  if (!path.is_absolute()) return false;
  // ".." is folded before matching, so "/a/../b" is judged as "/b" and cannot pass as something
  // under "/a".
  std::string p = without_trailing_slash(path.lexically_normal().string());
  // Deny entries go first and win over any allow entry; a path that matches neither is refused.
  if (any_matches(scope.deny, p, paths, key, true)) return false;
  return any_matches(scope.allow, p, paths, key, true);
}

bool path_in_scope(const std::filesystem::path& path, const CommandScope& scope, const Paths& paths,
                   std::string_view key) {
  std::error_code ec;
  // Needs the path to exist: a missing one fails here and counts as outside the scope.
  auto canon = std::filesystem::canonical(path, ec);
  if (ec) return false;
  std::string p = canon.string();
  if (any_matches(scope.deny, p, paths, key, false)) return false;
  return any_matches(scope.allow, p, paths, key, false);
}

}  // namespace fw

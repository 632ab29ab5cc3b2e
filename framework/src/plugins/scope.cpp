// Path scopes of plugin commands.
#include "sorvanti/framework/plugins.h"

namespace fw {

namespace {

bool glob_at(std::string_view p, std::string_view s) {
  while (!p.empty()) {
    if (p.substr(0, 2) == "**") {
      std::string_view rest = p.substr(2);
      // "**/" may also stand for no folder at all
      if (!rest.empty() && rest.front() == '/' && glob_at(rest.substr(1), s)) return true;
      for (std::size_t i = 0; i <= s.size(); ++i) {
        if (glob_at(rest, s.substr(i))) return true;
      }
      return false;
    }
    if (p.front() == '*') {
      for (std::size_t i = 0; i <= s.size(); ++i) {
        if (glob_at(p.substr(1), s.substr(i))) return true;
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

std::optional<std::string> expand_scope_path(std::string_view pattern, const Paths& paths) {
  if (pattern.empty() || pattern.front() != '$') return std::string(pattern);
  auto slash = pattern.find('/');
  std::string_view var = pattern.substr(0, slash);
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : pattern.substr(slash);
  std::filesystem::path base;
  if (var == "$HOME") {
    auto h = home_dir();
    if (!h) return std::nullopt;
    base = *h;
  } else if (var == "$APPDATA") {
    base = paths.app_data;
  } else if (var == "$APPCACHE") {
    base = paths.app_cache;
  } else if (var == "$RESOURCE") {
    base = paths.resources;
  } else {
    return std::nullopt;
  }
  // The folder itself in canonical form, so that it compares with canonical request paths.
  std::error_code ec;
  auto canon = std::filesystem::weakly_canonical(base, ec);
  std::string b = (ec ? base : canon).string();
  while (b.size() > 1 && b.back() == '/') b.pop_back();
  return b + std::string(rest);
}

namespace {
bool any_matches(const std::vector<json>& entries, const std::string& path, const Paths& paths,
                 std::string_view key) {
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    auto it = e.find(std::string(key));
    if (it == e.end() || !it->is_string()) continue;
    auto pattern = expand_scope_path(it->get<std::string>(), paths);
    if (pattern && path_glob_matches(*pattern, path)) return true;
  }
  return false;
}
}  // namespace

bool path_in_scope(const std::filesystem::path& path, const CommandScope& scope, const Paths& paths,
                   std::string_view key) {
  std::error_code ec;
  auto canon = std::filesystem::canonical(path, ec);
  if (ec) return false;
  std::string p = canon.string();
  if (any_matches(scope.deny, p, paths, key)) return false;
  return any_matches(scope.allow, p, paths, key);
}

}  // namespace fw

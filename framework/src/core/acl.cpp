// Permission checks of plugin commands.
#include "sorvanti/framework/context.h"

namespace fw {

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative wildcard match with back-tracking on the last '*'.
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (star != std::string_view::npos) {
      // The last star takes one more character and matching restarts just after it. With "main*2"
      // against "main-2", the star first takes nothing, "2" fails on "-", then mark moves to 5 and
      // "2" matches.
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern text left over after the label ends means no match, so "main?" refuses "main".
  return p == pattern.size();
}

namespace {

// A match in either list is enough, and a grant whose two lists are both empty applies to nothing.
bool grant_matches(const Grant& g, std::string_view window, std::string_view webview) {
  if (!g.local) return false;  // every page we serve is local; remote grants never apply
  bool w = false, v = false;
  for (const auto& pat : g.windows) w = w || label_matches(pat, window);
  for (const auto& pat : g.webviews) v = v || label_matches(pat, webview);
  return w || v;
}

}  // namespace

PermissionCheck check_permission(const Permissions& permissions, std::string_view command,
                                 std::string_view window, std::string_view webview) {
  PermissionCheck out;
  std::string key(command);
  if (auto it = permissions.denied.find(key); it != permissions.denied.end()) {
    for (const auto& g : it->second) {
      // A matching denial wins over every allowed grant, and the answer carries an empty scope.
      if (grant_matches(g, window, webview)) return out;
    }
  }
  auto it = permissions.allowed.find(key);
  if (it == permissions.allowed.end()) return out;
  for (const auto& g : it->second) {
    // The loop goes on after a match, because the scopes of all matching grants add up.
    if (!grant_matches(g, window, webview)) continue;
    out.allowed = true;
    if (g.scope) {
      // A scope number without an entry adds nothing, yet the command stays allowed.
      if (auto s = permissions.scopes.find(*g.scope); s != permissions.scopes.end()) {
        out.scope.allow.insert(out.scope.allow.end(), s->second.allow.begin(), s->second.allow.end());
        out.scope.deny.insert(out.scope.deny.end(), s->second.deny.begin(), s->second.deny.end());
      }
    }
  }
  if (!out.allowed) return out;
  // "plugin:<name>|..." -> the plugin's global scope
  std::string_view rest = command.substr(command.find(':') + 1);
  // For "plugin:fs|read_file" this gives "fs"; without a bar it takes the whole rest.
  std::string plugin(rest.substr(0, rest.find('|')));
  if (auto g = permissions.global_scopes.find(plugin); g != permissions.global_scopes.end()) {
    out.scope.allow.insert(out.scope.allow.end(), g->second.allow.begin(), g->second.allow.end());
    out.scope.deny.insert(out.scope.deny.end(), g->second.deny.begin(), g->second.deny.end());
  }
  return out;
}

}  // namespace fw

// The plugins of the framework, in the order the program registers them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <memory>
#include <string>
#include <vector>

#include "sorvanti/framework/app.h"

namespace fw::plugins {

// "dialog": open (GTK file or folder chooser).
std::unique_ptr<Plugin> dialog();
// "fs": read_file (a whole regular file of at most 64 MiB, within the granted scope: the path as
// written is checked before the file system is touched, then with its links resolved). The
// program grants it "$PREVIEW/**": what the asset protocol serves, no more.
std::unique_ptr<Plugin> fs();
// "opener": open_url, open_path (default program, through xdg-open), reveal_item_in_dir (the
// item's folder in the file manager); open_path takes folders only (a file is never handed to
// its default program), reveal_item_in_dir folders and regular files (a file only within a scope
// entry marked {"files": true}); paths hold no NUL, addresses no control character.
std::unique_ptr<Plugin> opener();
// "path": basename, dirname, extname, is_absolute, join, normalize, resolve (POSIX path texts,
// worked on lexically: nothing is looked up on disk) and resolve_directory (the home, application
// data or application cache folder, asked for by the page as "home", "appData", "appCache" or
// the numbers of its BaseDirectory enumeration, with an optional `path` joined to it).
std::unique_ptr<Plugin> path();
// "shell": spawn (line events for stdout/stderr, error, termination), kill.
std::unique_ptr<Plugin> shell();

// Called in the running copy, on the command thread, when another copy is launched.
using SingleInstanceCallback =
    std::function<void(AppHandle& app, const std::vector<std::string>& args, const std::string& cwd)>;
// "single-instance": the first copy holds a lock file and listens on a Unix socket in
// $XDG_RUNTIME_DIR; a later copy hands over its arguments and working folder and exits.
std::unique_ptr<Plugin> single_instance(SingleInstanceCallback callback);
// "process": exit, restart (the program file as it is now, started with the same arguments once
// this copy has ended in order).
std::unique_ptr<Plugin> process();

// Called on the command thread before an update replaces the program file; a failure refuses
// the install with its text (the application refuses while work is running, and brings its
// work to an end before the file changes).
using BeforeInstall = std::function<sv::Status(AppHandle& app)>;
// "updater": check, download, download_and_install, install (settings: updater_settings). The
// file an install replaces is `program` (tests), else the running program's (program_path).
std::unique_ptr<Plugin> updater(BeforeInstall before_install = {}, std::filesystem::path program = {});
// "resources": close (releases an update or a downloaded package the page holds).
std::unique_ptr<Plugin> resources();

}  // namespace fw::plugins

namespace fw {

// ---- updates ----
// The updater's settings, from the context's "updater" plugin configuration: "endpoints" (HTTPS
// addresses of the manifest, tried in order), "pubkey" (base64 text of a minisign public-key
// file), "caFile" (a PEM file of trusted authorities instead of the system's; optional).
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::optional<std::filesystem::path> ca_file;
  std::string target = "linux-x86_64";  // the manifest's platform key of this build
  std::uint64_t max_package_bytes = 512ull * 1024 * 1024;
};
UpdaterSettings updater_settings(const Context& context);

// A semantic version (build metadata ignored, a leading "v" allowed).
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};
std::optional<Version> parse_version(std::string_view text);
// <0, 0, >0 by semantic-version precedence.
int compare_versions(const Version& a, const Version& b);

// Verifies `data` against a minisign signature (base64 of the signature file's text: the
// legacy "Ed" or the prehashed "ED" form, and the trusted comment's signature) with the public
// key (base64 of a minisign public-key file). The error says what did not match.
sv::Status verify_minisign(std::string_view data, std::string_view signature_b64, std::string_view pubkey_b64);

// The running program's file, read at start-up (the link of a replaced file names the old one).
const std::filesystem::path& program_path();
// Why the program cannot replace its own file (it or its folder not writable by this user), or
// none when it can.
std::optional<std::string> self_replace_blocker(const std::filesystem::path& program);
// {supported, reason, executablePath, appBundlePath} for a program file (none: unknown).
// `blocker`: why the program cannot replace its file where it is (self_replace_blocker), which
// makes it unsupported with that reason.
nlohmann::ordered_json updater_environment(const std::optional<std::filesystem::path>& exe,
                                           std::optional<std::string> blocker = std::nullopt);

// Path glob over absolute paths: "**" any run of folders, "*" any run within one name,
// "?" one character within a name.
bool path_glob_matches(std::string_view pattern, std::string_view path);

// Where "$WORKSPACE" in a scope pattern points: the application's registered workspace
// folders, asked with the application data folder whenever a scope that names it is checked
// (any thread). Without it, "$WORKSPACE" stands for no folder.
using WorkspaceFolders = std::function<std::vector<std::filesystem::path>(const std::filesystem::path& app_data)>;
void set_workspace_folders(WorkspaceFolders list);

// Where "$PREVIEW" in a scope pattern points: the folders the page may show files from (the
// asset protocol, the file-system plugin's reads), asked the same way whenever a scope that
// names it is checked. The application decides (the program: the active workspace, its
// authorised folders). Without it, "$PREVIEW" stands for no folder.
void set_preview_folders(WorkspaceFolders list);

// Replaces a leading "$HOME", "$APPDATA" (the application data folder), "$APPCACHE" or
// "$RESOURCE" of a scope pattern; answers none for an unknown variable. "$WORKSPACE" and
// "$PREVIEW" stand for each of their folders (this answers the first; scope checks try them all).
std::optional<std::string> expand_scope_path(std::string_view pattern, const Paths& paths);

// Whether `path` (an absolute path of an existing file or folder) lies within one of the
// scope's allow patterns and no deny pattern. Both sides are compared in canonical form, so
// neither "..", nor a symbolic link, can lead outside the scope.
bool path_in_scope(const std::filesystem::path& path, const CommandScope& scope, const Paths& paths,
                   std::string_view key = "path");

// The same check on the path as written, made normal ("." and ".." removed) but not resolved:
// the file system is not touched, so a path outside the scope is refused alike whether it
// exists or not. Callers check the resolved path with path_in_scope afterwards.
bool path_in_scope_lexically(const std::filesystem::path& path, const CommandScope& scope, const Paths& paths,
                             std::string_view key = "path");

}  // namespace fw

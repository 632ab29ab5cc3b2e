// The application context: built-in configuration, the page's permissions and the embedded
// assets. The program's own context is made by generate_context (src/context/).
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

// One file of the page, Brotli-compressed at build time (see tools/embed_assets.cpp).
struct Asset {
  std::string_view path;  // request path, "/index.html"
  std::string_view mime;  // content type sent with the file
  const std::uint8_t* data = nullptr;  // compressed bytes
  std::size_t compressed_size = 0;
  std::size_t size = 0;  // size once decompressed
};

// The embedded files, sorted by path.
struct Assets {
  std::span<const Asset> files;
  const Asset* find(std::string_view path) const;
};

// The decompressed bytes of an asset, or the reason they cannot be had.
std::optional<std::string> decompress_asset(const Asset& asset);

// The content type of a file name by its extension ("application/octet-stream" if unknown).
std::string_view mime_for_path(std::string_view path);

struct WindowConfig {
  std::string label = "main";
  std::string title;
  std::string url = "index.html";  // path inside the embedded assets
  int width = 800;
  int height = 600;
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool center = false;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;  // files dropped on the window are reported, never navigated to
};

// ---- permissions of the page ----
// A scope: allow and deny entries that the plugin interprets.
struct Scope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct Grant {
  bool local = true;  // applies to the page the application serves itself
  std::vector<std::string> windows{"*"};   // label patterns
  std::vector<std::string> webviews{"*"};
  std::optional<int> scope;  // a command scope number
};

struct Permissions {
  // "plugin:<name>|<command>" -> grants
  std::map<std::string, std::vector<Grant>> allowed;
  std::map<std::string, std::vector<Grant>> denied;
  std::map<int, Scope> scopes;
  std::map<std::string, Scope> global_scopes;  // by plugin name
};

// The scope a plugin command runs under: the matching grants' command scopes together with the
// plugin's global scope.
using CommandScope = Scope;

// Checks one plugin command call of a local page in the window/webview `label`. Failure:
// "Command <command> not allowed by ACL".
struct PermissionCheck {
  bool allowed = false;
  CommandScope scope;
};
PermissionCheck check_permission(const Permissions& permissions, std::string_view command,
                                 std::string_view window, std::string_view webview);

// Label pattern match: "*" any run of characters, "?" one character.
bool label_matches(std::string_view pattern, std::string_view label);

struct Context {
  std::string identifier = "com.sorvanti.desktop";
  std::string product_name = "Sorvanti";
  std::string version = "0.0.0";
  std::vector<WindowConfig> windows;
  Permissions permissions;
  Assets assets;
  // Window icon: 32 x 32 RGBA pixels, or empty.
  std::span<const std::uint8_t> icon_rgba;
  // Folders the page may load local files from (path globs with $APPDATA / $HOME).
  std::vector<std::string> asset_protocol_scope;
  // Configuration of plugins, by plugin name.
  std::map<std::string, nlohmann::json> plugin_config;
};

}  // namespace fw

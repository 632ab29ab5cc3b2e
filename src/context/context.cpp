#include "context/context.h"

#include <cstdlib>

#include "context/app_page.h"

namespace sorvanti::context {
namespace {

using json = nlohmann::json;

std::vector<fw::Grant> grant(std::optional<int> scope = std::nullopt) {
  return {fw::Grant{true, {"*"}, {"*"}, scope}};
}

}  // namespace

fw::Permissions page_permissions() {
  fw::Permissions p;
  auto allow = [&](const std::string& plugin, std::initializer_list<const char*> commands) {
    for (const char* c : commands) p.allowed["plugin:" + plugin + "|" + c] = grant();
  };
  allow("app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version",
                "framework_version"});
  allow("dialog", {"open"});
  allow("event", {"emit", "emit_to", "listen", "unlisten"});
  p.allowed["plugin:fs|read_file"] = grant(1);
  p.allowed["plugin:asset|convert"] = grant();
  allow("image", {"from_bytes", "from_path", "new", "rgba", "size"});
  allow("menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                 "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                 "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                 "set_text", "text"});
  p.allowed["plugin:opener|open_path"] = grant(2);
  p.allowed["plugin:opener|open_url"] = grant();
  p.allowed["plugin:opener|reveal_item_in_dir"] = grant(3);
  allow("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                 "resolve_directory"});
  allow("process", {"exit", "restart"});
  allow("resources", {"close"});
  p.allowed["plugin:shell|execute"] = {fw::Grant{true, {"*"}, {"*"}, std::nullopt}, fw::Grant{true, {"*"}, {"*"}, 4}};
  p.allowed["plugin:shell|kill"] = grant();
  p.allowed["plugin:shell|open"] = grant();
  p.allowed["plugin:shell|spawn"] = {fw::Grant{true, {"*"}, {"*"}, std::nullopt}, fw::Grant{true, {"*"}, {"*"}, 5}};
  p.allowed["plugin:shell|stdin_write"] = grant();
  allow("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                 "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"});
  allow("updater", {"check", "download", "download_and_install", "install"});
  allow("webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
  allow("window", {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
                   "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
                   "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
                   "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
                   "primary_monitor", "scale_factor", "theme", "title"});

  // The page can run no program at all: every shell command is denied.
  for (const char* c : {"execute", "kill", "open", "spawn", "stdin_write"}) {
    p.denied[std::string("plugin:shell|") + c] = grant();
  }

  // The page reads whole files only for its previews: within what a preview may show (the active
  // workspace and its authorised folders), as the asset protocol serves.
  p.scopes[1] = fw::Scope{{json{{"path", "$PREVIEW/**"}}}, {}};
  // A ".velka" folder and four of its folders, under the home folder or a registered workspace
  // (nowhere else: not another user's folders); and anything inside a registered local workspace
  // or one of its authorised folders ("$WORKSPACE" stands for both), for artifacts and folders
  // the views open or reveal; and the program's log folder.
  fw::Scope velka_folders;
  for (const char* root : {"$HOME/**", "$WORKSPACE"}) {
    for (const char* folder : {"/.velka", "/.velka/skills", "/.velka/commands", "/.velka/agents", "/.velka/skill"}) {
      velka_folders.allow.push_back(json{{"path", std::string(root) + folder}});
    }
  }
  velka_folders.allow.push_back(json{{"path", "$WORKSPACE"}});
  velka_folders.allow.push_back(json{{"files", true}, {"path", "$WORKSPACE/**"}});
  // The program's log folder, which the logs tab opens.
  velka_folders.allow.push_back(json{{"path", "$APPDATA/logs"}});
  p.scopes[2] = velka_folders;
  p.scopes[3] = velka_folders;
  json node_sidecar{{"args", true}, {"name", "sidecars/node"}, {"sidecar", true}};
  p.scopes[4] = fw::Scope{{node_sidecar}, {}};
  p.scopes[5] = fw::Scope{{node_sidecar}, {}};
  p.global_scopes["opener"] = fw::Scope{
      {json{{"url", "mailto:*"}}, json{{"url", "tel:*"}}, json{{"url", "http://*"}}, json{{"url", "https://*"}}}, {}};
  return p;
}

json updater_config() {
  auto setting = [](const char* name, std::string built_in) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : built_in;
  };
  json config{{"endpoints", json::array({setting("SORVANTI_UPDATER_ENDPOINT", kUpdateEndpoint)})},
              {"pubkey", setting("SORVANTI_UPDATER_PUBKEY", kUpdatePublicKey)}};
  if (const char* ca = std::getenv("SORVANTI_UPDATER_CA_FILE"); ca && *ca) config["caFile"] = ca;
  return config;
}

fw::Context generate_context() {
  fw::Context ctx;
  ctx.identifier = "com.sorvanti.desktop";
  ctx.product_name = "Velka";
  ctx.version = app_version();
  fw::WindowConfig main;
  main.label = "main";
  main.title = "Velka - Work with you";
  main.url = "index.html";
  main.width = 1180;
  main.height = 820;
  main.center = false;
  main.resizable = true;
  main.decorations = true;
  main.drag_drop_enabled = true;
  ctx.windows.push_back(main);
  ctx.permissions = page_permissions();
  ctx.assets = app_page();
  // Previews only: the active workspace and its authorised folders (never the whole home folder:
  // the paths come from the agent).
  ctx.asset_protocol_scope = {"$PREVIEW/**"};
  ctx.plugin_config["updater"] = updater_config();
  return ctx;
}

}  // namespace sorvanti::context

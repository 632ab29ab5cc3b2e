// Writes the plugin commands the program answers as JSON: one object per command, with its name
// as the page calls it ("plugin:<plugin>|<command>") and whether the page's permission table
// allows the page to call it. The list comes from the plugins the program registers and the
// framework's own small plugins. The build writes the result to <build>/plugin-commands.json;
// the page's plugin calls are checked against it (app/tests/commands-map.test.ts).
//
//   sorvanti_plugin_commands <output file>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/context.h"
#include "lib/app.h"
#include "sorvanti/framework/app.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
    return 2;
  }
  std::vector<std::string> names = fw::builtin_plugin_commands();
  for (const auto& plugin : sorvanti::program_plugins()) {
    for (const auto& command : plugin->commands()) names.push_back("plugin:" + plugin->name() + "|" + command);
  }
  const fw::Permissions permissions = sorvanti::context::page_permissions();
  // The label a page's call carries (the window's page; the loopback page counts as it too).
  const std::string window = fw::Invocation{}.window;
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& name : names) {
    nlohmann::ordered_json row;
    row["name"] = name;
    row["allowed"] = fw::check_permission(permissions, name, window, window).allowed;
    rows.push_back(std::move(row));
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << rows.dump(2) << '\n';
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}

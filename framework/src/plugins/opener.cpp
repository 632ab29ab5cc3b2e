// The opener plugin: addresses and folders with the user's default program (xdg-open), and
// showing a file or folder in the file manager.
//
// Files are never handed to their default program: a file the agent wrote could be a program or
// a launcher, and the default handler of some types runs them. Only folders are opened; a file
// is revealed (its folder opened in the file manager).
#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "sorvanti/framework/plugins.h"
#include "sorvanti/process.h"

namespace fw::plugins {
namespace {

sv::Status xdg_open(const std::string& target) {
  // Never through a shell: the target is one argument, whatever it holds.
  sv::process::Command cmd{"xdg-open", {target}, {}, {}, {}, false};
  cmd.dies_with_program = false;  // the program it opens belongs to the user
  auto r = sv::process::run(cmd, std::chrono::seconds(30));
  if (!r) return sv::err(r.error());
  if (r->code != 0) {
    std::string why = r->stderr_text;
    while (!why.empty() && why.back() == '\n') why.pop_back();
    return sv::err(fmt::format("Failed to open {}{}{}", target, why.empty() ? "" : ": ", why));
  }
  return {};
}

// A NUL cannot be part of a path: the program opened would see a shorter one than was checked.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Control characters (line breaks included) have no place in an address to open.
bool has_control(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The scope's entries that also name files ({"path": ..., "files": true}); the others name
// folders only.
CommandScope file_entries(const CommandScope& scope) {
  CommandScope out;
  out.deny = scope.deny;
  for (const auto& e : scope.allow) {
    if (e.is_object() && e.value("files", false) == true) out.allow.push_back(e);
  }
  return out;
}

// Whether the page may open or reveal `path`: an absolute path within the scope, naming a folder
// (or, for a reveal, a regular file within an entry that names files).
bool path_allowed(const std::string& path, const CommandScope& scope, const Paths& paths, bool files_too) {
  if (has_nul(path) || !std::filesystem::path(path).is_absolute() || !path_in_scope(path, scope, paths)) return false;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return true;
  return files_too && std::filesystem::is_regular_file(path, ec) && path_in_scope(path, file_entries(scope), paths);
}

bool url_allowed(const std::string& url, const CommandScope& scope) {
  if (has_control(url)) return false;
  for (const auto& e : scope.allow) {
    if (e.is_object() && e.contains("url") && e["url"].is_string() &&
        label_matches(e["url"].get<std::string>(), url)) {
      return true;
    }
  }
  return false;
}

class Opener final : public Plugin {
 public:
  std::string name() const override { return "opener"; }
  std::vector<std::string> commands() const override { return {"open_url", "open_path", "reveal_item_in_dir"}; }
  void handle(AppHandle& app, const std::string& command, const json& args, Responder r) override {
    handle_scoped(app, command, args, CommandScope{}, std::move(r));
  }
  void handle_scoped(AppHandle& app, const std::string& command, const json& args, const CommandScope& scope,
                     Responder r) override {
    auto respond = std::make_shared<Responder>(std::move(r));
    auto run_blocking = [&app, respond](std::function<sv::Status()> fn) {
      boost::asio::post(app.blocking_pool(), [respond, fn = std::move(fn)] {
        // An exception here would end the program: it becomes the answer instead.
        sv::Status st;
        try {
          st = fn();
        } catch (const std::exception& e) {
          st = sv::err(std::string(e.what()));
        }
        if (st) respond->resolve(nullptr);
        else respond->reject(st.error());
      });
    };
    if (command == "open_url") {
      if (!args.contains("url") || !args["url"].is_string()) return respond->reject("invalid args `url` for command `open_url`");
      std::string url = args["url"].get<std::string>();
      if (!url_allowed(url, scope)) return respond->reject(fmt::format("Not allowed to open url {}", url));
      return run_blocking([url] { return xdg_open(url); });
    }
    if (command == "open_path") {
      if (!args.contains("path") || !args["path"].is_string()) return respond->reject("invalid args `path` for command `open_path`");
      std::string path = args["path"].get<std::string>();
      if (!path_allowed(path, scope, app.paths(), false)) {
        return respond->reject(fmt::format("Not allowed to open path {}", path));
      }
      return run_blocking([path]() -> sv::Status {
        // The file may have gone since the scope check.
        std::error_code ec;
        auto real = std::filesystem::canonical(path, ec);
        if (ec) return sv::err(fmt::format("Failed to open {}: {}", path, ec.message()));
        return xdg_open(real.string());
      });
    }
    if (command == "reveal_item_in_dir") {
      std::vector<std::string> paths;
      if (args.contains("paths") && args["paths"].is_array()) {
        for (const auto& p : args["paths"]) if (p.is_string()) paths.push_back(p.get<std::string>());
      } else if (args.contains("path") && args["path"].is_string()) {
        paths.push_back(args["path"].get<std::string>());
      }
      if (paths.empty()) return respond->reject("invalid args `paths` for command `reveal_item_in_dir`");
      for (const auto& p : paths) {
        if (!path_allowed(p, scope, app.paths(), true)) {
          return respond->reject(fmt::format("Not allowed to open path {}", p));
        }
      }
      // The file manager opened on the folder that holds the item.
      return run_blocking([paths]() -> sv::Status {
        std::error_code ec;
        auto real = std::filesystem::canonical(paths.front(), ec);
        if (ec) return sv::err(fmt::format("Failed to open {}: {}", paths.front(), ec.message()));
        return xdg_open(real.parent_path().string());
      });
    }
    respond->reject(fmt::format("Command plugin:opener|{} not found", command));
  }
};

}  // namespace

std::unique_ptr<Plugin> opener() { return std::make_unique<Opener>(); }

}  // namespace fw::plugins

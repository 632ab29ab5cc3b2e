// The path plugin: path texts taken apart and put together for the page, and the folders it may
// ask for by kind (the home folder first of all: the page turns "~/..." into a real folder with it).
//
// Everything here is worked on the text alone, as POSIX paths: the file system is never asked,
// so an answer says nothing about what exists. Only `resolve` reads anything of the process (its
// working folder, for a path that stays relative).
#include <fmt/format.h>

#include <string>
#include <vector>

#include "sorvanti/framework/plugins.h"

namespace fw::plugins {
namespace {

// The page's names of the folders it asks for, and the numbers of its BaseDirectory enumeration.
enum class Kind { Home, AppData, AppCache };

std::optional<Kind> kind_of(const json& value) {
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    if (name == "home") return Kind::Home;
    if (name == "appData") return Kind::AppData;
    if (name == "appCache") return Kind::AppCache;
  } else if (value.is_number_integer()) {
    switch (value.get<std::int64_t>()) {
      case 21: return Kind::Home;
      case 14: return Kind::AppData;
      case 16: return Kind::AppCache;
      default: break;
    }
  }
  return std::nullopt;
}

std::string bad_arg(std::string_view key, std::string_view command, std::string_view expected) {
  return fmt::format("invalid args `{}` for command `{}`: expected {}", key, command, expected);
}

sv::Result<std::string> text_arg(const json& args, const char* key, std::string_view command) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return sv::err(bad_arg(key, command, "a string"));
  return args[key].get<std::string>();
}

sv::Result<std::vector<std::string>> texts_arg(const json& args, std::string_view command) {
  if (!args.is_object() || !args.contains("paths") || !args["paths"].is_array()) {
    return sv::err(bad_arg("paths", command, "a list of strings"));
  }
  std::vector<std::string> out;
  for (const auto& p : args["paths"]) {
    if (!p.is_string()) return sv::err(bad_arg("paths", command, "a list of strings"));
    out.push_back(p.get<std::string>());
  }
  return out;
}

// "." and empty names dropped, ".." takes back the name before it (never above the root of an
// absolute path; kept at the start of a relative one), one "/" between names, none at the end.
// Nothing left is "/" for an absolute path and "." for a relative one.
std::string normal(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> names;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!names.empty() && names.back() != "..") names.pop_back();
      else if (!absolute) names.push_back(name);
      continue;
    }
    names.push_back(name);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += '/';
    out += names[i];
  }
  return out.empty() ? "." : out;
}

// The path without the separators at its end ("/" stays "/").
std::string_view without_trailing(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The last name of the path, or none ("/", an empty text).
std::optional<std::string> last_name(std::string_view path) {
  path = without_trailing(path);
  if (path.empty() || path == "/") return std::nullopt;
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The items joined in order with "/" and made normal; empty items add nothing.
std::string joined(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!all.empty()) all += '/';
    all += p;
  }
  return normal(all);
}

sv::Result<Answer> basename(const json& args) {
  auto path = SV_TRY(text_arg(args, "path", "basename"));
  auto name = last_name(path);
  if (!name) return sv::err(fmt::format("{} has no file name", path));
  // The extension cut off when the name ends with it and is more than it.
  if (args.contains("ext") && !args["ext"].is_null()) {
    if (!args["ext"].is_string()) return sv::err(bad_arg("ext", "basename", "a string"));
    const auto& ext = args["ext"].get_ref<const std::string&>();
    if (!ext.empty() && name->size() > ext.size() && name->compare(name->size() - ext.size(), ext.size(), ext) == 0) {
      name->resize(name->size() - ext.size());
    }
  }
  return Answer(*name);
}

sv::Result<Answer> dirname(const json& args) {
  auto path = SV_TRY(text_arg(args, "path", "dirname"));
  std::string_view p = without_trailing(path);
  auto slash = p.rfind('/');
  if (p == "/" || slash == std::string_view::npos) return sv::err(fmt::format("{} has no parent folder", path));
  std::string_view parent = without_trailing(p.substr(0, slash));
  return Answer(std::string(parent.empty() ? "/" : parent));
}

sv::Result<Answer> extname(const json& args) {
  auto path = SV_TRY(text_arg(args, "path", "extname"));
  auto name = last_name(path);
  // A name that only begins with a dot (".bashrc") has none, nor has one that ends with it.
  auto dot = name ? name->rfind('.') : std::string::npos;
  if (dot == std::string::npos || dot == 0 || dot + 1 == name->size()) {
    return sv::err(fmt::format("{} has no extension", path));
  }
  return Answer(name->substr(dot + 1));
}

sv::Result<Answer> is_absolute(const json& args) {
  auto path = SV_TRY(text_arg(args, "path", "is_absolute"));
  return Answer(!path.empty() && path.front() == '/');
}

sv::Result<Answer> normalize(const json& args) { return Answer(normal(SV_TRY(text_arg(args, "path", "normalize")))); }

sv::Result<Answer> join(const json& args) { return Answer(joined(SV_TRY(texts_arg(args, "join")))); }

sv::Result<Answer> resolve(const json& args) {
  auto paths = SV_TRY(texts_arg(args, "resolve"));
  // From the last absolute item on; without one, from the working folder.
  std::vector<std::string> from;
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    from.insert(from.begin(), *it);
    if (!it->empty() && it->front() == '/') return Answer(joined(from));
  }
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return sv::err(fmt::format("the working folder cannot be read: {}", ec.message()));
  from.insert(from.begin(), cwd.string());
  return Answer(joined(from));
}

sv::Result<Answer> resolve_directory(AppHandle& app, const json& args) {
  if (!args.is_object() || !args.contains("directory")) {
    return sv::err(bad_arg("directory", "resolve_directory", "a directory"));
  }
  auto kind = kind_of(args["directory"]);
  if (!kind) return sv::err(fmt::format("unknown directory {}", args["directory"].dump()));
  std::filesystem::path folder;
  switch (*kind) {
    case Kind::Home: {
      auto home = home_dir();
      if (!home) return sv::err("the home folder is not known");
      folder = *home;
      break;
    }
    case Kind::AppData: folder = app.paths().app_data; break;
    case Kind::AppCache: folder = app.paths().app_cache; break;
  }
  std::vector<std::string> parts{folder.string()};
  if (args.contains("path") && !args["path"].is_null()) {
    if (!args["path"].is_string()) return sv::err(bad_arg("path", "resolve_directory", "a string"));
    parts.push_back(args["path"].get<std::string>());
  }
  return Answer(joined(parts));
}

class PathPlugin final : public Plugin {
 public:
  std::string name() const override { return "path"; }
  std::vector<std::string> commands() const override {
    return {"basename", "dirname", "extname", "resolve", "resolve_directory", "is_absolute", "normalize", "join"};
  }
  void handle(AppHandle& app, const std::string& command, const json& args, Responder r) override {
    sv::Result<Answer> answer = sv::err(fmt::format("Command plugin:path|{} not found", command));
    if (command == "basename") answer = basename(args);
    else if (command == "dirname") answer = dirname(args);
    else if (command == "extname") answer = extname(args);
    else if (command == "resolve") answer = resolve(args);
    else if (command == "resolve_directory") answer = resolve_directory(app, args);
    else if (command == "is_absolute") answer = is_absolute(args);
    else if (command == "normalize") answer = normalize(args);
    else if (command == "join") answer = join(args);
    if (answer) r.resolve(std::move(*answer));
    else r.reject(answer.error());
  }
};

}  // namespace

std::unique_ptr<Plugin> path() { return std::make_unique<PathPlugin>(); }

}  // namespace fw::plugins

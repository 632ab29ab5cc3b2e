// The file-system plugin: whole-file reads within the granted scope.
#include <boost/asio/post.hpp>

#include <fstream>
#include <sstream>

#include "sorvanti/framework/plugins.h"

namespace fw::plugins {
namespace {

std::optional<std::filesystem::path> path_argument(const json& args) {
  if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) return std::nullopt;
  std::string p = args["path"].get<std::string>();
  if (p.rfind("file://", 0) == 0) {
    p = p.substr(7);
    if (p.rfind("localhost/", 0) == 0) p = p.substr(9);
    std::string decoded;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (p[i] == '%' && i + 2 < p.size() && std::isxdigit(static_cast<unsigned char>(p[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(p[i + 2]))) {
        decoded += static_cast<char>(std::stoi(p.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += p[i];
      }
    }
    p = decoded;
  }
  return std::filesystem::path(p);
}

class FsPlugin final : public Plugin {
 public:
  std::string name() const override { return "fs"; }
  void handle(AppHandle& app, const std::string& command, const json& args, Responder r) override {
    handle_scoped(app, command, args, CommandScope{}, std::move(r));
  }
  void handle_scoped(AppHandle& app, const std::string& command, const json& args, const CommandScope& scope,
                     Responder r) override {
    if (command != "read_file") {
      r.reject(fmt::format("Command plugin:fs|{} not found", command));
      return;
    }
    auto path = path_argument(args);
    if (!path) {
      r.reject("invalid args `path` for command `read_file`: expected a path");
      return;
    }
    if (!path->is_absolute()) {
      r.reject(fmt::format("forbidden path: {}", path->string()));
      return;
    }
    auto shared = std::make_shared<Responder>(std::move(r));
    Paths paths = app.paths();
    boost::asio::post(app.blocking_pool(), [shared, p = *path, scope, paths] {
      std::error_code ec;
      if (!std::filesystem::exists(p, ec)) {
        shared->reject(fmt::format("failed to open file at path: {} with error: No such file or directory (os error 2)",
                                   p.string()));
        return;
      }
      if (!path_in_scope(p, scope, paths)) {
        shared->reject(fmt::format("forbidden path: {}", p.string()));
        return;
      }
      // The canonical path, so that what is read is what was checked.
      auto canon = std::filesystem::canonical(p, ec);
      std::ifstream in(canon, std::ios::binary);
      if (ec || !in) {
        shared->reject(fmt::format("failed to open file at path: {} with error: {}", p.string(),
                                   std::strerror(errno)));
        return;
      }
      std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (in.bad()) {
        shared->reject(fmt::format("failed to read file at path: {}", p.string()));
        return;
      }
      shared->resolve(json::binary(std::move(bytes)));
    });
  }
};

}  // namespace

std::unique_ptr<Plugin> fs() { return std::make_unique<FsPlugin>(); }

}  // namespace fw::plugins

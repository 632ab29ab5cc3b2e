// The file-system plugin: whole-file reads within the granted scope.
#include <boost/asio/post.hpp>

#include <fstream>
#include <sstream>

#include "sorvanti/framework/plugins.h"
#include "sorvanti/fsutil.h"

namespace fw::plugins {
namespace {

// The largest file the page may read at once.
constexpr std::uint64_t kMaxReadSize = 64ull * 1024 * 1024;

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

// Reads the file for the page (blocking pool).
void read_for_page(const std::shared_ptr<Responder>& shared, const std::filesystem::path& p,
                 const CommandScope& scope, const Paths& paths) {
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
  if (ec) {
    shared->reject(fmt::format("failed to open file at path: {} with error: {}", p.string(), ec.message()));
    return;
  }
  // Regular files only (a FIFO would hold this thread for ever), and not without limit.
  auto text = sv::fsutil::read_file_errno(canon, kMaxReadSize);
  if (!text) {
    int code = text.error();
    std::string why = code == EINVAL ? std::string("not a regular file")
                      : code == EFBIG ? fmt::format("larger than {} bytes", kMaxReadSize)
                                      : std::string(std::strerror(code));
    shared->reject(fmt::format("failed to open file at path: {} with error: {}", p.string(), why));
    return;
  }
  std::vector<std::uint8_t> bytes(text->begin(), text->end());
  shared->resolve(json::binary(std::move(bytes)));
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
      // An exception on the pool would end the program: it becomes the answer instead.
      try {
        read_for_page(shared, p, scope, paths);
      } catch (const std::exception& e) {
        shared->reject(fmt::format("failed to read file at path: {} with error: {}", p.string(), e.what()));
      }
    });
  }
};

}  // namespace

std::unique_ptr<Plugin> fs() { return std::make_unique<FsPlugin>(); }

}  // namespace fw::plugins

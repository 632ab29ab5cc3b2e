// The file-system plugin: whole-file reads within the granted scope.
//
// The scope is checked on the path as written (made absolute and normal, nothing resolved)
// before the file system is touched, and again on the path with its links resolved as far as
// they exist; a path outside the scope is refused alike whether it exists or not. Only regular
// files are read, and at most kMaxReadSize bytes.
#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include <algorithm>

#include <fstream>
#include <sstream>

#include "sorvanti/framework/plugins.h"
#include "sorvanti/sys_error.h"
#include "sorvanti/fsutil.h"

namespace fw::plugins {
namespace {

// The largest file the page may read at once.
constexpr std::uint64_t kMaxReadSize = 64ull * 1024 * 1024;

std::optional<std::filesystem::path> path_argument(const json& args) {
  if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) return std::nullopt;
  std::string p = args["path"].get<std::string>();
  // A NUL cannot be part of a path: the system would see a shorter one than was checked.
  if (p.find('\0') != std::string::npos) return std::nullopt;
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
    // "%00" would smuggle in what the text itself could not hold.
    if (p.find('\0') != std::string::npos) return std::nullopt;
  }
  return std::filesystem::path(p);
}

// The path with every symbolic link along it resolved, a link whose target is missing
// included (std::filesystem's weakly_canonical stops at one); none after too many links.
std::optional<std::filesystem::path> resolve_links(const std::filesystem::path& path) {
  std::filesystem::path done = "/";
  std::vector<std::filesystem::path> rest;
  for (const auto& part : path.relative_path()) rest.push_back(part);
  std::reverse(rest.begin(), rest.end());
  int links = 0;
  while (!rest.empty()) {
    std::filesystem::path part = std::move(rest.back());
    rest.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      done = done.parent_path();
      continue;
    }
    std::filesystem::path next = done / part;
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(next, ec))) {
      done = std::move(next);
      continue;
    }
    if (++links > 40) return std::nullopt;
    auto target = std::filesystem::read_symlink(next, ec);
    if (ec) return std::nullopt;
    if (target.is_absolute()) done = "/";
    std::vector<std::filesystem::path> parts(target.begin(), target.end());
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (!it->has_root_directory()) rest.push_back(*it);
    }
  }
  return done;
}

// Reads the file for the page (blocking pool); the path as written is within the scope.
void read_for_page(const std::shared_ptr<Responder>& shared, const std::filesystem::path& p,
                   const CommandScope& scope, const Paths& paths) {
  // Links resolved as far as they exist: a link that leads outside is refused whether or not
  // its target exists.
  std::error_code ec;
  auto resolved = resolve_links(p);
  if (!resolved || !path_in_scope_lexically(*resolved, scope, paths)) {
    shared->reject(fmt::format("forbidden path: {}", p.string()));
    return;
  }
  if (!std::filesystem::exists(*resolved, ec)) {
    shared->reject(fmt::format("failed to open file at path: {} with error: No such file or directory (os error 2)",
                               p.string()));
    return;
  }
  auto canon = std::filesystem::canonical(*resolved, ec);
  if (ec || !path_in_scope(canon, scope, paths)) {
    shared->reject(fmt::format("forbidden path: {}", p.string()));
    return;
  }
  // Regular files only (a FIFO would hold this thread for ever), and not without limit.
  auto text = sv::fsutil::read_file_errno(canon, kMaxReadSize);
  if (!text) {
    int code = text.error();
    std::string why = code == EINVAL ? std::string("not a regular file")
                      : code == EFBIG ? fmt::format("larger than {} bytes", kMaxReadSize)
                                      : std::string(sv::sys_error(code));
    shared->reject(fmt::format("failed to open file at path: {} with error: {}", p.string(), why));
    return;
  }
  std::vector<std::uint8_t> bytes(text->begin(), text->end());
  shared->resolve(json::binary(std::move(bytes)));
}

class FsPlugin final : public Plugin {
 public:
  std::string name() const override { return "fs"; }
  std::vector<std::string> commands() const override { return {"read_file"}; }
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
    // The scope first, on the path as written: nothing is learnt about paths outside it.
    if (!path->is_absolute() || !path_in_scope_lexically(*path, scope, app.paths())) {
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

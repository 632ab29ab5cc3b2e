#include "sorvanti/utf8.h"
#include "velka/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include <system_error>

#include "sorvanti/framework/app.h"
#include "sorvanti/fsutil.h"
#include "sorvanti/jsonkit.h"

namespace sorvanti::velka {
namespace fs = std::filesystem;

sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const nlohmann::json& v, StoreState& out) {
  sv::jsonkit::RecordReader r("StoreState");
  r.defaulted("sessions", out.sessions)
      .defaulted("messages", out.messages)
      .defaulted("parts", out.parts)
      .defaulted("todos", out.todos)
      .defaulted("permissions", out.permissions);
  return r.read(ctx, v);
}

namespace {

using sv::utf8::valid_utf8;

// The file's text, which must be UTF-8.
sv::Result<std::string> read_whole(const fs::path& path) {
  auto text = sv::fsutil::read_file(path);
  if (!text) return text;
  if (!valid_utf8(*text)) return sv::err(std::string("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

sv::Result<std::shared_ptr<VelkaStore>> load_store(const fs::path& app_data_dir) {
  fs::path path = app_data_dir / kStoreFileName;
  std::error_code ec;
  if (!fs::exists(app_data_dir, ec)) {
    auto created = sv::fsutil::create_private_dirs(app_data_dir);
    if (!created) {
      return sv::err(fmt::format("Failed to create {}: {}", app_data_dir.string(), created.error()));
    }
  }
  if (!fs::exists(path, ec)) {
    return std::make_shared<VelkaStore>(path, StoreState{});
  }
  auto text = read_whole(path);
  if (!text) return sv::err(fmt::format("Failed to read {}: {}", path.string(), text.error()));
  auto state = sv::jsonkit::from_text<StoreState>(*text);
  if (!state) return sv::err(fmt::format("Failed to parse {}: {}", path.string(), state.error()));
  return std::make_shared<VelkaStore>(path, std::move(state).value());
}

sv::Result<std::shared_ptr<VelkaStore>> load_store(fw::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return sv::err(fmt::format("Failed to resolve app data dir: {}", dir.error()));
  return load_store(*dir);
}

StoreState clone_store_state(const VelkaStore& store) {
  std::lock_guard lock(store.mutex_);
  return store.state_;
}

}  // namespace sorvanti::velka

// The session store: what the application keeps about agent sessions between runs, held in
// memory and in velka-store.json in the application data folder.
//
// For now the records are kept as the JSON values the file holds.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "sorvanti/result.h"

namespace fw {
class AppHandle;
}

namespace sorvanti::velka {

inline constexpr std::string_view kStoreFileName = "velka-store.json";

struct StoreState {
  std::vector<nlohmann::json> sessions;
  std::vector<nlohmann::json> messages;
  std::vector<nlohmann::json> parts;
  std::vector<nlohmann::json> todos;
  std::vector<nlohmann::json> permissions;
};

class VelkaStore {
 public:
  VelkaStore(std::filesystem::path path, StoreState state)
      : path_(std::move(path)), state_(std::move(state)) {}

  const std::filesystem::path& path() const { return path_; }

 private:
  friend StoreState clone_store_state(const VelkaStore& store);
  std::filesystem::path path_;
  mutable std::mutex mutex_;  // over the whole state; never held across a suspension point
  StoreState state_;
};

// Loads the store from velka-store.json in the application data folder (created when missing).
// A missing file gives an empty store. Errors: "Failed to resolve app data dir: {}",
// "Failed to create {}: {}", "Failed to read {}: {}", "Failed to parse {}: {}".
sv::Result<std::shared_ptr<VelkaStore>> load_store(fw::AppHandle& app);
sv::Result<std::shared_ptr<VelkaStore>> load_store(const std::filesystem::path& app_data_dir);

// A complete, independent copy of the state.
StoreState clone_store_state(const VelkaStore& store);

}  // namespace sorvanti::velka

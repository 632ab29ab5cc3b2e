// Objects the program holds for the page between calls (an update found by a check, the verified
// bytes of a downloaded package), each under a numeric id the page passes back and releases with
// "plugin:resources|close". One table per application, kept as its managed state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "sorvanti/framework/app.h"

namespace fw {

class ResourceTable {
 public:
  template <class T>
  std::uint32_t add(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    std::uint32_t rid = next_++;
    items_[rid] = Item{std::type_index(typeid(T)), std::move(object)};
    return rid;
  }
  // The object under `rid` when it is of type T, else null.
  template <class T>
  std::shared_ptr<T> get(std::uint32_t rid) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(rid);
    if (it == items_.end() || it->second.type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(it->second.object);
  }
  // Answers whether there was such a resource.
  bool close(std::uint32_t rid) {
    std::lock_guard lock(mutex_);
    return items_.erase(rid) > 0;
  }

 private:
  struct Item {
    std::type_index type = std::type_index(typeid(void));
    std::shared_ptr<void> object;
  };
  mutable std::mutex mutex_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, Item> items_;
};

// The application's table, made on first use.
std::shared_ptr<ResourceTable> resource_table(AppHandle& app);

}  // namespace fw

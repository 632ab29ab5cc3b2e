// The session manager: the connected sessions by id.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace sorvanti::velka {

// One connected session.
struct SessionEntry {};

class VelkaManager {
 public:
  VelkaManager() = default;

  // The number of sessions held.
  std::size_t session_count() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
  }

 private:
  mutable std::mutex mutex_;  // over the map; held only for look-ups and changes
  std::map<std::string, std::shared_ptr<SessionEntry>> sessions_;
};

}  // namespace sorvanti::velka

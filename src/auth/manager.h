// The authorisation check behind auth_is_authorized, with its cached state.
#pragma once

#include <memory>

namespace sorvanti::velka {
class VelkaInstanceManager;
class VelkaManager;
}  // namespace sorvanti::velka

namespace sorvanti::auth {

// What the latest check found; empty until the first check.
struct AuthCache {};

class AuthManager {
 public:
  AuthManager(std::shared_ptr<AuthCache> cache,
              std::shared_ptr<velka::VelkaInstanceManager> instances,
              std::shared_ptr<velka::VelkaManager> sessions);
  ~AuthManager();

  const std::shared_ptr<velka::VelkaInstanceManager>& instances() const { return instances_; }
  const std::shared_ptr<velka::VelkaManager>& sessions() const { return sessions_; }

 private:
  std::shared_ptr<AuthCache> cache_;
  std::shared_ptr<velka::VelkaInstanceManager> instances_;
  std::shared_ptr<velka::VelkaManager> sessions_;
};

}  // namespace sorvanti::auth

#include "auth/manager.h"

namespace sorvanti::auth {

AuthManager::AuthManager(std::shared_ptr<AuthCache> cache,
                         std::shared_ptr<velka::VelkaInstanceManager> instances,
                         std::shared_ptr<velka::VelkaManager> sessions)
    : cache_(std::move(cache)), instances_(std::move(instances)), sessions_(std::move(sessions)) {}

AuthManager::~AuthManager() = default;

}  // namespace sorvanti::auth

/*
 * Defines VelkaInstanceManager's constructor and destructor, both with default behaviour.
 */
#include "velka/instance.h"

namespace sorvanti::velka {

VelkaInstanceManager::VelkaInstanceManager() = default;
VelkaInstanceManager::~VelkaInstanceManager() = default;

}  // namespace sorvanti::velka

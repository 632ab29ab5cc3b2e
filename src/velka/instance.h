// The registry of running agent instances, one per workspace.
#pragma once

#include <memory>

namespace sorvanti::velka {

class VelkaInstanceManager {
 public:
  VelkaInstanceManager();
  ~VelkaInstanceManager();
};

}  // namespace sorvanti::velka

// The program as a later release: the same sources with another version, which the updater
// browser test serves as the update and expects to see running after the restart.
#include <string>

namespace sorvanti::context {

std::string app_version() { return "0.3.0"; }

}  // namespace sorvanti::context

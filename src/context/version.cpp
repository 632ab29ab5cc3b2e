// The program's version, alone in its file so that a test program can link another one.
#include "context/context.h"

namespace sorvanti::context {

std::string app_version() { return "0.2.0"; }

}  // namespace sorvanti::context

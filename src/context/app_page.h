// The interface, built from app/ and embedded at build time.
#pragma once

#include "sorvanti/framework/context.h"

namespace sorvanti::context {

fw::Assets app_page();

}  // namespace sorvanti::context

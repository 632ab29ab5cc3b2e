// The application context: the built-in configuration handed to the framework at start-up.
#pragma once

#include "sorvanti/framework/context.h"

namespace sorvanti::context {

// The window, the page's permission table and the embedded page. Every value is fixed when the
// program is built.
fw::Context generate_context();

}  // namespace sorvanti::context

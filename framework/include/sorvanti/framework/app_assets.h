// The page of the program, embedded at build time (from app/dist).
#pragma once

#include "sorvanti/framework/context.h"

namespace fw {

Assets app_assets();

}  // namespace fw

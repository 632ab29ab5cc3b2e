// Small helpers shared by the modules: the clock, the folder copy and the command answer.
#pragma once

#include "util/command_output.h"
#include "util/fs.h"
#include "util/time.h"
